#include "shell/page_scheme.hpp"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

TEST(PageScheme, OnlyTheAppOriginIsThePage) {
  for (const char* uri : {"app://localhost/", "app://localhost",
                          "app://localhost/index.html?x=1#top", "APP://LOCALHOST/assets/a.js"})
    EXPECT_TRUE(is_page_uri(uri)) << uri;
  for (const char* uri :
       {"app://localhost.evil.com/", "app://evil/", "app://localhost:1/", "app://user@localhost/",
        "https://localhost/", "http://127.0.0.1:9/", "file:///etc/passwd", "about:blank",
        "data:text/html,x", "javascript:alert(1)", "", "app:", "app:/localhost/"})
    EXPECT_FALSE(is_page_uri(uri)) << uri;
  EXPECT_FALSE(is_page_uri(nullptr));
}

}  // namespace
}  // namespace corvane::shell
