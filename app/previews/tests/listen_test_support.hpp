#pragma once
// Pieces the listening-side tests share: content hashes of their own (the
// kept-peer map is process-wide), a node API server on a free port that the
// listening code is aimed at, and a record of the calls it received.
#include <fmt/format.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nodes/tests/test_server.hpp"
#include "previews/search.hpp"

namespace listen_test {

// A distinct valid content hash per n (n > 0).
inline std::string hash_of(unsigned n) { return fmt::format("0x{:064x}", n); }

// One call the fake node received: the command and its query pairs in order.
struct NodeCall {
  std::string cmd;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// An API server the listening code talks to for the test's lifetime.
class FakeNode {
 public:
  FakeNode() = default;
  ~FakeNode() {
    preview_node::set_api_base("");
    server_.stop();
  }
  httplib::Server& svr() { return server_.svr(); }
  // Answers /api/v0/{cmd} with the handler, recording each call.
  void on(const std::string& cmd, std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    svr().Post("/api/v0/" + cmd, [this, cmd, handler](const httplib::Request& req, httplib::Response& res) {
      record(cmd, req);
      handler(req, res);
    });
  }
  void start() { preview_node::set_api_base(server_.start()); }
  std::vector<NodeCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<NodeCall> calls_of(const std::string& cmd) {
    std::vector<NodeCall> out;
    for (auto& c : calls())
      if (c.cmd == cmd) out.push_back(c);
    return out;
  }

 private:
  void record(const std::string& cmd, const httplib::Request& req) {
    NodeCall c{cmd, {}};
    // The raw query, split in order, so the test sees exactly what was sent.
    const auto q = req.target.find('?');
    if (q != std::string::npos) {
      std::string rest = req.target.substr(q + 1);
      std::size_t from = 0;
      while (from <= rest.size()) {
        auto amp = rest.find('&', from);
        std::string pair = rest.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        auto eq = pair.find('=');
        c.pairs.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                             eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true));
        if (amp == std::string::npos) break;
        from = amp + 1;
      }
    }
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }

  node_test::TestServer server_;
  std::mutex mutex_;
  std::vector<NodeCall> calls_;
};

}  // namespace listen_test
