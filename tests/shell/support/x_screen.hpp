#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::shell::test {

// The test's own connection to the X display, to see and close the windows
// of programs it started. (Xlib's macros stay inside the .cpp file.)
class XScreen {
 public:
  using WindowId = unsigned long;

  XScreen();
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  // Mapped top-level windows whose WM_CLASS instance name is `instance`.
  std::vector<WindowId> windows_of(const std::string& instance);
  bool wait_for_windows(const std::string& instance, std::size_t count,
                        std::chrono::milliseconds limit);
  std::string title(WindowId window);
  // Asks the window to close, as a window manager's close button does.
  void close(WindowId window);

 private:
  void* display_;
};

}  // namespace corvane::shell::test
