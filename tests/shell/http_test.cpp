/*
 * Tests HTTP fetching, both directly through http_get and through the check_update command, which
 * fetches a manifest through the desktop's fetch. LocalManifestDesktop keeps the real GtkDesktop
 * fetch but swaps the address it is asked for with a local test server's, and records the address
 * the command requested. Each test starts a TestHttpServer with fixed routes and checks the
 * returned body, the error text or the requests the server saw.
 */
#include "shell/http.hpp"

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "shell/gtk_desktop.hpp"
#include "support/http_server.hpp"

namespace corvane::shell {
namespace {

using test::TestHttpServer;
using namespace std::chrono_literals;

// The size limit for every fetch here; it matches the byte count in the expected too-large error
// message.
constexpr std::size_t kCap = 10'485'760;

// The real desktop, with the manifest address pointed at the local server.
class LocalManifestDesktop : public GtkDesktop {
 public:
  explicit LocalManifestDesktop(std::string url) : url_(std::move(url)) {}
  // Records the address the command asked for, then fetches url_ with the same size limit, so no
  // outside server is contacted.
  Result<std::string> fetch(const std::string& url, std::size_t max) override {
    requested.push_back(url);
    return GtkDesktop::fetch(url_, max);
  }
  std::vector<std::string> requested;

 private:
  std::string url_;
};

// Runs check_update with empty arguments against the given local address. When requested is set,
// it also hands back the addresses the command asked for.
Answer check_update(const std::string& url, std::vector<std::string>* requested = nullptr) {
  LocalManifestDesktop desktop(url);
  TrustedMoveDestinations trusted;
  CommandContext context{desktop, trusted};
  Answer answer = execute(*find_command("check_update"), nlohmann::json::object(), context);
  if (requested) *requested = desktop.requested;
  return answer;
}

TEST(HttpFetch, ManifestComesBackUnchanged) {
  TestHttpServer server(
      {{"/version.json", TestHttpServer::response(200, "OK", R"({"version":"0.4.1"})")}});
  std::vector<std::string> requested;
  Answer answer = check_update(server.url("/version.json"), &requested);
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"version":"0.4.1"})");
  // The recorded request is the command's own manifest address; only the desktop swapped it for
  // the local one.
  EXPECT_EQ(requested, std::vector<std::string>{"https://corvane.app/version.json"});
}

TEST(HttpFetch, ErrorStatusFails) {
  TestHttpServer server({{"/gone", TestHttpServer::response(410, "Gone", "{}")}});
  // The server has no /version.json route and answers 404; the status line comes back as a JSON
  // string in the answer.
  Answer missing = check_update(server.url("/version.json"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, R"("HTTP status 404 Not Found")");
  Answer gone = check_update(server.url("/gone"));
  EXPECT_EQ(gone.json, R"("HTTP status 410 Gone")");
}

TEST(HttpFetch, InvalidJsonFails) {
  TestHttpServer server({{"/v", TestHttpServer::response(200, "OK", "<html>maintenance</html>")}});
  Answer answer = check_update(server.url("/v"));
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("parse error"), std::string::npos) << answer.json;
}

TEST(HttpFetch, BodyUpToTheCapIsReadAndOneByteMoreFails) {
  // Exactly kCap bytes must succeed and kCap + 1 must fail, so the limit is inclusive.
  const std::string at_cap(kCap, ' ');
  const std::string over_cap(kCap + 1, ' ');
  TestHttpServer server({{"/at", TestHttpServer::response(200, "OK", at_cap)},
                         {"/over", TestHttpServer::response(200, "OK", over_cap)}});
  auto at = http_get(server.url("/at"), kCap, 30s);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->size(), kCap);
  auto over = http_get(server.url("/over"), kCap, 30s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "The response is larger than 10485760 bytes");
  Answer answer = check_update(server.url("/over"));
  EXPECT_EQ(answer.json, R"("The response is larger than 10485760 bytes")");
}

TEST(HttpFetch, RedirectsAreFollowed) {
  TestHttpServer server(
      {{"/old", TestHttpServer::redirect(301, "/moved")},
       {"/moved", TestHttpServer::redirect(307, "/version.json")},
       {"/version.json", TestHttpServer::response(200, "OK", R"({"b":1,"a":2})")}});
  Answer answer = check_update(server.url("/old"));
  EXPECT_TRUE(answer.ok) << answer.json;
  // The body is re-serialized rather than passed through, so keys come out sorted: {"b":1,"a":2}
  // becomes {"a":2,"b":1}.
  EXPECT_EQ(answer.json, R"({"a":2,"b":1})");
  // The server saw every hop, so each redirect was a real new request.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/old", "/moved", "/version.json"}));
}

TEST(HttpFetch, TenRedirectsAreFollowedButNotEleven) {
  std::map<std::string, std::string> routes;
  // Builds /r0 through /r10, each redirecting to the next number, with /r11 answering 200.
  // Starting at /r1 takes ten redirects to reach /r11; starting at /r0 takes eleven.
  for (int i = 0; i < 11; ++i)
    routes["/r" + std::to_string(i)] = TestHttpServer::redirect(302, "/r" + std::to_string(i + 1));
  routes["/r11"] = TestHttpServer::response(200, "OK", "{}");
  TestHttpServer server(routes);
  auto ten = http_get(server.url("/r1"), kCap, 30s);
  EXPECT_TRUE(ten) << ten.error();
  auto eleven = http_get(server.url("/r0"), kCap, 30s);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "Too many redirects");
}

TEST(HttpFetch, UnreachableServerFails) {
  std::string url;
  {
    // The server is destroyed when the block ends, which leaves an address with nothing listening.
    TestHttpServer server({});
    url = server.url("/version.json");
  }
  auto result = http_get(url, kCap, 30s);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST(HttpFetch, ServerThatNeverAnswersHitsTheTimeLimit) {
  TestHttpServer server({{"/stall", TestHttpServer::kNoAnswer}});
  auto result = http_get(server.url("/stall"), kCap, 1s);
  ASSERT_FALSE(result);
  // The message names the URL and the limit in whole seconds.
  EXPECT_EQ(result.error(), "No answer from " + server.url("/stall") + " within 1 seconds");
}

TEST(HttpFetch, OnlyHttpAddressesAreFetched) {
  auto result = http_get("file:///etc/passwd", kCap, 30s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unsupported URL scheme in file:///etc/passwd");
}

}  // namespace
}  // namespace corvane::shell
