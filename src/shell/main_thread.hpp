#pragma once

#include <functional>

namespace corvane::shell {

// Runs `task` on the GTK thread: right away when called there while the main
// loop is running, else queued to the default main context.
void run_on_main(std::function<void()> task);

}  // namespace corvane::shell
