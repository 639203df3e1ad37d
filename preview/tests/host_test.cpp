#include "preview/host.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <stop_token>
#include <thread>

#include "host_fixtures.hpp"
#include "preview/listen.hpp"
#include "preview/webm.hpp"

using namespace preview;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kAlbum = "0x" + std::string(63, '0') + "1";
const std::string kEmptyAlbum = "0x" + std::string(63, '0') + "2";
const std::string kUnknown = "0x" + std::string(63, '0') + "3";

class MapFolders final : public FolderSource {
 public:
  explicit MapFolders(std::map<std::string, fs::path> m) : map_(std::move(m)) {}
  std::optional<fs::path> folder(const std::string& hash) override {
    auto it = map_.find(hash);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, fs::path> map_;
};

// Waits (bounded) for a condition that another thread makes true.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// The album used by the TCP tests: made once per test binary run.
struct Album {
  fixtures::TempDir dir;
  fs::path flac;  // 3 s, 440 Hz, stereo, 44.1 kHz
  fs::path mp3;   // 2 s, 1 kHz, mono, 22.05 kHz
  fixtures::TempDir empty;
  Album() {
    flac = dir / "1 tone.flac";
    mp3 = dir / "2 tone.mp3";
    fixtures::make_tone(flac, 3.0, 44100, 2, 440.0);
    fixtures::make_tone(mp3, 2.0, 22050, 1, 1000.0);
    fixtures::write_file(empty / "cover.jpg", "jpeg");
  }
};

const Album& album() {
  static Album a;
  return a;
}

// A host serving on its own loopback port. The accept loop runs on a thread
// that is stopped and joined when the value goes, then the socket is closed.
struct Served {
  std::shared_ptr<Host> host;
  int port = 0;
  int listen_fd = -1;
  std::jthread accept;

  explicit Served(std::shared_ptr<Host> h) : host(std::move(h)) {
    listen_fd = fixtures::listen_loopback(port);
    accept = std::jthread([host = host, lfd = listen_fd](std::stop_token stop) { host::serve(host, lfd, stop); });
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    accept.request_stop();
    if (accept.joinable()) accept.join();
    ::close(listen_fd);
  }
};

std::unique_ptr<Served> serve_host(std::unique_ptr<FolderSource> folders, std::size_t cap,
                                   Host::Timeouts timeouts = {}) {
  auto host = Host::create(std::move(folders), cap);
  host->set_timeouts(timeouts);
  return std::make_unique<Served>(std::move(host));
}

std::unique_ptr<Served> serve(std::size_t cap, Host::Timeouts timeouts = {}) {
  std::map<std::string, fs::path> m{{kAlbum, album().dir.path()}, {kEmptyAlbum, album().empty.path()}};
  return serve_host(std::make_unique<MapFolders>(std::move(m)), cap, timeouts);
}

// One listener connection, written as the IPFS node and the listener would.
struct Client {
  int fd;
  io::FdReader raw;
  io::BufReader reader;
  explicit Client(int port) : fd(fixtures::connect_loopback(port)), raw(fd, 20000ms), reader(raw) {}
  ~Client() { ::close(fd); }
  std::expected<Answer, io::Error> ask(const std::string& peer, const std::string& hash, std::uint32_t file,
                                       std::uint64_t start_ms) {
    fixtures::send_all(fd, peer + "\n" + listen::request_line(hash, file, start_ms));
    return listen::read_answer(reader);
  }
};

std::vector<std::string> names(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& f : a.files) out.push_back(f.name);
  return out;
}

// Counts sign changes of channel 0.
struct Collected {
  std::vector<float> left;
  std::size_t channels = 0;
};

listen::Sink collect(Collected& c) {
  return [&c](std::span<const float> samples, std::size_t channels) {
    c.channels = channels;
    for (std::size_t i = 0; i < samples.size(); i += channels) c.left.push_back(samples[i]);
    return false;
  };
}

