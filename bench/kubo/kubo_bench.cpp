// kubo_bench status RUNS     status with the API down: one run's time (ns) a line
// kubo_bench status-up RUNS  starts a node, then status with the API up likewise
// kubo_bench start           one start to live, then the node is shut down: run.sh
//                            times this whole process against the node program's own
// The program's folders come from HOME / XDG_* (run.sh points them at a temporary folder).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/kubo/kubo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long long ns_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

// A bootstrap peer for the start to connect to (the stand-in node accepts any).
const std::vector<std::string> kPeers = {"/ip4/10.9.0.1/tcp/4001/p2p/QmBench1"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kubo_bench status RUNS | status-up RUNS | start\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::ostringstream events;
  auto host = std::make_shared<lib::HeadlessHost>(events);
  auto states = lib::create_states();
  lib::register_states(host->registry(), states);
  shell::AppHandle app(host);
  auto& kubo_state = *states.kubo;

  if (mode == "status") {
    for (int i = 0; i < runs; ++i) {
      auto s = Clock::now();
      auto st = kubo::status_inner(kubo_state);
      const long long took = ns_since(s);
      if (st.live) {
        std::cerr << "a node answers on 127.0.0.1:15001; stop it first\n";
        return 1;
      }
      fmt::print("{}\n", took);
    }
    return 0;
  }
  if (mode == "start" || mode == "status-up") {
    auto r = kubo::start_kubo_inner(app, kubo_state, *states.library, kPeers);
    if (!r || !r->live) {
      std::cerr << "start failed: " << (r ? r->message : r.error().text()) << "\n";
      kubo::shutdown_owned(kubo_state);
      return 1;
    }
    int rc = 0;
    for (int i = 0; mode == "status-up" && i < runs; ++i) {
      auto s = Clock::now();
      auto st = kubo::status_inner(kubo_state);
      const long long took = ns_since(s);
      if (!st.live) {
        std::cerr << "node went away\n";
        rc = 1;
        break;
      }
      fmt::print("{}\n", took);
    }
    kubo::api::request_api_shutdown();
    kubo::shutdown_owned(kubo_state);
    return rc;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
