// corvane-window-check INSTANCE ICON.png SECONDS: waits for one mapped
// top-level window whose WM_CLASS instance name is INSTANCE on the X display
// and prints what docks and task bars read from it:
//   title=TITLE
//   wm_class=INSTANCE CLASS
//   icon=same|different|missing   (its _NET_WM_ICON against ICON.png)
// Exit status 0 when the window was found, 1 when not, 2 on a usage error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/x_screen.hpp"

namespace {

// _NET_WM_ICON holds width, height and then one ARGB cardinal a pixel
// (alpha not premultiplied), possibly for several sizes one after another.
std::vector<unsigned long> icon_property(Display* display, Window window) {
  Atom atom = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, window, atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data) {
    // Xlib hands 32-bit properties back as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + items);
    XFree(data);
  }
  return out;
}

const char* compare_icon(const std::vector<unsigned long>& property, const char* png) {
  GError* error = nullptr;
  GdkPixbuf* expected = gdk_pixbuf_new_from_file(png, &error);
  if (!expected) {
    std::fprintf(stderr, "corvane-window-check: cannot load %s: %s\n", png, error->message);
    g_error_free(error);
    std::exit(2);
  }
  const unsigned long width = gdk_pixbuf_get_width(expected),
                      height = gdk_pixbuf_get_height(expected);
  const int stride = gdk_pixbuf_get_rowstride(expected);
  const guint8* pixels = gdk_pixbuf_read_pixels(expected);
  const char* verdict = property.empty() ? "missing" : "different";
  for (std::size_t at = 0; at + 2 <= property.size();) {
    const unsigned long w = property[at], h = property[at + 1];
    const std::size_t end = at + 2 + w * h;
    if (end > property.size()) break;
    if (w == width && h == height && gdk_pixbuf_get_n_channels(expected) == 4) {
      bool same = true;
      for (unsigned long y = 0; y < h && same; ++y) {
        for (unsigned long x = 0; x < w && same; ++x) {
          const guint8* p = pixels + y * stride + x * 4;
          const unsigned long argb =
              (static_cast<unsigned long>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
          same = (property[at + 2 + y * w + x] & 0xffffffffUL) == argb;
        }
      }
      if (same) verdict = "same";
    }
    at = end;
  }
  g_object_unref(expected);
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: corvane-window-check INSTANCE ICON.png SECONDS\n");
    return 2;
  }
  corvane::shell::test::XScreen screen;
  Display* display = XOpenDisplay(nullptr);
  if (!screen || !display) {
    std::fprintf(stderr, "corvane-window-check: no X display\n");
    return 2;
  }
  if (!screen.wait_for_windows(argv[1], 1, std::chrono::seconds(std::atoi(argv[3])))) {
    std::fprintf(stderr, "corvane-window-check: no window with the WM_CLASS instance \"%s\"\n",
                 argv[1]);
    XCloseDisplay(display);
    return 1;
  }
  const Window window = screen.windows_of(argv[1]).front();
  std::printf("title=%s\n", screen.title(window).c_str());
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    std::printf("wm_class=%s %s\n", hint.res_name ? hint.res_name : "",
                hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  std::printf("icon=%s\n", compare_icon(icon_property(display, window), argv[2]));
  XCloseDisplay(display);
  return 0;
}
