// kubo_bench status RUNS         status latency, ms: best and median (API down unless a node runs)
// kubo_bench start RUNS          start to live (a fresh node each run), then status with the API up
// The program's folders come from HOME / XDG_* (run.sh points them at a temporary folder).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/headless_host.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/kubo/kubo.hpp"
#include "desktop/lib.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void print(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  fmt::print("{:.3f} {:.3f}\n", v.front(), v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kubo_bench status|start RUNS\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  std::ostringstream events;
  auto host = std::make_shared<lib::HeadlessHost>(events);
  auto states = lib::create_states();
  lib::register_states(host->registry(), states);
  shell::AppHandle app(host);
  auto& kubo_state = *states.kubo;

  if (mode == "status") {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      auto s = Clock::now();
      auto st = kubo::status_inner(kubo_state);
      t.push_back(ms_since(s));
      if (st.live) {
        std::cerr << "a node answers on 127.0.0.1:15001; stop it first\n";
        return 1;
      }
    }
    print(t);
    return 0;
  }
  if (mode == "start") {
    std::vector<double> start_times, status_times;
    for (int i = 0; i < runs; ++i) {
      // A different peer list each run: a fresh daemon every time.
      std::vector<std::string> peers = {fmt::format("/ip4/10.9.0.{}/tcp/4001/p2p/QmBench{}", i % 250 + 1, i)};
      auto s = Clock::now();
      auto r = kubo::start_kubo_inner(app, kubo_state, *states.library, peers);
      start_times.push_back(ms_since(s));
      if (!r || !r->live) {
        std::cerr << "start failed: " << (r ? r->message : r.error().text()) << "\n";
        kubo::shutdown_owned(kubo_state);
        return 1;
      }
    }
    for (int i = 0; i < runs * 5; ++i) {
      auto s = Clock::now();
      auto st = kubo::status_inner(kubo_state);
      status_times.push_back(ms_since(s));
      if (!st.live) {
        std::cerr << "node went away\n";
        break;
      }
    }
    kubo::api::request_api_shutdown();
    kubo::shutdown_owned(kubo_state);
    print(start_times);
    print(status_times);
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
