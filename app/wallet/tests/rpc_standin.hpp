/*
 * Gives tests two kinds of endpoint: one that answers as a script decides and one that refuses
 * connections. RpcStandin serves on its own thread; the handler records the request, picks a Reply
 * under the mutex, waits out any delay and then answers. Tests read the records or swap the script
 * from their own thread through the same mutex.
 */
#pragma once
// A loopback JSON-RPC endpoint for the wallet's tests: cpp-httplib on a free
// port of 127.0.0.1, answers chosen per request by a script, every request
// recorded. A hanging answer ends early when the stand-in stops.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace wallet_test {

struct Reply {
  int status = 200;
  std::string body;
  // Waited out before the answer is sent; zero sends it at once.
  std::chrono::milliseconds delay{0};
};

inline Reply result(const nlohmann::json& r) {
  return {200, nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", r}}.dump()};
}
inline Reply rpc_error(long long code, const std::string& message) {
  return {200, nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}}.dump()};
}
// The body is valid JSON, so what a client reports comes from the status and not from a parse
// failure.
inline Reply status(int code) { return {code, "{}"}; }
inline Reply raw_body(std::string body) { return {200, std::move(body)}; }
// The default 20 s outlasts the wallet's normal 8 s time-out but not the 24 s allowed for
// eth_getLogs.
inline Reply hang(std::chrono::milliseconds d = std::chrono::seconds(20)) { return {200, "{}", d}; }

class RpcStandin {
 public:
  using Script = std::function<Reply(const nlohmann::json& request)>;

  explicit RpcStandin(Script script = {}) : script_(std::move(script)) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      // Parsing without exceptions: a malformed body is recorded as a discarded value, and its raw
      // text stays in bodies_.
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(body);
        bodies_.push_back(req.body);
        content_types_.push_back(req.get_header_value("Content-Type"));
        // The script runs with mutex_ held, so it must not call set_script, clear or the record
        // getters, which lock the same mutex.
        reply = script_ ? script_(body) : result(nullptr);
      }
      if (reply.delay.count() > 0) {
        // The wait releases the mutex, so other requests and the getters go on during a hanging
        // answer.
        std::unique_lock lock(mutex_);
        stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    // Binding happens before the thread starts, so url() has its port once the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a listen loop that is already running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RpcStandin() {
    {
      // Set under the mutex, so a handler about to wait cannot miss the wake-up. Hanging handlers
      // are released first; otherwise ending the server could wait out their delay.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  RpcStandin(const RpcStandin&) = delete;
  RpcStandin& operator=(const RpcStandin&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void set_script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  std::vector<nlohmann::json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> methods() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Needs recorded bodies that are JSON objects; "?" stands for one without a method.
    for (const auto& r : requests_) out.push_back(r.value("method", "?"));
    return out;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> content_types() const {
    std::lock_guard lock(mutex_);
    return content_types_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    bodies_.clear();
    content_types_.clear();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards stopping_, script_ and the three record lists.
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
};

// A loopback port that refuses connections: bound but never listening, and
// held for the object's life so no other server can take it meanwhile.
class DeadEndpoint {
 public:
  DeadEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address has port 0, which lets the system choose a free port; getsockname then
    // reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(a.sin_port);
  }
  ~DeadEndpoint() { ::close(fd_); }
  DeadEndpoint(const DeadEndpoint&) = delete;
  DeadEndpoint& operator=(const DeadEndpoint&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace wallet_test
