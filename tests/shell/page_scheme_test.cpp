/*
 * Checks which URIs count as the app's own page, and that every embedded asset is served with the
 * same policy, type and origin headers.
 */
#include "shell/page_scheme.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shell/assets.hpp"

namespace corvane::shell {
namespace {

// Scheme and host match regardless of case, but another host, a port, user info, another scheme,
// an empty string or a malformed app URI is refused.
TEST(PageScheme, OnlyTheAppOriginIsThePage) {
  for (const char* uri : {"app://localhost/", "app://localhost",
                          "app://localhost/index.html?x=1#top", "APP://LOCALHOST/assets/a.js"})
    EXPECT_TRUE(is_page_uri(uri)) << uri;
  for (const char* uri :
       {"app://localhost.evil.com/", "app://evil/", "app://localhost:1/", "app://user@localhost/",
        "https://localhost/", "http://127.0.0.1:9/", "file:///etc/passwd", "about:blank",
        "data:text/html,x", "javascript:alert(1)", "", "app:", "app:/localhost/"})
    EXPECT_FALSE(is_page_uri(uri)) << uri;
  // A null URI answers false as well.
  EXPECT_FALSE(is_page_uri(nullptr));
}

TEST(PageScheme, EveryResponseCarriesTheContentSecurityPolicy) {
  EXPECT_STREQ(kContentSecurityPolicy,
               "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'none'");
  ASSERT_FALSE(embedded_assets().empty());
  for (const auto& asset : embedded_assets()) {
    // Each asset is looked up by its own key, so any embedded asset that cannot be served fails
    // the test.
    auto served = serve_path(asset.key);
    ASSERT_TRUE(served) << asset.key;
    auto list = page_response_headers(served->content_type);
    std::map<std::string, std::string> headers(list.begin(), list.end());
    // The map keeps one entry per name, so equal sizes show that no header appears twice in the
    // list.
    EXPECT_EQ(headers.size(), list.size()) << asset.key;
    EXPECT_EQ(headers["Content-Security-Policy"], kContentSecurityPolicy) << asset.key;
    EXPECT_EQ(headers["Content-Type"], served->content_type) << asset.key;
    EXPECT_EQ(headers["Access-Control-Allow-Origin"], "app://localhost") << asset.key;
  }
}

}  // namespace
}  // namespace corvane::shell