double frequency(const std::vector<float>& s, std::size_t skip) {
  std::size_t crossings = 0;
  for (std::size_t i = skip + 1; i + skip < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  const double seconds = static_cast<double>(s.size() - 2 * skip) / 48000.0;
  return static_cast<double>(crossings) / 2.0 / seconds;
}

}  // namespace

// ---- slots -------------------------------------------------------------------

TEST(HostSlots, OnePerPeerAndCapped) {
  auto host = Host::create(std::make_unique<MapFolders>(std::map<std::string, fs::path>{}), 2);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  host->set_observer([&](std::size_t a, std::size_t c) { seen.emplace_back(a, c); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));  // told at once

  auto a = Host::take_slot(host, "peerA");
  ASSERT_TRUE(a);
  EXPECT_FALSE(Host::take_slot(host, "peerA"));  // one stream per peer, slots free or not
  auto b = Host::take_slot(host, "peerB");
  ASSERT_TRUE(b);
  EXPECT_FALSE(Host::take_slot(host, "peerC"));  // cap reached
  EXPECT_EQ(host->active(), 2u);

  // A lower cap ends nothing; new slots wait until active falls below it.
  host->set_cap(1);
  EXPECT_EQ(host->active(), 2u);
  b.reset();
  EXPECT_FALSE(Host::take_slot(host, "peerC"));
  a.reset();
  auto c = Host::take_slot(host, "peerA");
  EXPECT_TRUE(c);

  const std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 2}, {1, 2}, {2, 2}, {2, 1},
                                                                     {1, 1}, {0, 1}, {1, 1}};
  EXPECT_EQ(seen, expected);
}

TEST(HostSlots, CapZeroRefusesEveryone) {
  auto host = Host::create(std::make_unique<MapFolders>(std::map<std::string, fs::path>{}), 0);
  EXPECT_FALSE(Host::take_slot(host, "peerA"));
  EXPECT_EQ(host->active(), 0u);
}

TEST(HostSlots, ConcurrentTakersNeverOvershoot) {
  auto host = Host::create(std::make_unique<MapFolders>(std::map<std::string, fs::path>{}), 5);
  std::size_t max_seen = 0;
  host->set_observer([&](std::size_t a, std::size_t) { max_seen = std::max(max_seen, a); });
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  std::mutex keep_mutex;
  std::vector<Slot> kept;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Each thread tries as itself and as a peer shared with everyone.
      for (const std::string& peer : {"p" + std::to_string(t), std::string("shared")}) {
        if (auto s = Host::take_slot(host, peer)) {
          ++granted;
          std::lock_guard lock(keep_mutex);
          kept.push_back(std::move(*s));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 5);
  EXPECT_EQ(host->active(), 5u);
  EXPECT_LE(max_seen, 5u);
  std::size_t shared = 0;
  for (const auto& s : kept) shared += s.peer() == "shared";
  EXPECT_LE(shared, 1u);
  kept.clear();
  EXPECT_EQ(host->active(), 0u);
}

// ---- bounded lines -------------------------------------------------------------

TEST(ReadLineBounded, Table) {
  struct Case {
    std::string sent;
    bool close_after;
    std::size_t limit;
    std::expected<std::string, std::string> result;
  };
  const Case cases[] = {
      {"abc\n", false, 128, "abc"},
      {"abc\r\n", false, 128, "abc"},
      {"abc\r\r\n", false, 128, "abc\r"},
      {"\r\n", false, 128, ""},
      {"\n", false, 128, ""},
      {std::string(1023, 'x') + "\n", false, 1024, std::string(1023, 'x')},
      {std::string(1024, 'x') + "\n", false, 1024, std::unexpected(std::string("line too long or stream closed"))},
      {"abc", true, 128, std::unexpected(std::string("line too long or stream closed"))},
      {"", true, 128, std::unexpected(std::string("line too long or stream closed"))},
      {"abc", false, 128, std::unexpected(std::string("read timed out"))},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fixtures::send_all(sv[1], c.sent);
    if (c.close_after) ::shutdown(sv[1], SHUT_WR);
    host::DeadlineReader source(sv[0]);
    io::BufReader reader(source, 8192);
    EXPECT_EQ(host::read_line_bounded(reader, source, c.limit, 200ms), c.result) << c.sent.substr(0, 20);
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

// A peer that trickles bytes cannot stretch the time-out: it covers the line.
TEST(ReadLineBounded, DeadlineCoversTheWholeLine) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      fixtures::send_all(sv[1], "x");
      std::this_thread::sleep_for(20ms);
    }
  });
  host::DeadlineReader source(sv[0]);
  io::BufReader reader(source, 8192);
  auto r = host::read_line_bounded(reader, source, 1024, 300ms);
  stop = true;
  trickle.join();
  EXPECT_EQ(r, std::unexpected(std::string("read timed out")));
  ::close(sv[0]);
  ::close(sv[1]);
}

