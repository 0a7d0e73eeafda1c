#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/signal_connection.hpp"

namespace corvane::shell {

// The name of the page's message channel (window.webkit.messageHandlers.<name>).
inline constexpr const char* kBridgeChannel = "corvane";

// The script injected at document start: defines
// window.__corvaneInvoke(command, args), a promise of the command's result
// (a parsed JSON value) that is rejected with the error text.
std::string bridge_script(std::string_view invocation_key);

// What travels back to the page: {"ok":true|false,"value":<the answer's JSON>}.
std::string bridge_envelope(const Answer& answer);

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

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);

  GPtr<WebKitUserContentManager> manager_;
  CommandContext& context_;
  BackgroundRunner& runner_;
  std::string key_;
  SignalConnection message_received_;
};

}  // namespace corvane::shell
