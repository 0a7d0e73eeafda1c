/*
 * Gives a test its own Xlib connection for finding, reading and closing the top-level windows of
 * programs it started. The constructor opens the display and installs a process-wide error handler
 * that swallows BadWindow errors, so windows that vanish during a scan do not end the process.
 * windows_of scans the root window's direct children. wait_for_windows polls windows_of. title and
 * close each send one request to a given window. The connection is held as void* so Xlib's types
 * and macros stay out of the header.
 */
#include "support/x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <thread>

namespace corvane::shell::test {

namespace {
Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

// The handler that was in place before this file's own; errors other than BadWindow are passed to
// it, and with none recorded they are dropped.
XErrorHandler g_default_handler = nullptr;

// A program's short-lived windows may go between listing the windows and
// looking at one; Xlib's own handler would end the process for that.
int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  // A swallowed BadWindow makes the failing call report failure to its caller, which then skips
  // that window.
  if (error->error_code == BadWindow) return 0;
  return g_default_handler ? g_default_handler(display, error) : 0;
}
}  // namespace

// XOpenDisplay(nullptr) connects to the display named by the environment and gives null when it
// cannot, which operator bool reports.
XScreen::XScreen() : display_(XOpenDisplay(nullptr)) {
  XErrorHandler previous = XSetErrorHandler(ignore_vanished_windows);
  // The handler is process-wide, so a second XScreen gets this file's handler back as `previous`;
  // keeping it out of g_default_handler stops the handler from calling itself forever.
  if (previous != ignore_vanished_windows) g_default_handler = previous;
}

XScreen::~XScreen() {
  if (display_) XCloseDisplay(as_display(display_));
}

std::vector<XScreen::WindowId> XScreen::windows_of(const std::string& instance) {
  Display* display = as_display(display_);
  std::vector<WindowId> found;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  // Only the root's direct children are looked at; when the query fails the result is empty.
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // IsViewable needs the window and all its ancestors mapped, so unmapped windows are left out.
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable)
      continue;
    XClassHint hint{};
    // Windows without WM_CLASS are skipped; on success Xlib allocates both strings, and both are
    // freed below.
    if (!XGetClassHint(display, children[i], &hint)) continue;
    if (hint.res_name && instance == hint.res_name) found.push_back(children[i]);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (children) XFree(children);
  return found;
}

bool XScreen::wait_for_windows(const std::string& instance, std::size_t count,
                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The match must be exact, so more windows than `count` keeps waiting, and a count of 0 waits
    // for all of them to go.
    if (windows_of(instance).size() == count) return true;
    // Polls every 50 ms: a one-second limit gives about 20 scans.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string XScreen::title(WindowId window) {
  Display* display = as_display(display_);
  Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Asks for at most 1024 32-bit units of a UTF8_STRING property without deleting it; a missing
  // property or one of another type leaves `out` empty.
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &items,
                         &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return out;
}

void XScreen::close(WindowId window) {
  Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, which decides
  // whether to close.
  XSendEvent(display, window, False, NoEventMask, &event);
  // Sends the request at once, since nothing later in this call would flush it.
  XFlush(display);
}

}  // namespace corvane::shell::test
