#include "shell/bridge.hpp"

#include <glib.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "core/text.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"

namespace corvane::shell {

namespace {

std::atomic<std::size_t> g_replies_held{0};

}  // namespace

// Every reply reference the bridge takes is counted until it is let go of.
template <>
struct GOwnership<WebKitScriptMessageReply> {
  static void release(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_unref(reply);
    g_replies_held.fetch_sub(1, std::memory_order_relaxed);
  }
  static WebKitScriptMessageReply* acquire(WebKitScriptMessageReply* reply) {
    g_replies_held.fetch_add(1, std::memory_order_relaxed);
    return webkit_script_message_reply_ref(reply);
  }
};

namespace {

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  return text_of(GText(jsc_value_to_string(value.get())));
}

// A whole positive number the page sent (a progress or cancel id).
std::optional<std::int64_t> id_property(JSCValue* object, const char* name) {
  GPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_number(value.get())) return std::nullopt;
  const double number = jsc_value_to_double(value.get());
  if (!(number >= 1 && number <= 9007199254740991.0) ||
      number != static_cast<double>(static_cast<std::int64_t>(number)))
    return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// One request's way back to the page: its reply and the JavaScript context
// the answer is made in. It answers at most once, and both are let go of on
// the GTK thread however the request ends: answered, or dropped unanswered
// (WebKit then settles the page's promise itself).
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
      : reply_(GPtr<WebKitScriptMessageReply>::ref(reply)),
        js_(GPtr<JSCContext>::ref(jsc_value_get_context(message))) {}
  ~PendingReply() {
    if (reply_ || js_) run_on_main([reply = std::move(reply_), js = std::move(js_)] {});
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // On the GTK thread. Only the first answer reaches the page.
  void answer(Answer answer) {
    if (!reply_) return;
    const std::string text = bridge_envelope(std::move(answer));
    // JSON text never holds a NUL byte, so the C string is the whole answer.
    GPtr<JSCValue> value(jsc_value_new_string(js_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
    reply_.reset();
    js_.reset();
  }

 private:
  GPtr<WebKitScriptMessageReply> reply_;
  GPtr<JSCContext> js_;
};

// One request's pacer, shared by the command's thread and the GTK thread.
struct Paced {
  std::mutex mutex;
  ProgressPacer pacer;
};

// Like run_on_main, after a while; always queued, even from the GTK thread.
void run_on_main_after(std::chrono::steady_clock::duration delay,
                       std::move_only_function<void()> task) {
  using Task = std::move_only_function<void()>;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  GPtr<GSource> source(g_timeout_source_new(static_cast<guint>(std::max<long long>(1, ms))));
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source.get(), g_main_context_default());
}

// A large answer (a scan of 100,000 models is about 50 MB of JSON, made from
// records and a JSON tree several times that size) leaves the freed memory in
// the allocator's arenas, where it stays counted against the window for as
// long as it runs. It is handed back once the answer is on its way.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

void trim_heap_soon() {
#ifdef __GLIBC__
  run_on_main_after(std::chrono::milliseconds(200), [] { ::malloc_trim(0); });
#endif
}

}  // namespace

std::size_t bridge_replies_held() {
  return g_replies_held.load(std::memory_order_relaxed);
}

// Everything the call needs is captured before any page script runs.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@CHANNEL@];
  if (!channel) return;
  var key = @KEY@;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse, text = String;
  var reject = Promise.reject.bind(Promise);
  var listeners = Object.create(null);
  var nextId = 1;
  function invoke(command, args, onProgress) {
    var encoded;
    try {
      encoded = stringify(args === undefined ? {} : args);
    } catch (error) {
      return reject(text(error && error.message ? error.message : error));
    }
    var message = { key: key, command: text(command), args: encoded };
    var id = 0;
    if (typeof onProgress === 'function') {
      id = nextId++;
      listeners[id] = onProgress;
      message.progress = id;
    }
    function settled() {
      if (id) delete listeners[id];
    }
    var call = post(message).then(function (reply) {
      settled();
      var answer = parse(reply);
      if (answer.ok) return answer.value;
      throw { code: answer.code, message: answer.value };
    }, function (error) {
      settled();
      throw error;
    });
    if (id) {
      call.cancel = function () {
        post({ key: key, cancel: id }).then(null, function () {});
      };
    }
    return call;
  }
  function progress(id, done, total, current) {
    var listener = listeners[id];
    if (!listener) return;
    if (current === undefined) listener(done, total);
    else listener(done, total, current);
  }
  Object.defineProperty(window, '__corvaneInvoke', {
    value: invoke, writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__corvaneProgress', {
    value: progress, writable: false, configurable: false, enumerable: false
  });
})();
)JS";

