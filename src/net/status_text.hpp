#pragma once
#include <string>

namespace korvo::net {

// "404 Not Found": the status number, a blank and its reason phrase;
// "599 <unknown status code>" for a code without one.
std::string status_text(int status);

}  // namespace korvo::net
