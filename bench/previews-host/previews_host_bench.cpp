// Preview hosting benchmarks (driven by run.sh):
//   previews_host_bench walk DIR             one has_audio_file of DIR (exit 0: found)
//   previews_host_bench walks DIR RUNS       has_audio_file RUNS times in one
//                                            process: ns a call
//   previews_host_bench reconcile DIR N RUNS reconcile runs over N recorded
//                                            folders, every one already offered
//                                            (nothing to change): ns a run
//   previews_host_bench add DIR N K          one run over N recorded folders that
//                                            offers K of them anew: ns the run
//   previews_host_bench adds DIR N PAIRS     among N recorded folders, all offered,
//                                            a reconcile that offers the one album
//                                            recorded since the last run, alternated
//                                            with one durable replace of a file of
//                                            the state file's size: PAIRS + 1 lines
//                                            "ours replace" in ns, after a first
//                                            run of the process (to stderr)
//   previews_host_bench offers DIR N PAIRS API JOURNAL
//                                            against the stand-in node at API:
//                                            a first reconcile offering N albums
//                                            and one withdrawing them, alternated
//                                            with the node calls alone (the same
//                                            block/put and routing/provide, then
//                                            pin/rm and block/rm, in a loop);
//                                            PAIRS + 1 lines "add_ours add_calls
//                                            withdraw_ours withdraw_calls" in ns
//   previews_host_bench record DIR N         preview_map_record of N folders one
//                                            after the other, then N durable
//                                            replaces of a file growing as the
//                                            state file did: "ours replaces", ns
//   previews_host_bench lookups DIR N RUNS   the hosting server's folder lookup
//                                            among N recorded folders against the
//                                            two stats it cannot do without:
//                                            RUNS lines "ours stats", ns a call
//   previews_host_bench streams DIR          paced streams at the host's default
//                                            cap, through the hosting server, the
//                                            whole process on one core
// The IPFS node is a scripted one on a loopback port of this process, except
// for `offers`, which calls the stand-in node program.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../app/previews/tests/previews_test_support.hpp"
#include "base/file.hpp"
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

int add_pairs(const fs::path& dir, std::size_t n, int pairs) {
  previews_test::FakeNode node;
  answer_node(node);
  auto host = std::make_shared<previews_test::RuntimeHost>();
  shell::AppHandle app(host);
  const fs::path state = dir / "preview-hosting.json";
  auto published = make_albums(dir, n, n, state);
  const std::size_t runs = static_cast<std::size_t>(pairs) + 1;
  for (std::size_t i = 0; i < runs; ++i) published.push_back(hash_n(n + i));
  // The process's first run (the host starts, every folder is looked at once).
  auto t0 = Clock::now();
  auto first = preview_offers::reconcile(app, state, published, preview_offers::Reachability::Reachable);
  if (!first || first->added != 0 || !first->errors.empty()) return 1;
  std::fprintf(stderr, "first run over %zu offered folders: %.1f ms\n", n, static_cast<double>(ns_since(t0)) / 1e6);
  const fs::path ref = dir / "reference.json";
  for (std::size_t i = 0; i < runs; ++i) {
    // One more album recorded, not offered yet (untimed).
    const fs::path album = dir / fmt::format("new{:05}", i);
    qm_test::write_text(album / "01.mp3", "x");
    auto recorded = preview_map::update_state(state, [&](preview_map::HostingState& s) {
      s.dirs[hash_n(n + i)] = album.string();
    });
    if (!recorded) return 1;
    t0 = Clock::now();
    auto r = preview_offers::reconcile(app, state, published, preview_offers::Reachability::Reachable);
    const long long ours = ns_since(t0);
    if (!r || r->added != 1 || r->withdrawn != 0 || !r->errors.empty()) {
      std::fprintf(stderr, "unexpected run: %s\n", r ? shell::Json(r->errors).dump().c_str() : r.error().c_str());
      return 1;
    }
    const std::string bytes(fs::file_size(state), 'x');
    t0 = Clock::now();
    if (!base::file::replace_unique(ref, bytes, base::file::WriteMode{0666, false})) return 1;
    fmt::print("{} {}\n", ours, ns_since(t0));
    std::fflush(stdout);
  }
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


// The stand-in's journal, read on from where the last look stopped: how many
// routing/provide calls it has taken so far.
class ProvideCount {
 public:
  explicit ProvideCount(fs::path journal) : path_(std::move(journal)) {}
  std::size_t now() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written: read it whole next time
      offset_ += line.size() + 1;
      if (line.find("\"path\": \"/api/v0/routing/provide\"") != std::string::npos) ++count_;
    }
    return count_;
  }
  // Announcements run in the background of either side: the next timed run
  // starts once the node has taken all of them.
  bool wait_for(std::size_t total) {
    const auto end = Clock::now() + std::chrono::minutes(10);
    while (now() < total) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  fs::path path_;
  std::uintmax_t offset_ = 0;
  std::size_t count_ = 0;
};

