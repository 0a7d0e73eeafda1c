/*
 * Makes the test binary run only inside the isolated environment, by re-executing itself through
 * the isolate script unless CORVANE_ISOLATED is set. The two availability checks return false
 * outside isolation, so they never touch the user's own display or bus.
 */
#include "support/isolation.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell::test {

int run_isolated_tests(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  // A plain test listing runs directly, without the isolated environment being set up first.
  if (!listing && !std::getenv("CORVANE_ISOLATED")) {
    std::vector<char*> args = {const_cast<char*>("/bin/sh"),
                               const_cast<char*>(CORVANE_ISOLATE_SCRIPT),
                               const_cast<char*>(CORVANE_TEST_BUS_CONFIG)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    std::perror("cannot run isolate.sh");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

bool display_available() {
  // The function-local static runs the check once per process, so gtk_init_check is called only on
  // the first use.
  static const bool available = [] {
    if (!std::getenv("CORVANE_ISOLATED")) return false;  // never the user's own display
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return available;
}

bool session_bus_available() {
  static const bool available = [] {
    if (!std::getenv("CORVANE_ISOLATED")) return false;  // never the user's own bus
    return static_cast<bool>(
        GPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)));
  }();
  return available;
}

}  // namespace corvane::shell::test
