#pragma once
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace node_test {

// An HTTP server on a free loopback port, served on a thread of its own.
class TestServer {
 public:
  TestServer() = default;
  ~TestServer() { stop(); }
  httplib::Server& svr() { return svr_; }
  std::string start() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  void stop() {
    if (thread_.joinable()) {
      svr_.stop();
      thread_.join();
    }
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace node_test
