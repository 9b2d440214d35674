#pragma once

// The application's default window icon: 16 × 16 pixels, RGBA, 8 bits a channel, row by row
// from the top (1,024 bytes). The window and the tray show it.

#include <cstdint>
#include <span>

namespace tolvenar_desktop::context {

inline constexpr int ICON_SIZE = 16;

std::span<const std::uint8_t> default_window_icon();

}  // namespace tolvenar_desktop::context
