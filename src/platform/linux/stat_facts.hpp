#pragma once
// The attributes of one stat() as FileStat, shared by the Linux listing and
// attribute reads.
#include <sys/stat.h>

#include "platform/file_id.hpp"

namespace korvo::platform {

FileStat facts_from_stat(const struct stat& st);

}  // namespace korvo::platform
