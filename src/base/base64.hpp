#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvo::base {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// None when `text` is not base64; blanks and line ends are skipped.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace korvo::base
