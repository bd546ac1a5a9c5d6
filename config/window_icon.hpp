#pragma once
#include <cstddef>
#include <cstdint>

// The product's icon as a PNG file (config/window_icon.png), for launchers.
extern const char window_icon_png[];
extern const std::size_t window_icon_png_len;

namespace korvo::config {
// Its pixels at 32 by 32, RGBA, made from the PNG at build time: a blue cloud
// with a white keyhole and an arc above it, on a transparent background.
extern const std::uint8_t window_icon_rgba[4096];
}