int offers_pairs(const fs::path& dir, std::size_t n, int pairs, const std::string& api, const fs::path& journal) {
  preview_node::set_api_base(api);
  auto host = std::make_shared<previews_test::RuntimeHost>();
  shell::AppHandle app(host);
  const fs::path state = dir / "preview-hosting.json";
  const auto published = make_albums(dir, n, 0, state);
  ProvideCount provides(journal);
  std::size_t provided = 0;
  using preview_offers::Reachability;
  for (int i = 0; i <= pairs; ++i) {
    auto t0 = Clock::now();
    auto added = preview_offers::reconcile(app, state, published, Reachability::Reachable);
    const long long add_ours = ns_since(t0);
    if (!added || added->added != n || !added->errors.empty()) {
      std::fprintf(stderr, "unexpected run: %s\n",
                   added ? shell::Json(added->errors).dump().c_str() : added.error().c_str());
      return 1;
    }
    if (!provides.wait_for(provided += n)) return 1;
    t0 = Clock::now();
    auto withdrawn = preview_offers::reconcile(app, state, published, Reachability::NotReachable);
    const long long withdraw_ours = ns_since(t0);
    if (!withdrawn || withdrawn->withdrawn != n || !withdrawn->errors.empty()) {
      std::fprintf(stderr, "unexpected withdrawal\n");
      return 1;
    }

    t0 = Clock::now();
    for (const auto& hash : published) {
      auto cid = preview_offers::put_offer(hash);
      if (!cid) {
        std::fprintf(stderr, "%s\n", cid.error().c_str());
        return 1;
      }
      preview_offers::spawn_provide(app, *cid);
    }
    const long long add_calls = ns_since(t0);
    if (!provides.wait_for(provided += n)) return 1;
    t0 = Clock::now();
    for (const auto& hash : published) {
      if (auto done = preview_offers::withdraw_offer(hash); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
      }
    }
    const long long withdraw_calls = ns_since(t0);
    fmt::print("{} {} {} {}\n", add_ours, add_calls, withdraw_ours, withdraw_calls);
    std::fflush(stdout);
  }
  return 0;
}

int record_run(const fs::path& dir, std::size_t n) {
  qm_test::EnvGuard home("HOME", dir.string());
  qm_test::EnvGuard data("XDG_DATA_HOME", (dir / "data").string());
  auto paths = std::make_shared<qm_test::PathsOnlyHost>();
  shell::AppHandle app(paths);
  const auto state = preview_map::state_path(app);
  if (!state) return 2;
  std::error_code ec;
  fs::remove(*state, ec);
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < n; ++i) {
    folders.push_back((dir / "albums" / fmt::format("album{:05}", i)).string());
    fs::create_directories(folders.back());
  }
  // The folders just made must not be flushed by the first timed sync.
  ::sync();
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = preview_map::preview_map_record(app, hash_n(i), folders[i], std::nullopt); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  const long long took = ns_since(t0);
  if (preview_map::read_state(*state).dirs.size() != n) return 1;
  // The floor of a durable change per record: the same number of durable
  // replaces of a file growing to the same size, and nothing else.
  const std::string final_bytes = qm_test::slurp(*state);
  const fs::path ref = state->parent_path() / "reference.json";
  ::sync();
  const auto t1 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view bytes(final_bytes.data(), final_bytes.size() * (i + 1) / n);
    if (!base::file::replace_unique(ref, bytes, base::file::WriteMode{0666, false})) return 1;
  }
  fmt::print("{} {}\n", took, ns_since(t1));
  return 0;
}

int lookup_runs(const fs::path& dir, std::size_t n, int runs) {
  const fs::path state = dir / "preview-hosting.json";
  make_albums(dir, n, n, state);
  const std::string hash = hash_n(n / 2);
  const std::string folder = (dir / fmt::format("album{:05}", n / 2)).string();
  // Its stamp must be old enough to stand for the file (see OfferedFolders).
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  preview_map::OfferedFolders folders(state);
  constexpr int kCalls = 1000;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    for (int k = 0; k < kCalls; ++k)
      if (!folders.folder(hash)) return 1;
    const long long ours = ns_since(t0) / kCalls;
    t0 = Clock::now();
    for (int k = 0; k < kCalls; ++k) {
      struct stat a {}, b {};
      if (::stat(state.c_str(), &a) != 0 || ::stat(folder.c_str(), &b) != 0) return 1;
    }
    const long long stats = ns_since(t0) / kCalls;
    fmt::print("{} {}\n", std::max(ours, 1LL), std::max(stats, 1LL));
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A reconcile with hosting on also starts the uplink test, which would
  // reach for the network's web site: only loopback here.
  preview_host::set_uplink_check(nullptr);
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
  if (mode == "adds" && argc == 5) return add_pairs(argv[2], std::stoul(argv[3]), std::stoi(argv[4]));
  if (mode == "streams" && argc == 3) return streams_run(argv[2]);
  if (mode == "offers" && argc == 7)
    return offers_pairs(argv[2], std::stoul(argv[3]), std::stoi(argv[4]), argv[5], argv[6]);
  if (mode == "record" && argc == 4) return record_run(argv[2], std::stoul(argv[3]));
  if (mode == "lookups" && argc == 5) return lookup_runs(argv[2], std::stoul(argv[3]), std::stoi(argv[4]));
  std::fprintf(
      stderr,
      "usage: previews_host_bench walk DIR | walks DIR RUNS | reconcile DIR N RUNS | add DIR N K | adds DIR N PAIRS |\n"
      "       streams DIR | offers DIR N PAIRS API JOURNAL | record DIR N | lookups DIR N RUNS\n");
  return 2;
}
