#pragma once
// Test pieces of the preview service: a scripted IPFS node API on a free
// loopback port that records every call, and an application host with a real
// runtime that keeps the events it was asked to send.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "previews/node_api.hpp"
#include "shell/runtime.hpp"
#include "testing/test_support.hpp"

namespace previews_test {

struct NodeCall {
  std::string command;  // "p2p/ls", "block/put", ...
  std::string query;    // the raw query text, as sent
  std::multimap<std::string, std::string> params;
  std::string data;  // the "data" part of a multipart body
};

struct NodeReply {
  int status = 200;
  std::string body;
};

// Answers /api/v0/<command> with the handler set for it (200 "{}" otherwise)
// and points the preview service's API base at itself for its lifetime.
class FakeNode {
 public:
  using Handler = std::function<NodeReply(const NodeCall&)>;

  FakeNode() {
    server_.Post(R"(/api/v0/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      NodeCall call;
      call.command = req.matches[1];
      const auto q = req.target.find('?');
      if (q != std::string::npos) call.query = req.target.substr(q + 1);
      for (const auto& [k, v] : req.params) call.params.emplace(k, v);
      if (req.has_file("data")) call.data = req.get_file_value("data").content;
      Handler h;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (auto it = handlers_.find(call.command); it != handlers_.end()) h = it->second;
      }
      NodeReply reply = h ? h(call) : NodeReply{200, "{}"};
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound and listening already: early connections wait in the backlog.
    preview_node::set_api_base(base());
  }
  ~FakeNode() {
    preview_node::set_api_base(std::string(preview_node::kDefaultApiBase));
    server_.stop();
    thread_.join();
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void on(const std::string& command, Handler h) {
    std::lock_guard lock(mutex_);
    handlers_[command] = std::move(h);
  }
  void answer(const std::string& command, int status, std::string body) {
    on(command, [status, body](const NodeCall&) { return NodeReply{status, body}; });
  }
  std::vector<NodeCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.command);
    return out;
  }
  std::vector<NodeCall> calls_of(const std::string& command) {
    std::vector<NodeCall> out;
    for (const auto& c : calls())
      if (c.command == command) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<NodeCall> calls_;
};

// A windowless host with a real runtime; events are kept in order.
class RuntimeHost : public qm_test::PathsOnlyHost {
 public:
  explicit RuntimeHost(shell::BlockingPool pool = {}) : runtime_(2, pool) {}
  // Jobs still running may emit: they end before the event list goes.
  ~RuntimeHost() override { runtime_.shutdown(); }
  shell::Runtime& runtime() override { return runtime_; }
  void emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, shell::Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  shell::Runtime runtime_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, shell::Json>> events_;
};

}  // namespace previews_test
