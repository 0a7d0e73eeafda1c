/*
 * Checks that the front end's built files are embedded byte for byte and that serve_path answers
 * requests the way the shell expects. `built_files` reads the build folder named by
 * CORVANE_EMBEDDED_DIST and keys each file by "/" and its relative path, the same form as embedded
 * asset keys. Lookup by key must be exact, while serve_path strips a trailing slash,
 * percent-decodes, and falls back to the index page for any path it does not know.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

// The front end build that was embedded, read from disk for comparison.
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> files;
  // Keys use generic separators, so they match the embedded keys on any platform.
  const fs::path dist = CORVANE_EMBEDDED_DIST;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    files["/" + fs::relative(entry.path(), dist).generic_string()] = content.str();
  }
  return files;
}

// Returns the first embedded key with this ending, or an empty string if there is none.
std::string key_ending(std::string_view extension) {
  for (const auto& asset : embedded_assets())
    if (asset.key.ends_with(extension)) return std::string(asset.key);
  return {};
}

TEST(Assets, EveryBuiltFileIsEmbeddedWithItsExactBytes) {
  const auto files = built_files();
  ASSERT_FALSE(files.empty());
  // Equal counts plus each built file being found means no embedded asset is left over.
  ASSERT_EQ(embedded_assets().size(), files.size());
  for (const auto& [key, content] : files) {
    const EmbeddedAsset* asset = find_asset(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->key, key);
    EXPECT_EQ(asset->size, content.size()) << key;
    EXPECT_EQ(asset_bytes(*asset), content) << key;
  }
}

TEST(Assets, TheFrontEndIsOnePageOneScriptOneStyleSheet) {
  const auto files = built_files();
  EXPECT_TRUE(files.contains("/index.html"));
  EXPECT_FALSE(key_ending(".js").empty());
  EXPECT_FALSE(key_ending(".css").empty());
}

TEST(Assets, StoredBytesAreCompressed) {
  for (const auto& asset : embedded_assets()) {
    // Small files may not shrink when compressed, so only those over 1000 bytes are held to it.
    if (asset.size > 1000) {
      EXPECT_LT(asset.stored.size(), asset.size) << asset.key;
    }
  }
}

TEST(Assets, LookupIsExact) {
  const std::string page = "/index.html";
  EXPECT_NE(find_asset(page), nullptr);
  for (const std::string& near :
       {std::string("/index.htm"), std::string("/index.htmlx"), std::string("index.html"),
        std::string("/INDEX.HTML"), std::string("/index.html\0", 12), std::string(""),
        std::string("/index.hrml")})
    EXPECT_EQ(find_asset(near), nullptr) << near;
  for (const auto& asset : embedded_assets()) {
    std::string changed(asset.key);
    // Flipping the low bit of the last character gives a key one character off from a real one.
    changed.back() ^= 1;
    EXPECT_EQ(find_asset(changed), nullptr) << changed;
  }
}

TEST(Assets, RootAndIndexServeThePage) {
  const std::string page = *asset_bytes("/index.html");
  for (const char* path :
       {"/", "", "/index.html", "/index", "index.html", "/index.html/", "/index/"}) {
    auto served = serve_path(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->body, page) << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
  }
}

TEST(Assets, UnknownPathsServeThePage) {
  const std::string page = *asset_bytes("/index.html");
  for (const char* path :
       {"/favicon.ico", "/assets/", "/assets/missing.js", "/a/b/c", "/..", "//"}) {
    auto served = serve_path(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->body, page) << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
  }
}

TEST(Assets, ScriptAndStyleSheetAreServedWithTheirTypes) {
  const auto files = built_files();
  const std::string script = key_ending(".js");
  const std::string style = key_ending(".css");
  auto served_script = serve_path(script);
  ASSERT_TRUE(served_script);
  EXPECT_EQ(served_script->key, script);
  EXPECT_EQ(served_script->content_type, "text/javascript");
  EXPECT_EQ(served_script->body, files.at(script));
  auto served_style = serve_path(style);
  ASSERT_TRUE(served_style);
  EXPECT_EQ(served_style->content_type, "text/css");
  EXPECT_EQ(served_style->body, files.at(style));
}

TEST(Assets, RequestPathsArePercentDecodedAfterTheTrailingSlashIsStripped) {
  const std::string script = key_ending(".js");
  std::string encoded = script;
  // Encoding one letter must still reach the script, so decoding happens before lookup.
  encoded.replace(encoded.find("assets"), 1, "%61");  // "a"
  auto served = serve_path(encoded);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, script);
  served = serve_path(script + "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, script);
  // "%2F" decodes after the strip, so it is no trailing slash.
  served = serve_path(script + "%2F");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
}

TEST(Assets, PercentDecoding) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("%41%62%2f"), "Ab/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // A '%' without two hex digits after it is kept as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // Decoding works on bytes, so a multi-byte character comes back as its raw bytes.
  EXPECT_EQ(percent_decode("%E2%82%AC"), "\xE2\x82\xAC");
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-1.css"), "text/css");
}

}  // namespace
}  // namespace corvane::shell
