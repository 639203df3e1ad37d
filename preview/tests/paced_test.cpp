/*
 * Runs the host's paced audio stream over real loopback TCP connections and checks both the bytes
 * and the moments they arrive. A fake source feeds numbered packets to the host on its own thread,
 * while the test plays the listener by reading, half-closing, stalling or closing the other
 * socket. Expected bytes are rebuilt separately from the same fake packets with the webm
 * functions. The end of the stream reaches the listener only through the shutdown after
 * host::stream returns, so reads to the end depend on it. The last test swaps the fakes for a real
 * encoder and decoder.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "codec_fixtures.hpp"
#include "preview/host.hpp"
#include "preview/io.hpp"
#include "preview/listen.hpp"
#include "preview/webm.hpp"

namespace host = preview::host;
namespace webm = preview::webm;
using Clock = std::chrono::steady_clock;
using webm::Bytes;

namespace {

// A connected TCP pair on 127.0.0.1: `server` is the host's end.
struct TcpPair {
  // -1 means there is no descriptor to close. A test that closes an end itself must put -1 back,
  // or the destructor would close that number a second time, by then perhaps another file's.
  int server = -1;
  int client = -1;
  TcpPair(int rcvbuf = 0, int sndbuf = 0) {
    int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0, so the kernel picks a free one and getsockname fetches it for the connect
    // below.
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lst, 1), 0);
    ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window scale is agreed during the handshake.
    if (rcvbuf) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    if (sndbuf) ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::close(lst);
  }
  ~TcpPair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
};

// The first two bytes hold the packet number, low byte first, so a lost or swapped packet shows up
// in a comparison. Packet 300 starts with 44 and 1 and is filled with 52 (2100 mod 256). The size
// must be at least 1.
Bytes fake_packet(std::size_t k, std::size_t size) {
  Bytes p(size, static_cast<std::uint8_t>(k * 7));
  p[0] = static_cast<std::uint8_t>(k & 0xFF);
  if (size > 1) p[1] = static_cast<std::uint8_t>(k >> 8);
  return p;
}

// `count` packets, then the end, or an error text after `count` when given.
host::PacketSource fake_source(std::size_t count, std::size_t size = 10, std::optional<std::string> error = {},
                               std::shared_ptr<std::atomic<std::size_t>> calls = nullptr) {
  host::PacketSource s;
  s.channels = 2;
  s.pre_skip = 312;
  // The counter sits behind a shared pointer because the lambda captures by value and is not
  // mutable; copies of the source go on from the same position.
  auto k = std::make_shared<std::size_t>(0);
  s.next = [=]() -> std::expected<std::optional<std::vector<std::uint8_t>>, std::string> {
    if (calls) ++*calls;
    // The position no longer moves here, so further calls give the same end or error again.
    if (*k >= count) {
      if (error) return std::unexpected(*error);
      return std::optional<std::vector<std::uint8_t>>{};
    }
    return std::optional<std::vector<std::uint8_t>>(fake_packet((*k)++, size));
  };
  return s;
}

// The bytes the host should send for `count` fake packets cut into clusters.
Bytes expected_stream(std::size_t count, std::size_t size = 10) {
  // Channels and pre-skip must match what fake_source sets.
  Bytes out = webm::header(2, 312);
  for (std::size_t first = 0; first < count; first += 50) {
    std::vector<Bytes> part;
    for (std::size_t k = first; k < std::min(count, first + 50); ++k) part.push_back(fake_packet(k, size));
    // A packet is 20 ms, so 50 make a one-second cluster: first = 50 gives time 1000. 365 packets
    // make seven full clusters and one of 15, and 100 make two with no empty third.
    Bytes c = webm::cluster(20 * first, part);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

Bytes read_all(int fd) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream and a read error both stop the loop; after an error the caller sees too few
    // bytes.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// The host side as the preview host runs it: stream, then shut down writing.
std::future<std::expected<void, std::string>> serve(int fd, host::PacketSource src, host::PacedOptions opts = {}) {
  // The returned future waits for the thread when destroyed. Callers declare the socket pair and
  // anything the options refer to before it, so those outlive the thread.
  return std::async(std::launch::async, [fd, src = std::move(src), opts]() mutable {
    auto r = host::stream(fd, std::move(src), opts);
    ::shutdown(fd, SHUT_WR);
    return r;
  });
}

}  // namespace

TEST(PacedStream, StreamShapes) {
  struct Case {
    const char* what;
    std::size_t packets;
    std::optional<std::string> error;
    std::size_t sent_packets;
  };
  const Case cases[] = {
      {"shorter than a second", 30, std::nullopt, 30},
      {"no packet at all", 0, std::nullopt, 0},
      {"a multiple of 50", 100, std::nullopt, 100},
      {"encode error after 7.3 s", 365, "boom", 365},
  };
  for (const auto& c : cases) {
    TcpPair pair;
    std::vector<std::string> warnings;
    host::PacedOptions opts;
    opts.warn = [&](const std::string& w) { warnings.push_back(w); };
    auto result = serve(pair.server, fake_source(c.packets, 10, c.error), opts);
    // Reading comes before get(), so the host is not left waiting on a full socket.
    Bytes got = read_all(pair.client);
    // get() also makes sure the host thread has finished before warnings is looked at.
    auto r = result.get();
    // An encode error still counts as a successful stream: the packets before it are sent and the
    // error is only passed to warn.
    EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(got, expected_stream(c.sent_packets)) << c.what;
    if (c.error)
      EXPECT_EQ(warnings, std::vector<std::string>{"preview encode: " + *c.error}) << c.what;
    else
      EXPECT_TRUE(warnings.empty()) << c.what;
  }
}

TEST(PacedStream, TenSecondsAheadThenRealTime) {
  TcpPair pair;
  const auto t0 = Clock::now();
  auto result = serve(pair.server, fake_source(700));  // 14 s of audio
  // The listener may send bytes after its request; they are read and dropped.
  ASSERT_EQ(::write(pair.client, "extra", 5), 5);

  preview::io::FdReader fd(pair.client);
  preview::io::BufReader buf(fd);
  auto reader = webm::WebmReader::open(buf);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  std::map<std::uint64_t, double> arrival;  // cluster position → seconds since t0
  std::size_t count = 0;
  for (;;) {
    auto p = reader->next_packet();
    ASSERT_TRUE(p.has_value()) << p.error().message;
    if (!*p) break;
    ++count;
    // Only the packet that opens a cluster has a whole second as its time, so 700 packets leave 14
    // entries, 0 to 13000.
    if ((*p)->time_ms % 1000 == 0) arrival[(*p)->time_ms] = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  EXPECT_TRUE(result.get().has_value());
  EXPECT_EQ(count, 700u);
  // Must stop the test on a mismatch: operator[] below would insert 0.0 for a missing time.
  ASSERT_EQ(arrival.size(), 14u);
  // Never earlier than 10 s before its time...
  EXPECT_GE(arrival[11000], 0.95);
  // Audio at 12 s is due 2 s after the start with a 10 s lead; 0.05 s is allowed for timing. t0 is
  // taken before the host starts, so start-up delay cannot make a packet look early.
  EXPECT_GE(arrival[12000], 1.95);
  EXPECT_GE(arrival[13000], 2.95);
  // ...and the first 11 seconds went out at once, well before the later ones.
  EXPECT_LT(arrival[10000], arrival[13000] - 1.5);
  EXPECT_LT(arrival[13000], 10.0);
}

TEST(PacedStream, ListenerHalfCloseEndsTheStreamAtOnce) {
  TcpPair pair;
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  const auto t0 = Clock::now();
  auto result = serve(pair.server, fake_source(60 * 50, 10, std::nullopt, calls));  // a minute of audio
  ::shutdown(pair.client, SHUT_WR);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "listener closed");
  // Pacing a whole minute with a 10 s lead would take about 50 s, so 30 s tells an early end from
  // a full run.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 30.0);
  // The abandoned encoder thread stops at its next hand-over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t seen = *calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An unchanged count over 300 ms shows that nobody is pulling packets any more.
  EXPECT_EQ(*calls, seen);
  EXPECT_LT(seen, 60u * 50);
}

TEST(PacedStream, ListenerThatStopsReadingIsGivenUp) {
  TcpPair pair(4096, 4096);
  host::PacedOptions opts;
  opts.lead = std::chrono::hours(1);  // everything may go out at once
  opts.write_timeout = std::chrono::milliseconds(300);
  // About 7 MB against 4096-byte socket buffer requests: with nobody reading, the writes must
  // stall and run into the 300 ms limit.
  auto result = serve(pair.server, fake_source(100 * 50, 1400), opts);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "listener stopped reading");
}

TEST(PacedStream, WriteErrorWithoutTheWatch) {
  TcpPair pair;
  host::PacedOptions opts;
  opts.lead = std::chrono::hours(1);
  ::close(pair.client);  // unread data makes the peer reset the connection
  // Already closed above; keeps the destructor away from it.
  pair.client = -1;
  // The first writes may still succeed before the reset arrives, so the source holds about 5 MB to
  // keep the host writing until one fails.
  auto r = host::paced(pair.server, fake_source(100 * 50, 1000), opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("write: ", 0), 0u) << r.error();
}

TEST(PacedStream, SendAndClosed) {
  TcpPair pair;
  Bytes line = {'{', '}', '\n'};
  ASSERT_TRUE(host::send(pair.server, line).has_value());
  std::uint8_t buf[3];
  ASSERT_EQ(::read(pair.client, buf, 3), 3);
  auto watch = std::async(std::launch::async, [&] { host::closed(pair.server); });
  ASSERT_EQ(::write(pair.client, "ignored", 7), 7);
  // Still waiting after 200 ms: incoming bytes alone do not end the wait, only the half-close
  // below does.
  EXPECT_EQ(watch.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ::shutdown(pair.client, SHUT_WR);
  EXPECT_EQ(watch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(PacedStream, RealEncoderToRealDecoder) {
  qm_test::TempDir dir;
  ASSERT_TRUE(qm_test::sox_sine(dir / "a.wav", 44100, 2, 3));
  ASSERT_EQ(qm_test::run({"flac", "-s", "-f", "-o", (dir / "a.flac").string(), (dir / "a.wav").string()}), 0);
  auto enc = preview::codec::PreviewEncoder::create(dir / "a.flac", 0);
  ASSERT_TRUE(enc.has_value()) << enc.error();
  TcpPair pair;
  auto result = std::async(std::launch::async, [&] {
    auto r = host::stream(pair.server, std::move(*enc));
    ::shutdown(pair.server, SHUT_WR);
    return r;
  });
  // The time-out turns a stalled host into a failed test instead of a hang.
  preview::io::FdReader fd(pair.client, std::chrono::seconds(30));
  preview::io::BufReader buf(fd);
  std::size_t frames = 0;
  auto out = preview::listen::decode_stream(buf, 3000, [&](std::span<const float> s, std::size_t ch) {
    // The samples of all channels come in one span, so dividing by the channel count gives frames.
    frames += s.size() / ch;
    return false;
  });
  EXPECT_TRUE(result.get().has_value());
  EXPECT_EQ(out.kind, preview::listen::Outcome::Kind::Ended) << out.error;
  // 150 packets of 960 frames less the 312-frame pre-skip.
  EXPECT_EQ(frames, 150u * 960 - 312);
  // 143688 frames at 48 per millisecond are 2993.5 ms, cut to 2993 by the integer division.
  EXPECT_EQ(out.played_ms, (150u * 960 - 312) / 48);
}
