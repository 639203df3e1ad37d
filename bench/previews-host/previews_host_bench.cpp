// Preview hosting benchmarks (driven by run.sh):
//   previews_host_bench walk DIR             one has_audio_file of DIR (exit 0: found)
//   previews_host_bench walks DIR RUNS       has_audio_file RUNS times in one
//                                            process: ns a call
//   previews_host_bench reconcile DIR N RUNS reconcile runs over N recorded
//                                            folders, every one already offered
//                                            (nothing to change): ns a run
//   previews_host_bench add DIR N K          one run over N recorded folders that
//                                            offers K of them anew: ns the run
//   previews_host_bench streams DIR          paced streams at the host's default
//                                            cap, through the hosting server, the
//                                            whole process on one core
// The IPFS node is a scripted one on a loopback port of this process.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../app/previews/tests/previews_test_support.hpp"
#include "preview/files.hpp"
#include "preview/listen.hpp"
#include "preview/protocol.hpp"
#include "previews/cells.hpp"
#include "previews/host_server.hpp"
#include "previews/offers.hpp"
#include "previews/preview_map.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long long ns_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

std::string hash_n(std::size_t i) { return fmt::format("0x{:064x}", i + 1); }

// N album folders of one small track each, recorded; `offered` of them offered.
std::vector<std::string> make_albums(const fs::path& dir, std::size_t n, std::size_t offered, const fs::path& state) {
  preview_map::HostingState s;
  s.hosting = true;
  std::vector<std::string> published;
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path album = dir / fmt::format("album{:05}", i);
    if (!fs::exists(album / "01.mp3")) qm_test::write_text(album / "01.mp3", "x");
    const std::string h = hash_n(i);
    s.dirs[h] = album.string();
    if (i < offered) s.offers.insert(h);
    published.push_back(h);
  }
  if (!preview_map::write_state(state, s)) std::fprintf(stderr, "state not written\n");
  return published;
}

void answer_node(previews_test::FakeNode& node) {
  node.answer("p2p/ls", 200, R"({"Listeners":[]})");
  node.on("block/put", [](const previews_test::NodeCall& c) {
    const std::string h = c.data.substr(c.data.find('\n') + 1);
    return previews_test::NodeReply{200, R"({"Key":")" + preview_offers::offer_cid(h) + "\"}"};
  });
}

int reconcile_runs(const fs::path& dir, std::size_t n, int runs) {
  previews_test::FakeNode node;
  answer_node(node);
  auto host = std::make_shared<previews_test::RuntimeHost>();
  shell::AppHandle app(host);
  const fs::path state = dir / "preview-hosting.json";
  const auto published = make_albums(dir, n, n, state);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = preview_offers::reconcile(app, state, published, preview_offers::Reachability::Reachable);
    const long long took = ns_since(t0);
    if (!r || r->offers != n || r->added != 0 || !r->errors.empty()) {
      std::fprintf(stderr, "unexpected run: %s\n", r ? shell::Json(r->errors).dump().c_str() : r.error().c_str());
      return 1;
    }
    fmt::print("{}\n", took);
  }
  return 0;
}

int add_run(const fs::path& dir, std::size_t n, std::size_t k) {
  previews_test::FakeNode node;
  answer_node(node);
  auto host = std::make_shared<previews_test::RuntimeHost>();
  shell::AppHandle app(host);
  const fs::path state = dir / "preview-hosting.json";
  const auto published = make_albums(dir, n, n - k, state);
  const auto t0 = Clock::now();
  auto r = preview_offers::reconcile(app, state, published, preview_offers::Reachability::Reachable);
  const long long took = ns_since(t0);
  if (!r || r->added != k) {
    std::fprintf(stderr, "unexpected run\n");
    return 1;
  }
  fmt::print("{}\n", took);
  return 0;
}

// As the preview library's paced benchmark, but the host is the one the
// hosting server starts (its folder lookup reads the state file on every
// request) and the number of streams is its cap once the encoding cost is
// measured. Prints one line; exit status 0 when every stream kept up.
int streams_run(const fs::path& dir) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  previews_test::FakeNode node;
  answer_node(node);
  auto app_host = std::make_shared<previews_test::RuntimeHost>();
  shell::AppHandle app(app_host);
  const fs::path state = dir / "preview-hosting.json";
  const std::string hash = hash_n(0);
  {
    preview_map::HostingState s;
    s.hosting = true;
    s.dirs[hash] = (dir / "stream").string();
    s.offers = {hash};
    if (!preview_map::write_state(state, s)) return 2;
  }
  preview::files::DurationCache probe;
  const auto listed = preview::files::list_audio(dir / "stream", probe);
  if (listed.empty()) return 2;
  const double duration_s = static_cast<double>(listed[0].duration_ms) / 1000.0;

  auto port = preview_host::ensure_server(app, state);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 2;
  }
  while (!preview_host::CPU.get()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t n = preview_host::preview_host_status()->cap;
  const auto* cpu = preview_host::CPU.get();

  std::vector<double> late(n, 1e9);
  std::vector<bool> complete(n, false);
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(5000 * i / std::max<std::size_t>(n, 1)));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(*port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      const std::string req = fmt::format("peer{}\n", i) + preview::listen::request_line(hash, 0, 0) + "\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      preview::io::FdReader source(fd);
      preview::io::BufReader reader(source);
      auto answer = preview::listen::read_answer(reader);
      if (!answer || answer->refusal) {
        ::close(fd);
        return;
      }
      std::optional<Clock::time_point> first;
      double worst = 0, played_s = 0;
      auto outcome = preview::listen::decode_stream(
          reader, listed[0].duration_ms, [&](std::span<const float> samples, std::size_t channels) {
            const auto now = Clock::now();
            if (!first) first = now;
            const double due = played_s, at = std::chrono::duration<double>(now - *first).count();
            worst = std::max(worst, at - due);
            played_s += static_cast<double>(samples.size() / channels) / 48000.0;
            return false;
          });
      ::close(fd);
      late[i] = worst;
      complete[i] = outcome.kind == preview::listen::Outcome::Kind::Ended && played_s + 0.5 >= duration_s;
    });
  }
  for (auto& c : clients) c.join();
  const double worst = n ? *std::max_element(late.begin(), late.end()) : 0.0;
  const bool all = std::all_of(complete.begin(), complete.end(), [](bool b) { return b; });
  const bool kept_up = all && worst <= 0.5;
  fmt::print(
      "hosted streams at the default cap {} on one core (cost {:.4f} s per audio s): {}, worst lateness {:.3f} s\n", n,
      cpu->cost, kept_up ? "all kept up" : "fell behind", worst);
  return kept_up ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "walk" && argc == 3) return preview_offers::has_audio_file(argv[2]) ? 0 : 1;
  if (mode == "walks" && argc == 4) {
    for (int i = 0, runs = std::stoi(argv[3]); i < runs; ++i) {
      const auto t0 = Clock::now();
      const bool found = preview_offers::has_audio_file(argv[2]);
      fmt::print("{}\n", ns_since(t0));
      if (found) return 1;
    }
    return 0;
  }
  if (mode == "reconcile" && argc == 5) return reconcile_runs(argv[2], std::stoul(argv[3]), std::stoi(argv[4]));
  if (mode == "add" && argc == 5) return add_run(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (mode == "streams" && argc == 3) return streams_run(argv[2]);
  std::fprintf(
      stderr,
      "usage: previews_host_bench walk DIR | walks DIR RUNS | reconcile DIR N RUNS | add DIR N K | streams DIR\n");
  return 2;
}
