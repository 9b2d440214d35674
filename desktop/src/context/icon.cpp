#include "context/icon.hpp"

#include <array>

namespace tolvenar_desktop::context {
namespace {

// The logo mark: a rounded square in the light theme's accent with a white "T".
constexpr std::array<std::uint8_t, 4> kAccent{0x0e, 0x7c, 0x7b, 0xff};
constexpr std::array<std::uint8_t, 4> kMark{0xff, 0xff, 0xff, 0xff};
constexpr std::array<std::uint8_t, 4> kClear{0, 0, 0, 0};

constexpr bool outside_rounded_corner(int x, int y) {
  const int cx = x < 3 ? 3 - x : (x > 12 ? x - 12 : 0);
  const int cy = y < 3 ? 3 - y : (y > 12 ? y - 12 : 0);
  return cx * cx + cy * cy > 9;
}

constexpr bool in_letter(int x, int y) {
  const bool bar = y >= 3 && y <= 5 && x >= 3 && x <= 12;
  const bool stem = y >= 3 && y <= 12 && x >= 7 && x <= 8;
  return bar || stem;
}

constexpr auto make_icon() {
  std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4> pixels{};
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x) {
      const auto& colour =
          outside_rounded_corner(x, y) ? kClear : (in_letter(x, y) ? kMark : kAccent);
      for (int c = 0; c < 4; ++c) pixels[(y * ICON_SIZE + x) * 4 + c] = colour[c];
    }
  return pixels;
}

constexpr auto kIcon = make_icon();

}  // namespace

std::span<const std::uint8_t> default_window_icon() {
  return kIcon;
}

}  // namespace tolvenar_desktop::context