// ---- over TCP ------------------------------------------------------------------

TEST(HostTcp, RefusalTable) {
  auto s = serve(4);
  const std::vector<std::string> list = {"1 tone.flac", "2 tone.mp3"};
  struct Case {
    const char* what;
    std::string hash;
    std::uint32_t file;
    std::uint64_t start_ms;
    Refusal refusal;
    bool with_list;
  };
  const Case cases[] = {
      {"album not offered", kUnknown, 0, 0, Refusal::Unavailable, false},
      {"no audio in the album", kEmptyAlbum, 0, 0, Refusal::Unavailable, false},
      {"file index past the list", kAlbum, 2, 0, Refusal::BadRequest, true},
      {"start at the duration", kAlbum, 0, 3000, Refusal::BadRequest, true},
      {"start far past the end", kAlbum, 1, 18446744073709551615ull, Refusal::BadRequest, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A peer of its own per case: the slot of a refused request is released
    // only after the listener has seen the end of the answer.
    Client client(s->port);
    auto a = client.ask("peer" + std::to_string(++n), c.hash, c.file, c.start_ms);
    ASSERT_TRUE(a) << c.what << ": " << a.error().message;
    EXPECT_EQ(a->refusal, c.refusal) << c.what;
    EXPECT_EQ(names(*a), c.with_list ? list : std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(a->file) << c.what;
    // Nothing follows a refusal.
    EXPECT_EQ(fixtures::read_all(client.fd), "") << c.what;
  }
  EXPECT_TRUE(eventually([&] { return s->host->active() == 0; }));
}

TEST(HostTcp, BadRequestLines) {
  auto s = serve(4, Host::Timeouts{5000ms, 300ms, 30000ms});
  const std::string good = listen::request_line(kUnknown, 0, 0);
  const std::string body = good.substr(0, good.size() - 1);
  struct Case {
    const char* what;
    std::string after_peer_line;
    bool half_close;
    Refusal refusal;
  };
  const Case cases[] = {
      {"not JSON", "hello\n", false, Refusal::BadRequest},
      {"version 2", "{\"v\":2,\"hash\":\"" + kUnknown + "\",\"file\":0,\"start_ms\":0}\n", false, Refusal::BadRequest},
      {"bad hash", "{\"v\":1,\"hash\":\"0x12\",\"file\":0,\"start_ms\":0}\n", false, Refusal::BadRequest},
      {"1,023 bytes and the line end", body + std::string(1023 - body.size(), ' ') + "\n", false, Refusal::Unavailable},
      {"1,024 bytes and the line end", body + std::string(1024 - body.size(), ' ') + "\n", false, Refusal::BadRequest},
      {"\\r\\n line end", body + "\r\n", false, Refusal::Unavailable},
      {"closed before the line end", body, true, Refusal::BadRequest},
      {"never sent", "", false, Refusal::BadRequest},
  };
  for (const auto& c : cases) {
    Client client(s->port);
    fixtures::send_all(client.fd, "peer1\n" + c.after_peer_line);
    if (c.half_close) ::shutdown(client.fd, SHUT_WR);
    auto a = listen::read_answer(client.reader);
    ASSERT_TRUE(a) << c.what << ": " << a.error().message;
    EXPECT_EQ(a->refusal, c.refusal) << c.what;
    EXPECT_TRUE(a->files.empty()) << c.what;
  }
}

// Records what the host logs, from any thread. Shared with the logger: the
// host's connection threads may outlive the test.
struct LogRecord {
  std::mutex mutex;
  std::vector<std::string> lines;
  static std::shared_ptr<LogRecord> install(Host& host) {
    auto record = std::make_shared<LogRecord>();
    host.set_logger([record](LogLevel level, std::string_view target, std::string_view message) {
      std::lock_guard lock(record->mutex);
      record->lines.push_back(fmt::format("{} {} {}", level == LogLevel::Debug ? "debug" : "other", target, message));
    });
    return record;
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Without a valid peer line the connection ends with no answer at all; the
// reason is logged at debug level.
TEST(HostTcp, BadPeerLinesGetNoAnswer) {
  auto s = serve(4, Host::Timeouts{300ms, 300ms, 30000ms});
  auto log = LogRecord::install(*s->host);
  const std::string request = listen::request_line(kAlbum, 0, 0);
  struct Case {
    std::string sent;
    std::string reason;
  };
  const Case cases[] = {
      {"\r\n" + request, "no peer id from p2p listen"},
      {"peer-1\n" + request, "no peer id from p2p listen"},
      {std::string(101, 'a') + "\n" + request, "no peer id from p2p listen"},
      {std::string(200, 'a') + "\n" + request, "line too long or stream closed"},  // over 128 bytes
      {"", "read timed out"},                                                      // never sent
  };
  for (const auto& c : cases) {
    Client client(s->port);
    fixtures::send_all(client.fd, c.sent);
    EXPECT_EQ(fixtures::read_all(client.fd), "") << c.sent.substr(0, 30);
    const std::string line = "debug quillmarsh_preview::host preview stream ended: " + c.reason;
    EXPECT_TRUE(eventually([&] { return log->has(line); })) << line;
  }
  EXPECT_EQ(s->host->active(), 0u);
}

TEST(HostTcp, CapZeroIsBusy) {
  auto s = serve(0);
  Client client(s->port);
  auto a = client.ask("peer1", kAlbum, 0, 0);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->to_line(), "{\"v\":1,\"refusal\":\"busy\"}\n");
}

// The whole road: the host encodes a real file, the listener decodes the
// stream, and the tone comes back at its pitch and length.
TEST(HostTcp, StreamDecodesToTheSourceTone) {
  auto s = serve(4);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  std::mutex seen_mutex;
  s->host->set_observer([&](std::size_t a, std::size_t c) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(a, c);
  });

  struct Case {
    std::uint32_t file;
    std::uint64_t start_ms;
    std::uint64_t duration_ms;
    double hz;
    std::size_t channels;
  };
  const Case cases[] = {{0, 0, 3000, 440.0, 2}, {1, 1000, 2000, 1000.0, 1}};
  for (const auto& c : cases) {
    Client client(s->port);
    auto a = client.ask("peer1", kAlbum, c.file, c.start_ms);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_FALSE(a->refusal);
    EXPECT_EQ(a->file, c.file);
    ASSERT_TRUE(a->start_ms);
    EXPECT_LE(*a->start_ms, c.start_ms);
    EXPECT_GE(*a->start_ms + 100, c.start_ms);
    ASSERT_EQ(a->files.size(), 2u);
    const std::uint64_t listed = a->files[c.file].duration_ms;
    EXPECT_NEAR(static_cast<double>(listed), static_cast<double>(c.duration_ms), 60.0);

    Collected got;
    const auto outcome = listen::decode_stream(client.reader, listed - *a->start_ms, collect(got));
    EXPECT_EQ(outcome.kind, listen::Outcome::Kind::Ended) << outcome.error;
    EXPECT_EQ(got.channels, c.channels);
    const double want_ms = static_cast<double>(listed - *a->start_ms);
    EXPECT_NEAR(static_cast<double>(outcome.played_ms), want_ms, 40.0);
    // Skip the edges, where the encoder ramps in and the file ends.
    EXPECT_NEAR(frequency(got.left, 4800), c.hz, c.hz * 0.01) << "file " << c.file;
    // The listener sees the end of the stream before the host releases the
    // slot; wait for it so the observer's record is in order.
    ASSERT_TRUE(eventually([&] { return s->host->active() == 0; }));
  }
  s->host->set_observer(nullptr);  // the host outlives this test's locals
  std::lock_guard lock(seen_mutex);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0], (std::pair<std::size_t, std::size_t>{0, 4}));
  EXPECT_EQ(seen[1], (std::pair<std::size_t, std::size_t>{1, 4}));
  EXPECT_EQ(seen[2], (std::pair<std::size_t, std::size_t>{0, 4}));
}

