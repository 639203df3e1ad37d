// Preview host benchmark pieces; run.sh times them, whole processes against
// outside tools where the same work has a counterpart:
//   preview_host_bench list DIR [RUNS]   cold listings of an album (a fresh
//                                        duration cache each); with RUNS, one
//                                        run's time (ns) a line
//   preview_host_bench warm DIR RUNS     one listing, then RUNS warm ones
//                                        likewise (none may probe a file)
//   preview_host_bench walk DIR          the bounded walk of a folder once
//   preview_host_bench paced DIR N       N real paced streams of the one file
//                                        in DIR on one processor core
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "preview/codec.hpp"
#include "preview/files.hpp"
#include "preview/host.hpp"
#include "preview/listen.hpp"
#include "preview/protocol.hpp"
#include "preview/webm.hpp"

using namespace preview;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

long long ns_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

int list_cold(const fs::path& album, int runs, bool print_times) {
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    files::DurationCache cache;
    const std::size_t listed = files::list_audio(album, cache).size();
    const long long took = ns_since(t0);
    if (listed == 0) {
      std::fprintf(stderr, "no audio files listed in %s\n", album.c_str());
      return 1;
    }
    if (print_times) fmt::print("{}\n", took);
  }
  return 0;
}

int list_warm(const fs::path& album, int runs) {
  files::DurationCache cache;
  (void)files::list_audio(album, cache);
  const std::size_t before = cache.probes();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    (void)files::list_audio(album, cache);
    fmt::print("{}\n", ns_since(t0));
  }
  if (cache.probes() != before) {
    std::fprintf(stderr, "a warm listing probed files\n");
    return 1;
  }
  return 0;
}

int walk(const fs::path& tree) {
  if (files::walk(tree).empty()) {
    std::fprintf(stderr, "no audio files found in %s\n", tree.c_str());
    return 1;
  }
  return 0;
}

// ---- paced streams on one core ---------------------------------------------

class OneAlbum final : public FolderSource {
 public:
  explicit OneAlbum(fs::path dir) : dir_(std::move(dir)) {}
  std::optional<fs::path> folder(const std::string&) override { return dir_; }

 private:
  fs::path dir_;
};

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1024);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Runs `n` streams of the stream file with the whole process on one core,
// their starts spread evenly over the first 5 s. Each client reads the WebM
// packets and notes how late each arrives against its real-time position
// counted from its first packet (a listener playing from there starves when
// one is late). The core sustains `n` when no packet of any stream is more
// than 0.5 s late.
// Prints one line; exit status 0 when all kept up.
int paced_run(const fs::path& dir, std::size_t n) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  files::DurationCache probe;
  const auto listed = files::list_audio(dir, probe);
  if (listed.empty()) {
    std::fprintf(stderr, "no stream file in %s\n", dir.c_str());
    return 2;
  }
  const double duration_s = static_cast<double>(listed[0].duration_ms) / 1000.0;

  auto host = Host::create(std::make_unique<OneAlbum>(dir), n);
  int port = 0;
  const int lfd = listen_loopback(port);
  std::thread([host, lfd] { host::serve(host, lfd); }).detach();

  const std::string hash = "0x" + std::string(63, '0') + "1";
  std::vector<double> late(n, 1e9);
  std::vector<double> startup(n, 0.0);
  std::vector<bool> complete(n, false);
  std::vector<std::thread> clients;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(5000 * i / n));
      const auto start = std::chrono::steady_clock::now();
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      const std::string req = fmt::format("peer{}\n", i) + Request{1, hash, 0, 0}.to_line();
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      io::FdReader raw(fd);
      io::BufReader reader(raw);
      auto answer = listen::read_answer(reader);
      if (answer && !answer->refusal) {
        if (auto webm = webm::WebmReader::open(reader)) {
          double worst = 0.0;
          std::uint64_t last_ms = 0;
          std::optional<std::chrono::steady_clock::time_point> first;
          for (;;) {
            auto p = webm->next_packet();
            if (!p || !*p) break;
            last_ms = (*p)->time_ms;
            const auto now = std::chrono::steady_clock::now();
            if (!first) {
              first = now;
              startup[i] = std::chrono::duration<double>(now - start).count();
            }
            const double at = std::chrono::duration<double>(now - *first).count();
            worst = std::max(worst, at - static_cast<double>(last_ms) / 1000.0);
          }
          late[i] = worst;
          complete[i] = static_cast<double>(last_ms) / 1000.0 + 1.0 >= duration_s;
        }
      }
      ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
  double worst = 0.0, slowest_start = 0.0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    worst = std::max(worst, late[i]);
    slowest_start = std::max(slowest_start, startup[i]);
    if (!complete[i]) ++failed;
  }
  const bool kept_up = worst <= 0.5 && failed == 0;
  std::printf(
      "paced streams on one core: %zu streams of %.0f s at 46 kbit/s, first packet after at most %.2f s, "
      "latest packet %.2f s late, %zu refused or cut: %s\n",
      n, duration_s, slowest_start, worst, failed, kept_up ? "kept up" : "fell behind");
  return kept_up ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  if (mode == "list" && argc >= 3) return list_cold(argv[2], runs, argc > 3);
  if (mode == "warm" && argc == 4) return list_warm(argv[2], runs);
  if (mode == "walk" && argc == 3) return walk(argv[2]);
  if (mode == "paced" && argc == 4) return paced_run(argv[2], std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: preview_host_bench list DIR [RUNS] | warm DIR RUNS | walk DIR | paced DIR N\n");
  return 2;
}
