/*
 * Serves the app scheme in-process. Each request's path goes to serve_path; a found asset is
 * answered with status 200, its content type and the fixed headers of page_response_headers, while
 * any other path gets a not-found error. register_app_scheme installs the handler and marks the
 * scheme secure and CORS-enabled for a context, and is_page_uri tells whether a URI lies on the
 * page's own origin.
 */
#include "shell/page_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "shell/assets.hpp"
#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

// Lets GPtr hold message headers, which are reference-counted boxed values rather than GObjects.
template <>
struct GOwnership<SoupMessageHeaders> {
  static void release(SoupMessageHeaders* headers) { soup_message_headers_unref(headers); }
  static SoupMessageHeaders* acquire(SoupMessageHeaders* headers) {
    return soup_message_headers_ref(headers);
  }
};

namespace {

void answer_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_path(path ? path : "");
  if (!served) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // Taken before the body is moved out on the next line.
  const auto size = static_cast<gint64>(served->body.size());
  // The body moves to the heap and is freed by the GBytes free function once the stream and bytes
  // are done with it, so it is not copied.
  auto* body = new std::string(std::move(served->body));
  GPtr<GBytes> bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body));
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));

  const std::string type(served->content_type);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The response takes over the headers.
  GPtr<SoupMessageHeaders> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : page_response_headers(type))
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> page_response_headers(
    std::string_view content_type) {
  return {
      {"Content-Type", std::string(content_type)},
      // The page loads its script module and style sheet in CORS mode.
      {"Access-Control-Allow-Origin", kPageOrigin},
      {"Content-Security-Policy", kContentSecurityPolicy},
  };
}

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, answer_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

bool is_page_uri(const char* uri) {
  if (!uri) return false;
  GPtr<GUri> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme && host && g_ascii_strcasecmp(scheme, kAppScheme) == 0 &&
         g_ascii_strcasecmp(host, kAppHost) == 0 && g_uri_get_port(parsed.get()) == -1 &&
         g_uri_get_userinfo(parsed.get()) == nullptr;
}

}  // namespace corvane::shell
