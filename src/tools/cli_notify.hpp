#pragma once

// The one desktop notification a scheduled tidy sends when it moved or
// trashed anything. corvane-cli itself links no D-Bus library: the window's
// package installs a small helper, corvane-notify, that speaks to the
// session's notification service through GIO, and the CLI runs it when it is
// there. On a machine with the CLI alone nothing is sent and nothing is said.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::cli {

struct Notification {
  std::string title;
  std::string body;
};

// Whatever shows a notification to the user; tests put their own in.
using Notifier = std::function<void(const Notification&)>;

// The notification for apply_budget_plan's answer: "Corvane freed {size}",
// "Moved {n} models to {dir}" (or "to the trash"), and what stayed. None when
// nothing moved or went to the trash.
std::optional<Notification> tidy_notification(const nlohmann::json& applied, bool to_cold,
                                              const std::string& cold_dir);

// Sends the notification for the answer, if there is one, through `notify`.
void notify_after_tidy(const nlohmann::json& applied, bool to_cold, const std::string& cold_dir,
                       const Notifier& notify);

// Where the window's package puts the helper, beside this program's own
// install: <prefix>/libexec/corvane/corvane-notify for <prefix>/bin/corvane-cli.
std::filesystem::path notify_helper_beside(const std::filesystem::path& program);

// Runs `helper` TITLE BODY and waits for it; quietly nothing when the
// helper is missing or fails (no session bus, no notification service).
Notifier helper_notifier(std::filesystem::path helper);

}  // namespace corvane::cli
