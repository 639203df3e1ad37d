#pragma once
#include <sys/time.h>
// A scripted HTTP server on 127.0.0.1 for answers a real gateway would not
// give: each connection gets the next scripted bytes, then is closed. The
// request heads it read are kept for the test to inspect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_support.hpp"

namespace qm_test {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    const auto listener = listen_loopback(8);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The heads of the requests served so far, as received.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  // A whole answer; `length` overrides Content-Length (to cut a body short).
  static std::string answer(const std::string& status_line, const std::string& body,
                            const std::string& extra_headers = "", std::optional<std::size_t> length = {}) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(length.value_or(body.size())) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

  // The value of a request header in a head (names compared case-insensitively), or nothing.
  static std::optional<std::string> header(const std::string& head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t start = at + 2, end = head.find("\r\n", start);
      const std::string_view line = std::string_view(head).substr(start, end == std::string::npos ? end : end - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      at = end;
    }
    return std::nullopt;
  }

 private:
  void serve() {
    for (const auto& reply : replies_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      for (std::size_t at = 0; at < reply.size();) {
        const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // Closing with the request's body still unread would send a reset,
      // which can discard the reply before the client reads it: end our side,
      // then read what the client still sends until it closes (or a second).
      ::shutdown(c, SHUT_WR);
      timeval wait{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace qm_test