// A stop request ends the accept loop, whether it comes before serve starts
// or while serve waits with no peer connected: serve returns (the join would
// hang otherwise) and a connection made afterwards stays in the socket's queue,
// never taken by the host.
TEST(HostTcp, StopEndsTheAcceptLoop) {
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped before serving" : "stopped while waiting");
    auto host = Host::create(std::make_unique<MapFolders>(std::map<std::string, fs::path>{}), 1);
    int port = 0;
    const int lfd = fixtures::listen_loopback(port);
    std::stop_source stop;
    if (stop_first) stop.request_stop();
    std::atomic<bool> returned{false};
    std::thread accept([&, token = stop.get_token()] {
      host::serve(host, lfd, token);
      returned = true;
    });
    if (!stop_first) {
      // Served before the stop: a peer gets its answer.
      Client before(port);
      auto a = before.ask("peer1", kUnknown, 0, 0);
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->refusal, Refusal::Unavailable);
      stop.request_stop();
    }
    accept.join();
    EXPECT_TRUE(returned);
    const int late = fixtures::connect_loopback(port);
    const int queued = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(queued, 0) << "the host took a connection after the stop";
    ::close(queued);
    ::close(late);
    ::close(lfd);
  }
}

// Stopping ends the accept loop only: a stream in progress plays to its end.
TEST(HostTcp, StreamInProgressOutlivesTheStop) {
  auto s = serve(4);
  Client client(s->port);
  auto a = client.ask("peer1", kAlbum, 0, 0);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_FALSE(a->refusal);
  ASSERT_TRUE(a->start_ms);
  s->accept.request_stop();
  s->accept.join();

  const std::uint64_t listed = a->files[0].duration_ms;
  Collected got;
  const auto outcome = listen::decode_stream(client.reader, listed - *a->start_ms, collect(got));
  EXPECT_EQ(outcome.kind, listen::Outcome::Kind::Ended) << outcome.error;
  EXPECT_NEAR(static_cast<double>(outcome.played_ms), static_cast<double>(listed - *a->start_ms), 40.0);
  EXPECT_TRUE(eventually([&] { return s->host->active() == 0; }));
}

