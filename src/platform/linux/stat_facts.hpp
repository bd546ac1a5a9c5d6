#pragma once
// The attributes of one stat() as FileFacts, shared by the Linux listing and
// attribute reads.
#include <sys/stat.h>

#include "platform/file_id.hpp"

namespace korvo::platform {

FileFacts facts_from_stat(const struct stat& st);

}  // namespace korvo::platform
