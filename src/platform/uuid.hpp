#pragma once
#include <string>

namespace korvo::platform {

// A new random UUID (version 4) as 36 lower-case hexadecimal digits with
// hyphens (8-4-4-4-12). Throws std::runtime_error when the system's random
// source gives nothing.
std::string uuid_v4();

}  // namespace korvo::platform
