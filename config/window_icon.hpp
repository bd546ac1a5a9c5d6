#pragma once
#include <cstdint>

namespace korvo::config {
extern const std::uint8_t window_icon_rgba[4096];
}