// A peer with a stream running is busy even with slots free; once it leaves,
// its slot comes back.
TEST(HostTcp, SecondStreamOfOnePeerIsBusy) {
  auto s = serve(4);
  auto first = std::make_unique<Client>(s->port);
  auto a = first->ask("peerA", kAlbum, 0, 0);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_FALSE(a->refusal);
  ASSERT_EQ(s->host->active(), 1u);

  {
    Client second(s->port);
    auto b = second.ask("peerA", kAlbum, 1, 0);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->refusal, Refusal::Busy);
    EXPECT_TRUE(b->files.empty());
  }
  {
    Client other(s->port);
    auto c = other.ask("peerB", kAlbum, 1, 0);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_FALSE(c->refusal);
  }
  // The listener leaving ends its stream and frees the slot.
  auto log = LogRecord::install(*s->host);
  first.reset();
  ASSERT_TRUE(eventually([&] { return s->host->active() == 0; }));
  EXPECT_TRUE(
      eventually([&] { return log->has("debug quillmarsh_preview::host preview stream ended: listener closed"); }));
  Client again(s->port);
  auto d = again.ask("peerA", kAlbum, 0, 0);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_FALSE(d->refusal);
}

// A file that was listed but can no longer be encoded is unavailable, with
// the list. The cached duration keeps it listed: same size, same time.
TEST(HostTcp, EncoderFailureIsUnavailableWithTheList) {
  fixtures::TempDir dir;
  const fs::path file = dir / "a.flac";
  fs::copy_file(album().flac, file);
  const std::string hash = "0x" + std::string(63, '0') + "9";
  auto served = serve_host(std::make_unique<MapFolders>(std::map<std::string, fs::path>{{hash, dir.path()}}), 2);
  const auto& host = served->host;
  const int port = served->port;
  {
    Client warm(port);
    auto a = warm.ask("peer1", hash, 0, 2999);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_FALSE(a->refusal);
  }
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  fixtures::write_file(file, std::string(static_cast<std::size_t>(before.st_size), 'z'));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(eventually([&] { return host->active() == 0; }));

  Client client(port);
  auto a = client.ask("peer1", hash, 0, 0);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->refusal, Refusal::Unavailable);
  EXPECT_EQ(names(*a), std::vector<std::string>{"a.flac"});
}

