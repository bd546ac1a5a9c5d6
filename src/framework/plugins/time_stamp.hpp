#pragma once
#include <string_view>

namespace korvo::fw {

// An RFC 3339 date and time ("2026-12-16T07:45:00Z", "…+01:00", a fraction
// allowed). Hand-written: no library here parses RFC 3339.
bool is_rfc3339(std::string_view text);

}  // namespace korvo::fw
