#pragma once

namespace corvane::shell::test {

// The test binary's entry: re-runs itself through isolate.sh (private
// session bus, virtual display) unless that has happened, then runs the tests.
int run_isolated_tests(int argc, char** argv);

// Whether GTK could open a display (initialises GTK on first call).
bool display_available();
// Whether the private session bus can be reached.
bool session_bus_available();

}  // namespace corvane::shell::test

// Skips the current test with a clear reason when the environment lacks it.
#define CORVANE_REQUIRE_DISPLAY()                                                                 \
  do {                                                                                            \
    if (!::corvane::shell::test::display_available())                                             \
      GTEST_SKIP()                                                                                \
          << "needs an X display: install Xvfb (Debian package xvfb) so the tests can start one"; \
  } while (0)
#define CORVANE_REQUIRE_SESSION_BUS()                                                       \
  do {                                                                                      \
    if (!::corvane::shell::test::session_bus_available())                                   \
      GTEST_SKIP()                                                                          \
          << "needs a private session bus: install dbus-run-session (Debian package dbus)"; \
  } while (0)
