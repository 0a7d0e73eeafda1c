#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "commands/running_work.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/signal_connection.hpp"

namespace corvane::shell {

// A user script is not a GObject: it counts its references itself.
template <>
struct GOwnership<WebKitUserScript> {
  static void release(WebKitUserScript* script) { webkit_user_script_unref(script); }
  static WebKitUserScript* acquire(WebKitUserScript* script) {
    return webkit_user_script_ref(script);
  }
};

// The name of the page's message channel (window.webkit.messageHandlers.<name>).
inline constexpr const char* kBridgeChannel = "corvane";

// The script injected at document start: defines
// window.__corvaneInvoke(command, args[, onProgress]), a promise of the
// command's result (a parsed JSON value) that is rejected with
// {code, message}: the error's code (an errno value or an ErrorCode) and its
// text. Given onProgress, the command's progress reaches it as (done, total)
// or (done, total, current) once the command has named what it is on, and
// the promise has cancel(), which asks the command to stop early; the
// progress arrives through window.__corvaneProgress(id, done, total[, current]).
std::string bridge_script(std::string_view invocation_key);

// The script that hands one progress report to the page.
std::string progress_script(std::int64_t id, std::size_t done, std::size_t total);
std::string progress_script(std::int64_t id, std::size_t done, std::size_t total,
                            const std::optional<std::string>& current);

// One progress report on its way to the page; seq grows with every report.
struct ProgressUpdate {
  std::uint64_t seq = 0;
  std::size_t done = 0;
  std::size_t total = 0;
  std::optional<std::string> current;
};

// Bounds how often one command's progress reaches the page, so a command that
// reports thousands of times a second (hashing at disk speed) does not flood
// it: a burst of a few reports goes at once, then at most one per interval.
// A report held back is kept as the latest and sent when the interval is over,
// so the page never stays on an old figure. Not thread-safe by itself.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 8;
  static constexpr std::chrono::milliseconds kInterval{50};

  enum class Step { Send, Hold, HoldAndFlushLater };

  // What the command is on now; it goes with the next report.
  void note(std::string_view current) { current_ = std::string(current); }
  // A new report: send it now (its values in *update), or hold it as the
  // latest, asking once for a flush at *flush_in from now.
  Step report(std::size_t done, std::size_t total, Clock::time_point now, ProgressUpdate* update,
              Clock::duration* flush_in);
  // At flush time: the report held back, if one still is.
  std::optional<ProgressUpdate> take_held(Clock::time_point now);
  // On the page's side: false for a report older than one already shown
  // (a flush and an immediate send may reach the GTK thread out of order).
  bool newer_than_shown(std::uint64_t seq);

 private:
  void refill(Clock::time_point now);
  double tokens_ = kBurst;
  std::optional<Clock::time_point> last_refill_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t shown_ = 0;
  bool flush_pending_ = false;
  std::optional<ProgressUpdate> held_;
  std::optional<std::string> current_;
};

// What travels back to the page: {"ok":true,"value":<the answer's JSON>}, or
// {"ok":false,"value":<the error text>,"code":<the error's code>}.
std::string bridge_envelope(const Answer& answer);
// The same, taking the answer's text to make it of.
std::string bridge_envelope(Answer&& answer);

// Comparison whose time does not depend on where the texts differ.
bool same_key(std::string_view a, std::string_view b);

// How many page requests the bridge holds a reply of (waiting for a command's
// answer, or for the GTK thread to let go of it); for tests.
std::size_t bridge_replies_held();

// Connects the page's channel to the command registry. Inline commands run
// in the signal handler on the GTK thread; background commands run on the
// runner; every answer goes back to the page on the GTK thread, once. A
// request without this run's invocation key is let go of at once: no command
// runs and WebKit settles it with an empty (undefined) reply.
class Bridge {
 public:
  Bridge(WebKitUserContentManager* manager, CommandContext& context, BackgroundRunner& runner,
         std::string invocation_key);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& invocation_key() const { return key_; }

  // The view that progress reports go to (on the GTK thread); null stops them.
  void set_view(WebKitWebView* view);

  // The requests under way, each with its token (every request has one, so
  // that it can be stopped, whether or not the page follows it).
  RunningWork& running() { return channel_->running; }
  // Called on the GTK thread after each request has been answered.
  void set_on_request_ended(std::function<void()> ended) {
    channel_->request_ended = std::move(ended);
  }

 private:
  // What progress reports and cancel requests of running commands share with
  // the bridge; it outlives the bridge while commands still hold it.
  struct Channel {
    WebKitWebView* view = nullptr;  // GTK thread only
    std::mutex mutex;
    std::map<std::int64_t, std::shared_ptr<WorkToken>> cancels;
    RunningWork running;
    std::function<void()> request_ended;  // GTK thread only
  };
  std::shared_ptr<WorkToken> progress_for(std::int64_t id);
  void cancel(std::int64_t id);

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);

  GPtr<WebKitUserContentManager> manager_;
  CommandContext& context_;
  BackgroundRunner& runner_;
  std::string key_;
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
  SignalConnection message_received_;
};

}  // namespace corvane::shell
