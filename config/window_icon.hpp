#pragma once
#include <cstddef>
#include <cstdint>

// The same icon as a PNG file (config/window_icon.png), for launchers.
extern const char window_icon_png[];
extern const std::size_t window_icon_png_len;

namespace korvo::config {
extern const std::uint8_t window_icon_rgba[4096];
}
