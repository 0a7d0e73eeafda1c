#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::shell::test {

// A tiny HTTP/1.1 server on 127.0.0.1 for tests: each path answers a fixed
// raw response, one connection at a time, closing after each. Unknown paths
// answer 404. A path mapped to kNoAnswer keeps its connection open silently.
class TestHttpServer {
 public:
  static inline const std::string kNoAnswer = "<no answer>";

  explicit TestHttpServer(std::map<std::string, std::string> routes);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::string url(const std::string& path) const;
  // Paths requested so far, in order.
  std::vector<std::string> requests() const;

  // A complete response with a Content-Length.
  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::string& extra_headers = "");
  static std::string redirect(int status, const std::string& location);

 private:
  void serve();

  std::map<std::string, std::string> routes_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace corvane::shell::test
