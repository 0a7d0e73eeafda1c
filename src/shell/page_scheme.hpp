#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::shell {

// The application-private scheme the page is served from, in-process, out
// of the embedded assets.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kPageUri = "app://localhost/";
inline constexpr const char* kPageUriPattern = "app://localhost/*";

// Everything the page loads is its own script module and style sheet: no
// inline script or style, no eval, nothing from elsewhere, no plug-ins, no
// forms sent anywhere, and it is never shown inside another page. (Styles set
// through the DOM, as Preact does, are not inline styles to the policy.)
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The HTTP headers of every response of the scheme, for a body of this type.
std::vector<std::pair<std::string, std::string>> page_response_headers(
    std::string_view content_type);

// Answers the scheme's requests for the web views of this context.
void register_app_scheme(WebKitWebContext* context);

// Whether a URI belongs to the page's own origin.
bool is_page_uri(const char* uri);

}  // namespace corvane::shell