std::string bridge_script(std::string_view invocation_key) {
  std::string script(kBridgeTemplate);
  script = replace_all(std::move(script), "@CHANNEL@", nlohmann::json(kBridgeChannel).dump());
  return replace_all(std::move(script), "@KEY@",
                     nlohmann::json(std::string(invocation_key)).dump());
}

std::string progress_script(std::int64_t id, std::size_t done, std::size_t total) {
  return progress_script(id, done, total, std::nullopt);
}

std::string progress_script(std::int64_t id, std::size_t done, std::size_t total,
                            const std::optional<std::string>& current) {
  std::string script = "window.__corvaneProgress && window.__corvaneProgress(" +
                       std::to_string(id) + "," + std::to_string(done) + "," +
                       std::to_string(total);
  // A file name need not be UTF-8; what cannot be shown is replaced.
  if (current)
    script += "," + nlohmann::json(*current).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
  return script + ");";
}

void ProgressPacer::refill(Clock::time_point now) {
  if (last_refill_ && now > *last_refill_) {
    const double gained = std::chrono::duration<double>(now - *last_refill_) /
                          std::chrono::duration<double>(kInterval);
    tokens_ = std::min<double>(kBurst, tokens_ + gained);
  }
  if (!last_refill_ || now > *last_refill_) last_refill_ = now;
}

ProgressPacer::Step ProgressPacer::report(std::size_t done, std::size_t total,
                                          Clock::time_point now, ProgressUpdate* update,
                                          Clock::duration* flush_in) {
  refill(now);
  ProgressUpdate next{next_seq_++, done, total, current_};
  if (tokens_ >= 1) {
    tokens_ -= 1;
    // Newer than anything held back: the held report need not go any more.
    held_.reset();
    *update = std::move(next);
    return Step::Send;
  }
  held_ = std::move(next);
  if (flush_pending_) return Step::Hold;
  flush_pending_ = true;
  *flush_in = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kInterval) *
                                                          (1 - tokens_));
  return Step::HoldAndFlushLater;
}

std::optional<ProgressUpdate> ProgressPacer::take_held(Clock::time_point now) {
  flush_pending_ = false;
  refill(now);
  if (!held_) return std::nullopt;
  tokens_ = std::max(0.0, tokens_ - 1);
  std::optional<ProgressUpdate> out = std::move(held_);
  held_.reset();
  return out;
}

bool ProgressPacer::newer_than_shown(std::uint64_t seq) {
  if (seq <= shown_) return false;
  shown_ = seq;
  return true;
}

std::string bridge_envelope(Answer&& answer) {
  // The answer's own text is wrapped where it is: a scan's answer can be
  // tens of megabytes, and a copy of it would be made only to be let go.
  std::string envelope = std::move(answer.json);
  const std::string head = std::string("{\"ok\":") + (answer.ok ? "true" : "false") + ",\"value\":";
  std::string tail = answer.ok ? "}" : ",\"code\":" + std::to_string(answer.code) + "}";
  envelope.reserve(head.size() + envelope.size() + tail.size());
  envelope.insert(0, head);
  envelope += tail;
  return envelope;
}

std::string bridge_envelope(const Answer& answer) {
  std::string envelope =
      std::string("{\"ok\":") + (answer.ok ? "true" : "false") + ",\"value\":" + answer.json;
  if (!answer.ok) envelope += ",\"code\":" + std::to_string(answer.code);
  return envelope + "}";
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

Bridge::Bridge(WebKitUserContentManager* manager, CommandContext& context, BackgroundRunner& runner,
               std::string invocation_key)
    : manager_(GPtr<WebKitUserContentManager>::ref(manager)),
      context_(context),
      runner_(runner),
      key_(std::move(invocation_key)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel,
                                                                         nullptr);
  const std::string detailed = std::string("script-message-with-reply-received::") + kBridgeChannel;
  message_received_ = SignalConnection(manager, detailed.c_str(), G_CALLBACK(on_message), this);

  const char* allowed[] = {kPageUriPattern, nullptr};
  const std::string source = bridge_script(key_);
  GPtr<WebKitUserScript> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

Bridge::~Bridge() {
  channel_->view = nullptr;
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kBridgeChannel);
}

void Bridge::set_view(WebKitWebView* view) {
  channel_->view = view;
}

