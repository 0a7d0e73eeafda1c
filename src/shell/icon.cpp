#include "shell/icon.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::shell {

namespace {

struct Rgba {
  double r, g, b, a;
};

// Coverage of one point: a rounded square in a teal gradient holding a
// light open ring.
Rgba sample(double x, double y) {
  const double size = kIconSize;
  const double radius = 7.0;
  const double cx = std::clamp(x, radius, size - radius);
  const double cy = std::clamp(y, radius, size - radius);
  if (std::hypot(x - cx, y - cy) > radius) return {0, 0, 0, 0};
  const double t = y / size;
  Rgba colour{0.10 + 0.06 * t, 0.36 + 0.20 * t, 0.42 + 0.14 * t, 1.0};
  const double dx = x - size / 2, dy = y - size / 2;
  const double distance = std::hypot(dx, dy);
  const double angle = std::atan2(dy, dx);
  const bool in_ring = distance >= 7.0 && distance <= 11.0;
  const bool in_gap = std::abs(angle) < std::numbers::pi / 5;
  if (in_ring && !in_gap) colour = {0.93, 0.97, 0.96, 1.0};
  return colour;
}

IconPixels render() {
  IconPixels pixels{};
  constexpr int kSamples = 4;
  for (int py = 0; py < kIconSize; ++py) {
    for (int px = 0; px < kIconSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Rgba s = sample(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          r += s.r * s.a;
          g += s.g * s.a;
          b += s.b * s.a;
          a += s.a;
        }
      }
      auto* out = &pixels[(py * kIconSize + px) * 4];
      if (a > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(255 * r / a));
        out[1] = static_cast<std::uint8_t>(std::lround(255 * g / a));
        out[2] = static_cast<std::uint8_t>(std::lround(255 * b / a));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255 * a / (kSamples * kSamples)));
    }
  }
  return pixels;
}

}  // namespace

const IconPixels& app_icon_pixels() {
  static const IconPixels pixels = render();
  return pixels;
}

GdkPixbuf* app_icon() {
  const IconPixels& pixels = app_icon_pixels();
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                  kIconSize * 4, nullptr, nullptr);
}

}  // namespace corvane::shell
