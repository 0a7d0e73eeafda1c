/*
 * Serves fixed raw HTTP responses on the loopback address from a background thread that the
 * constructor starts. serve() blocks in poll on both the listening socket and the read end of a
 * stop pipe, and handles one connection at a time. The destructor writes to that pipe, joins the
 * thread, and only then closes the sockets. Each requested path is appended under the mutex, and
 * requests() returns a copy under the same lock.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::shell::test {

TestHttpServer::TestHttpServer(std::map<std::string, std::string> routes)
    : routes_(std::move(routes)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is left at 0, so bind picks a free port; getsockname then writes the chosen port back
  // into address. Any failing step throws.
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot start the test HTTP server");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string TestHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string TestHttpServer::response(int status, const std::string& reason, const std::string& body,
                                     const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

std::string TestHttpServer::redirect(int status, const std::string& location) {
  return response(status, "Found", "", "Location: " + location + "\r\n");
}

void TestHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A timeout of -1 waits indefinitely, and a failed poll (for example, one interrupted by a
    // signal) simply polls again.
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is checked before accept, so a connection still waiting at shutdown is never answered.
    if (fds[1].revents) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    // Reads only up to the end of the headers; any request body is ignored. A peer hangup or error
    // leaves a partial request.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // "GET /path HTTP/1.1"
    std::string path;
    // For "GET /a HTTP/1.1", first is 3 and second is 6, so path becomes substr(4, 2), which is
    // "/a". Without two spaces the path stays empty but is still recorded and looked up.
    auto first = request.find(' ');
    auto second = request.find(' ', first + 1);
    if (first != std::string::npos && second != std::string::npos)
      path = request.substr(first + 1, second - first - 1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
    }
    auto route = routes_.find(path);
    const std::string answer =
        route != routes_.end() ? route->second : response(404, "Not Found", "no such page");
    // The client is neither answered nor closed here; it stays open until the destructor closes
    // it.
    if (answer == kNoAnswer) {
      held_.push_back(client);
      continue;
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
      // The client may hang up early (a body over its limit): no SIGPIPE.
      ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(client);
  }
}

}  // namespace corvane::shell::test