std::shared_ptr<WorkToken> Bridge::progress_for(std::int64_t id) {
  std::weak_ptr<Channel> channel = channel_;
  auto paced = std::make_shared<Paced>();
  // Reports come from the command's thread (or a helper of it) and go to the
  // page on the GTK thread; a page that has gone by then hears nothing.
  auto show = [channel, paced, id](const ProgressUpdate& update) {
    {
      std::lock_guard lock(paced->mutex);
      if (!paced->pacer.newer_than_shown(update.seq)) return;
    }
    auto open = channel.lock();
    if (!open || !open->view) return;
    const std::string script = progress_script(id, update.done, update.total, update.current);
    webkit_web_view_evaluate_javascript(open->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  };
  WorkListener listener;
  listener.report = [paced, show](std::uint64_t done, std::uint64_t total) {
    ProgressUpdate update;
    ProgressPacer::Clock::duration flush_in{};
    ProgressPacer::Step step;
    {
      std::lock_guard lock(paced->mutex);
      step = paced->pacer.report(static_cast<std::size_t>(done), static_cast<std::size_t>(total),
                                 ProgressPacer::Clock::now(), &update, &flush_in);
    }
    if (step == ProgressPacer::Step::Send) {
      run_on_main([show, update = std::move(update)] { show(update); });
    } else if (step == ProgressPacer::Step::HoldAndFlushLater) {
      run_on_main_after(flush_in, [paced, show] {
        std::optional<ProgressUpdate> held;
        {
          std::lock_guard lock(paced->mutex);
          held = paced->pacer.take_held(ProgressPacer::Clock::now());
        }
        if (held) show(*held);
      });
    }
  };
  listener.note = [paced](std::string_view current) {
    std::lock_guard lock(paced->mutex);
    paced->pacer.note(current);
  };
  auto work = std::make_shared<WorkToken>(std::move(listener));
  std::lock_guard lock(channel_->mutex);
  channel_->cancels[id] = work;
  return work;
}

void Bridge::cancel(std::int64_t id) {
  std::lock_guard lock(channel_->mutex);
  auto it = channel_->cancels.find(id);
  if (it != channel_->cancels.end()) it->second->cancel();
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  return TRUE;
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::optional<std::string> key;
  std::optional<std::string> command;
  std::optional<std::int64_t> cancel_id;
  if (jsc_value_is_object(message)) {
    key = string_property(message, "key");
    command = string_property(message, "command");
    if (!command) cancel_id = id_property(message, "cancel");
  }
  if (key && cancel_id && same_key(*key, key_)) {
    // Asks a running command to stop early; there is nothing to answer.
    cancel(*cancel_id);
    PendingReply(reply, message).answer(Answer{true, "null"});
    return;
  }
  if (!key || !command || !same_key(*key, key_)) {
    // Nothing of the reply is kept: WebKit settles the request once the
    // signal returns, and a page that keeps asking costs no memory.
    std::fputs("corvane: ignored a command request with a wrong invocation key\n", stderr);
    return;
  }

  auto pending = std::make_shared<PendingReply>(reply, message);
  nlohmann::json args = nullptr;
  if (auto encoded = string_property(message, "args")) {
    args = nlohmann::json::parse(*encoded, nullptr, false);
    if (args.is_discarded()) {
      // Only text the JSON reader cannot take (a lone surrogate) gets here.
      pending->answer(Answer{
          false,
          nlohmann::json("Command " + *command + " received arguments that are not valid JSON")
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          kInvalidInput});
      return;
    }
  }

  std::optional<std::int64_t> progress_id = id_property(message, "progress");
  std::shared_ptr<WorkToken> work =
      progress_id ? progress_for(*progress_id) : std::make_shared<WorkToken>();
  const std::uint64_t running_id = channel_->running.started(*command, work);

  const bool replaces_scan = *command == "scan_all" || *command == "get_last_scan";
  // The command layer may copy the callback; all copies share one reply.
  std::weak_ptr<Channel> channel = channel_;
  dispatch(
      *command, std::move(args), context_, runner_,
      [pending, channel, progress_id, running_id, replaces_scan](Answer answer) {
        run_on_main([pending, channel, progress_id, running_id, replaces_scan,
                     answer = std::move(answer)]() mutable {
          // A new scan lets go of the records of the one before, however
          // small its own answer is.
          if (answer.json.size() >= kTrimAfterBytes || replaces_scan) trim_heap_soon();
          pending->answer(std::move(answer));
          auto open = channel.lock();
          if (!open) return;
          if (progress_id) {
            std::lock_guard lock(open->mutex);
            open->cancels.erase(*progress_id);
          }
          open->running.ended(running_id);
          if (open->request_ended) open->request_ended();
        });
      },
      std::move(work));
}

}  // namespace corvane::shell
