#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// The built-in window icon: 32 x 32 RGBA, 8 bits per channel.
const IconPixels& app_icon_pixels();
// A new reference to the icon as a pixbuf.
GPtr<GdkPixbuf> app_icon();

}  // namespace corvane::shell