// After an accept error (here: out of file descriptors) the loop waits and
// keeps serving. Run in a child so the lowered limit touches nothing else.
TEST(HostTcp, AcceptErrorIsLoggedAndRetried) {
  int port = 0;
  const int lfd = fixtures::listen_loopback(port);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    auto host = Host::create(std::make_unique<MapFolders>(std::map<std::string, fs::path>{}), 1);
    const int wfd = report[1];
    host->set_logger([wfd](LogLevel level, std::string_view target, std::string_view message) {
      if (level != LogLevel::Warn) return;
      const std::string line = std::string(target) + " " + std::string(message) + "\n";
      [[maybe_unused]] auto n = ::write(wfd, line.data(), line.size());
      // Let the next round succeed.
      rlimit lim{1024, 1024};
      setrlimit(RLIMIT_NOFILE, &lim);
    });
    // No descriptor above the ones open now can be made.
    const int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(highest);
    rlimit lim{static_cast<rlim_t>(highest), 1024};
    setrlimit(RLIMIT_NOFILE, &lim);
    host::serve(host, lfd);
  }
  ::close(report[1]);
  Client client(port);
  auto a = client.ask("peer1", kUnknown, 0, 0);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->refusal, Refusal::Unavailable);
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::string logged;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) logged.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::close(lfd);
  EXPECT_EQ(logged.rfind("quillmarsh_preview::host preview host accept: ", 0), 0u) << logged;
  EXPECT_NE(logged.find("Too many open files"), std::string::npos) << logged;
}

// Many peers at once: exactly `cap` get a stream, the rest are busy. The
// file is long enough that the accepted streams are still paced (and so
// hold their slots) while the others ask.
TEST(HostTcp, CapHoldsUnderConcurrentRequests) {
  fixtures::TempDir dir;
  fixtures::make_tone(dir / "long.flac", 20.0, 8000, 1);
  const std::string hash = "0x" + std::string(63, '0') + "a";
  auto served = serve_host(std::make_unique<MapFolders>(std::map<std::string, fs::path>{{hash, dir.path()}}), 3);
  const auto& host = served->host;
  const int port = served->port;

  constexpr int kPeers = 10;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kPeers; ++i) clients.push_back(std::make_unique<Client>(port));
  std::vector<std::optional<Refusal>> results(kPeers, Refusal::Unavailable);
  std::vector<std::thread> askers;
  for (int i = 0; i < kPeers; ++i) {
    askers.emplace_back([&, i] {
      auto a = clients[i]->ask("peer" + std::to_string(i), hash, 0, 0);
      results[i] = a ? a->refusal : Refusal::Unavailable;
    });
  }
  for (auto& t : askers) t.join();
  int accepted = 0, busy = 0;
  for (const auto& r : results) {
    accepted += !r;
    busy += r == Refusal::Busy;
  }
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(busy, kPeers - 3);
  EXPECT_EQ(host->active(), 3u);
  clients.clear();
  EXPECT_TRUE(eventually([&] { return host->active() == 0; }));
}
