/*
 * Performs one blocking HTTP GET through a new libsoup session, following redirects by hand,
 * checking the status and reading the body into a string under a size cap. http_get runs get on
 * the calling thread while a watchdog thread waits on a condition variable. If the time limit
 * passes first, the watchdog cancels the shared GCancellable, which makes the pending send or read
 * fail, and http_get then reports the timeout instead of that error. Every failure comes back as a
 * plain message string.
 */
#include "shell/http.hpp"

#include <libsoup/soup.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/product.hpp"
#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

namespace {

// The request made with redirects == 10 fails on a further redirect, so ten hops are followed and
// at most eleven requests are sent.
constexpr int kMaxRedirects = 10;
constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

bool is_http(GUri* uri) {
  const char* scheme = g_uri_get_scheme(uri);
  return scheme &&
         (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0);
}

bool is_followed_redirect(guint status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads in 64 KiB chunks until end of stream. A body of exactly max_bytes passes: with max_bytes
// 100, 60 bytes held and 50 more read gives 110, which fails before anything is appended.
std::expected<std::string, std::string> read_body(GInputStream* in, std::size_t max_bytes,
                                                  GCancellable* cancel) {
  std::string body;
  char buffer[65536];
  GErrorPtr error;
  for (;;) {
    gssize got = g_input_stream_read(in, buffer, sizeof buffer, cancel, error.out());
    if (got < 0) return std::unexpected(message_of(error));
    if (got == 0) return body;
    if (body.size() + static_cast<std::size_t>(got) > max_bytes)
      return std::unexpected("The response is larger than " + std::to_string(max_bytes) + " bytes");
    body.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::string> get(SoupSession* session, const std::string& url,
                                            std::size_t max_bytes, GCancellable* cancel) {
  GErrorPtr error;
  GPtr<GUri> current(g_uri_parse(url.c_str(), kUriFlags, error.out()));
  if (!current) return std::unexpected("Invalid URL " + url + ": " + message_of(error));
  for (int redirects = 0;; ++redirects) {
    // Checked on every hop, so a redirect to another scheme fails too.
    if (!is_http(current.get())) return std::unexpected("Unsupported URL scheme in " + url);
    GPtr<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_GET, current.get()));
    // Redirects are followed here, to hold them to our own limit.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    GPtr<GInputStream> in(soup_session_send(session, message.get(), cancel, error.out()));
    if (!in) return std::unexpected(message_of(error));
    const guint status = soup_message_get_status(message.get());
    const char* location =
        soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location");
    // A redirect status without a Location header is not followed and is judged like any other
    // status below.
    if (is_followed_redirect(status) && location) {
      if (redirects == kMaxRedirects) return std::unexpected("Too many redirects");
      // A relative Location is resolved against the URL just requested.
      GPtr<GUri> next(g_uri_parse_relative(current.get(), location, kUriFlags, error.out()));
      if (!next) return std::unexpected("Invalid redirect location: " + message_of(error));
      g_input_stream_close(in.get(), nullptr, nullptr);
      current = std::move(next);
      continue;
    }
    if (status >= 400) {
      const char* reason = soup_message_get_reason_phrase(message.get());
      std::string text = "HTTP status " + std::to_string(status);
      if (reason && *reason) text += std::string(" ") + reason;
      return std::unexpected(text);
    }
    return read_body(in.get(), max_bytes, cancel);
  }
}

}  // namespace

std::expected<std::string, std::string> http_get(const std::string& url, std::size_t max_bytes,
                                                 std::chrono::seconds time_limit) {
  // Sent as the User-Agent: the product name, a slash, and its version.
  const std::string agent = std::string(product::kName) + "/" + product::kVersion;
  // No socket timeout of its own: the watchdog below bounds the whole
  // exchange, and two limits would race to describe the same failure.
  GPtr<SoupSession> session(
      soup_session_new_with_options("user-agent", agent.c_str(), "timeout", 0u, nullptr));
  GPtr<GCancellable> cancel(g_cancellable_new());

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool expired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // Wakes either when get has finished and set done, or when time_limit has passed with done
    // still false.
    if (!finished.wait_for(lock, time_limit, [&] { return done; })) {
      expired = true;
      g_cancellable_cancel(cancel.get());
    }
  });
  auto result = get(session.get(), url, max_bytes, cancel.get());
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so the watchdog's predicate cannot miss it between checking and waiting.
    done = true;
  }
  finished.notify_all();
  // Joined before returning, since the watchdog holds references to these locals.
  watchdog.join();
  // A request that succeeded keeps its result even if the time ran out just after it.
  if (!result && expired)
    return std::unexpected("No answer from " + url + " within " +
                           std::to_string(time_limit.count()) + " seconds");
  return result;
}

}  // namespace corvane::shell
