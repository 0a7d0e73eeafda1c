#pragma once

#include <webkit2/webkit2.h>

namespace corvane::shell {

// The application-private scheme the page is served from, in-process, out
// of the embedded assets.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kPageUri = "app://localhost/";
inline constexpr const char* kPageUriPattern = "app://localhost/*";

// Answers the scheme's requests for the web views of this context.
void register_app_scheme(WebKitWebContext* context);

// Whether a URI belongs to the page's own origin.
bool is_page_uri(const char* uri);

}  // namespace corvane::shell
