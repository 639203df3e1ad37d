#pragma once
// An HTTP server on 127.0.0.1 that reads each request body and throws it away,
// optionally no faster than a fixed rate (a slow uplink stand-in), then
// answers with a fixed status. It understands a Content-Length body, a
// chunked one and "Expect: 100-continue", and keeps counts for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_support.hpp"

namespace qm_test {

class DiscardServer {
 public:
  // `bytes_per_second` 0: as fast as the loopback goes.
  explicit DiscardServer(std::uint64_t bytes_per_second = 0, std::string status_line = "200 OK")
      : rate_(bytes_per_second), status_(std::move(status_line)) {
    // Throttled: a small receive window, so the sender's buffers fill soon
    // and its rate follows ours instead of the kernel's buffering.
    const auto listener = listen_loopback(16, rate_ != 0 ? 32 * 1024 : 0);
    fd_ = listener.fd;
    port_ = listener.port;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~DiscardServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mutex_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }
  DiscardServer(const DiscardServer&) = delete;
  DiscardServer& operator=(const DiscardServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/api/uplink-discard") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Requests whose head arrived, and body bytes discarded, so far.
  int requests() const { return requests_.load(); }
  std::uint64_t body_bytes() const { return body_bytes_.load(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // Called with each request head as it arrives (before the body is read).
  void on_head(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mutex_);
    on_head_ = std::move(fn);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  // Holds the reading back to the rate: sleeps while ahead of the schedule.
  void pace(std::chrono::steady_clock::time_point start, std::uint64_t read) const {
    if (rate_ == 0) return;
    const auto due = start + std::chrono::microseconds(read * 1'000'000 / rate_);
    std::this_thread::sleep_until(due);
  }

  void serve(int c) {
    std::string buf;
    char chunk[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buf.substr(0, head_end + 4);
    buf.erase(0, head_end + 4);
    ++requests_;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
      hook = on_head_;
    }
    if (hook) hook(head);
    const std::string h = lower(head);
    if (h.find("expect: 100-continue") != std::string::npos) {
      const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(c, cont.data(), cont.size(), MSG_NOSIGNAL) < 0) return;
    }
    const bool chunked = h.find("transfer-encoding: chunked") != std::string::npos;
    std::uint64_t length = 0;
    if (auto at = h.find("content-length:"); at != std::string::npos) length = std::stoull(h.substr(at + 15));

    // The body, a piece at a time: counted, never kept.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t got = 0;
    enum class St { Size, Data, DataEnd, Trailer, Done } st = chunked ? St::Size : St::Data;
    std::uint64_t left = chunked ? 0 : length;
    std::string line;
    auto consume = [&](std::string_view in) {
      std::size_t i = 0;
      while (i < in.size() && st != St::Done) {
        if (st == St::Data) {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size() - i));
          left -= take;
          i += take;
          body_bytes_ += take;
          if (left == 0) st = chunked ? St::DataEnd : St::Done;
          continue;
        }
        const char ch = in[i++];
        if (ch != '\n') {
          if (ch != '\r') line += ch;
          continue;
        }
        if (st == St::Size) {
          left = std::stoull(line.empty() ? "0" : line, nullptr, 16);
          st = left == 0 ? St::Trailer : St::Data;
        } else if (st == St::DataEnd) {
          st = St::Size;
        } else if (st == St::Trailer && line.empty()) {
          st = St::Done;
        }
        line.clear();
      }
    };
    if (!chunked && length == 0) st = St::Done;
    got += buf.size();
    consume(buf);
    while (st != St::Done) {
      pace(start, got);
      const std::size_t want = rate_ == 0 ? sizeof chunk : std::min<std::size_t>(sizeof chunk, rate_ / 100 + 1);
      const ssize_t n = ::recv(c, chunk, want, 0);
      if (n <= 0) return;
      got += static_cast<std::uint64_t>(n);
      consume(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    const std::string answer = "HTTP/1.1 " + status_ + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::uint64_t rate_;
  std::string status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::uint64_t> body_bytes_{0};
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<std::thread> conns_;
  std::function<void(const std::string&)> on_head_;
  std::thread accept_thread_;
};

}  // namespace qm_test
