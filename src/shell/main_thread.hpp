#pragma once

#include <functional>

namespace corvane::shell {

// Runs `task` on the GTK thread: right away when called there while the main
// loop is running, else queued to the default main context. The task is
// destroyed on the GTK thread once it has run, so it may own things that must
// be let go of there.
void run_on_main(std::move_only_function<void()> task);

}  // namespace corvane::shell
