#include "shell/bridge.hpp"

#include <cstdio>
#include <memory>

#include "core/text.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"

namespace corvane::shell {

namespace {

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  char* text = jsc_value_to_string(value.get());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Sends one answer to the page; takes over the references it is given.
void send_answer(WebKitScriptMessageReply* reply, JSCContext* js, const Answer& answer) {
  const std::string text = bridge_envelope(answer);
  // JSON text never holds a NUL byte, so the C string is the whole answer.
  GObjectPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

}  // namespace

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
  function invoke(command, args) {
    var encoded;
    try {
      encoded = stringify(args === undefined ? {} : args);
    } catch (error) {
      return reject(text(error && error.message ? error.message : error));
    }
    return post({ key: key, command: text(command), args: encoded }).then(function (reply) {
      var answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  Object.defineProperty(window, '__corvaneInvoke', {
    value: invoke, writable: false, configurable: false, enumerable: false
  });
})();
)JS";

std::string bridge_script(std::string_view invocation_key) {
  std::string script(kBridgeTemplate);
  script = replace_all(std::move(script), "@CHANNEL@", nlohmann::json(kBridgeChannel).dump());
  return replace_all(std::move(script), "@KEY@",
                     nlohmann::json(std::string(invocation_key)).dump());
}

std::string bridge_envelope(const Answer& answer) {
  return std::string("{\"ok\":") + (answer.ok ? "true" : "false") + ",\"value\":" + answer.json +
         "}";
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

Bridge::Bridge(WebKitUserContentManager* manager, CommandContext& context, BackgroundRunner& runner,
               std::string invocation_key)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
      context_(context),
      runner_(runner),
      key_(std::move(invocation_key)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel,
                                                                         nullptr);
  const std::string detailed = std::string("script-message-with-reply-received::") + kBridgeChannel;
  handler_ = g_signal_connect(manager, detailed.c_str(), G_CALLBACK(on_message), this);

  const char* allowed[] = {kPageUriPattern, nullptr};
  const std::string source = bridge_script(key_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

Bridge::~Bridge() {
  g_signal_handler_disconnect(manager_.get(), handler_);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kBridgeChannel);
  for (auto* reply : refused_) webkit_script_message_reply_unref(reply);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  return TRUE;
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::optional<std::string> key;
  std::optional<std::string> command;
  if (jsc_value_is_object(message)) {
    key = string_property(message, "key");
    command = string_property(message, "command");
  }
  if (!key || !command || !same_key(*key, key_)) {
    std::fputs("corvane: ignored a command request with a wrong invocation key\n", stderr);
    refused_.push_back(webkit_script_message_reply_ref(reply));
    return;
  }

  nlohmann::json args = nullptr;
  if (auto encoded = string_property(message, "args")) {
    args = nlohmann::json::parse(*encoded, nullptr, false);
    if (args.is_discarded()) {
      // Only text the JSON reader cannot take (a lone surrogate) gets here.
      Answer answer{false, nlohmann::json("Command " + *command +
                                          " received arguments that are not valid JSON")
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
      send_answer(webkit_script_message_reply_ref(reply),
                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), answer);
      return;
    }
  }

  auto* held_reply = webkit_script_message_reply_ref(reply);
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  dispatch(*command, std::move(args), context_, runner_, [held_reply, js](Answer answer) {
    run_on_main(
        [held_reply, js, answer = std::move(answer)] { send_answer(held_reply, js, answer); });
  });
}

}  // namespace corvane::shell
