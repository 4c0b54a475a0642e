#include "config_data.hpp"

#include <array>

namespace kelvro::config {

namespace {

// A cream rounded square with three dark bars, each wider than the one above, stacked like
// steps, and an orange dot above the top bar.
constexpr std::array<std::uint8_t, 4096> make_icon() {
  std::array<std::uint8_t, 4096> px{};
  auto set = [&px](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    auto i = static_cast<std::size_t>((y * 32 + x) * 4);
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Rounded corners of radius 6.
      int cx = x < 6 ? 6 : (x > 25 ? 25 : x);
      int cy = y < 6 ? 6 : (y > 25 ? 25 : y);
      int dx = x - cx, dy = y - cy;
      bool inside = dx * dx + dy * dy <= 36;
      if (inside) set(x, y, 0xF6, 0xEE, 0xDC, 0xFF);
    }
  }
  struct Bar {
    int y, x0, x1;
  };
  constexpr Bar bars[] = {{13, 12, 20}, {18, 9, 23}, {23, 6, 26}};
  for (const auto& b : bars)
    for (int y = b.y; y < b.y + 3; ++y)
      for (int x = b.x0; x < b.x1; ++x) set(x, y, 0x2B, 0x2A, 0x33, 0xFF);
  for (int y = 5; y < 10; ++y)
    for (int x = 14; x < 19; ++x) {
      int dx = 2 * x - 32, dy = 2 * y - 14;
      if (dx * dx + dy * dy <= 22) set(x, y, 0xF0, 0x7A, 0x1E, 0xFF);
    }
  return px;
}

constexpr std::array<std::uint8_t, 4096> kIcon = make_icon();

}  // namespace

std::span<const std::uint8_t, 4096> window_icon_rgba() { return std::span<const std::uint8_t, 4096>(kIcon); }

}  // namespace kelvro::config
