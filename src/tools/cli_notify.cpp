/*
 * Turns the answer of apply_budget_plan into the title and body of one desktop notification, and
 * shows it by running an external helper program. tidy_notification builds the text from the
 * answer's done and skipped arrays and its freedBytes figure. notify_after_tidy passes any result
 * to a Notifier. helper_notifier makes a Notifier that spawns the helper with the title and body
 * as its two arguments and waits for it to exit. notify_helper_beside derives the helper's path
 * from the running program's own path.
 */
#include "tools/cli_notify.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "tools/cli_format.hpp"

// The current process environment, handed unchanged to the spawned helper.
extern char** environ;

namespace corvane::cli {

namespace {

std::string models(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " model" : " models");
}

}  // namespace

std::optional<Notification> tidy_notification(const nlohmann::json& applied, bool to_cold,
                                              const std::string& cold_dir) {
  const auto done = applied.find("done");
  // A missing, non-array or empty done list gives no notification at all, even when some models
  // were skipped.
  if (done == applied.end() || !done->is_array() || done->empty()) return std::nullopt;
  const auto skipped = applied.find("skipped");
  const std::size_t left = skipped != applied.end() && skipped->is_array() ? skipped->size() : 0;
  const auto freed = applied.value("freedBytes", std::uint64_t{0});
  Notification n;
  n.title = "Corvane freed " + human_size(freed);
  n.body = to_cold ? "Moved " + models(done->size()) + " to " + escape_bytes(cold_dir)
                   : "Moved " + models(done->size()) + " to the trash";
  if (left > 0)
    n.body += "; " + models(left) + " left where " + (left == 1 ? "it was" : "they were");
  return n;
}

void notify_after_tidy(const nlohmann::json& applied, bool to_cold, const std::string& cold_dir,
                       const Notifier& notify) {
  if (!notify) return;
  if (auto n = tidy_notification(applied, to_cold, cold_dir)) notify(*n);
}

std::filesystem::path notify_helper_beside(const std::filesystem::path& program) {
  // For /usr/bin/corvane-cli, two parent_path steps give /usr, so the helper is
  // /usr/libexec/corvane/corvane-notify.
  return program.parent_path().parent_path() / "libexec" / "corvane" / "corvane-notify";
}

Notifier helper_notifier(std::filesystem::path helper) {
  return [helper = std::move(helper)](const Notification& n) {
    // Only the window's package installs it: without it there is no desktop to tell.
    if (::access(helper.c_str(), X_OK) != 0) return;
    std::string program = helper.native();
    std::string title = n.title;
    std::string body = n.body;
    // The copies give argv writable char pointers that stay alive until waitpid returns; argv[0]
    // is the helper's own path.
    std::vector<char*> argv{program.data(), title.data(), body.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
}

}  // namespace corvane::cli
