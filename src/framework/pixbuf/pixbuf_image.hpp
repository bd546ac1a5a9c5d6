#pragma once
#include <cstdint>
#include <string_view>

#include "framework/backend.hpp"

namespace korvo::fw::pixbuf {

// Decodes a PNG or ICO image with gdk-pixbuf, by the format its first bytes
// name; other formats are refused before any decoder sees them. An image of
// more than `max_pixels` pixels is refused before its pixels are allocated.
// Any thread. Throws std::runtime_error with the reason.
OwnedImage decode(std::string_view bytes, std::uint64_t max_pixels);

}  // namespace korvo::fw::pixbuf
