#include "shell/icon.hpp"

// Generated at build time from the application's SVG icon (see packaging/).
#include "app_icon_rgba.hpp"

namespace corvane::shell {

static_assert(artwork::kAppIconSize == kIconSize);

const IconPixels& app_icon_pixels() {
  return artwork::kAppIconRgba;
}

GPtr<GdkPixbuf> app_icon() {
  const IconPixels& pixels = app_icon_pixels();
  return GPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                  kIconSize, kIconSize, kIconSize * 4, nullptr,
                                                  nullptr));
}

}  // namespace corvane::shell
