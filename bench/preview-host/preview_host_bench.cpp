// Preview host benchmarks: album listing cold and warm, the bounded walk of a
// 20,000-entry tree, the encoding cost of one stream, and (with --paced) how
// many real paced streams one processor core keeps in real time.
//
// The folders come from run.sh: QM_BENCH_ALBUM (500 audio files),
// QM_BENCH_ALBUM_UNTAGGED (500 MP3s that declare no length),
// QM_BENCH_TREE (20,000 entries), QM_BENCH_STREAM (a folder with one long
// MP3).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "preview/codec.hpp"
#include "preview/files.hpp"
#include "preview/host.hpp"
#include "preview/protocol.hpp"
#include "preview/webm.hpp"

using namespace preview;
namespace fs = std::filesystem;

namespace {

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set; run bench/preview-host/run.sh\n", name);
    std::exit(2);
  }
  return v;
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ListAlbumCold(benchmark::State& state) {
  const fs::path album = env_path("QM_BENCH_ALBUM");
  std::size_t files = 0, probes = 0;
  for (auto _ : state) {
    files::DurationCache cache;
    files = files::list_audio(album, cache).size();
    probes += cache.probes();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["probes_per_listing"] = static_cast<double>(probes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListAlbumCold)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// MP3s without the encoder's info frame declare no length: each probe scans
// the whole file.
void BM_ListAlbumColdUntagged(benchmark::State& state) {
  const fs::path album = env_path("QM_BENCH_ALBUM_UNTAGGED");
  std::size_t files = 0;
  for (auto _ : state) {
    files::DurationCache cache;
    files = files::list_audio(album, cache).size();
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ListAlbumColdUntagged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListAlbumWarm(benchmark::State& state) {
  const fs::path album = env_path("QM_BENCH_ALBUM");
  files::DurationCache cache;
  (void)files::list_audio(album, cache);  // warms the cache
  const std::size_t before = cache.probes();
  std::size_t files = 0;
  for (auto _ : state) files = files::list_audio(album, cache).size();
  const std::size_t probed = cache.probes() - before;
  if (probed != 0) state.SkipWithError("a warm listing probed files");
  state.counters["files"] = static_cast<double>(files);
  state.counters["probes_per_listing"] = static_cast<double>(probed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListAlbumWarm)->Unit(benchmark::kMillisecond);

void BM_WalkTree20000(benchmark::State& state) {
  const fs::path tree = env_path("QM_BENCH_TREE");
  std::size_t found = 0;
  for (auto _ : state) found = files::walk(tree).size();
  state.counters["audio_found"] = static_cast<double>(found);
}
BENCHMARK(BM_WalkTree20000)->Unit(benchmark::kMillisecond);

void BM_ListTree20000Warm(benchmark::State& state) {
  const fs::path tree = env_path("QM_BENCH_TREE");
  files::DurationCache cache;
  (void)files::list_audio(tree, cache);  // warms the cache
  std::size_t files = 0;
  for (auto _ : state) files = files::list_audio(tree, cache).size();
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ListTree20000Warm)->Unit(benchmark::kMillisecond);

// Encoder plus WebM clusters, as one stream's encoder thread runs them: CPU
// seconds per second of audio, and so streams per core.
void BM_StreamEncodeCost(benchmark::State& state) {
  const fs::path dir = env_path("QM_BENCH_STREAM");
  const fs::path file = dir / "stream.mp3";
  double cpu = 0.0;
  std::uint64_t audio_ms = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    auto enc = codec::PreviewEncoder::create(file, 0);
    if (!enc) {
      state.SkipWithError("encoder");
      return;
    }
    std::vector<webm::Bytes> packets;
    std::uint64_t t = 0;
    for (;;) {
      auto p = enc->next_packet();
      if (!p || !*p) break;
      packets.push_back(std::move(**p));
      if (packets.size() == host::kClusterPackets) {
        benchmark::DoNotOptimize(webm::cluster(t, packets));
        t += 1000;
        packets.clear();
      }
      audio_ms += 20;
    }
    if (!packets.empty()) benchmark::DoNotOptimize(webm::cluster(t, packets));
    cpu += thread_cpu_seconds() - t0;
  }
  const double audio_s = static_cast<double>(audio_ms) / 1000.0;
  state.counters["cpu_s_per_audio_s"] = cpu / audio_s;
  state.counters["streams_per_core"] = audio_s / cpu;
}
BENCHMARK(BM_StreamEncodeCost)->Unit(benchmark::kMillisecond)->Iterations(3);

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
int paced_run(std::size_t n) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  const fs::path dir = env_path("QM_BENCH_STREAM");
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
  std::printf("paced streams on one core: %zu streams of %.0f s at 46 kbit/s, first packet after at most %.2f s, "
              "latest packet %.2f s late, %zu refused or cut: %s\n",
              n, duration_s, slowest_start, worst, failed, kept_up ? "kept up" : "fell behind");
  return kept_up ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--paced") == 0) return paced_run(std::strtoull(argv[2], nullptr, 10));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
