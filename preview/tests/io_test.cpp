#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "preview/io.hpp"

using namespace preview::io;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Hands out at most `step` bytes per read, like a socket that delivers in pieces.
class Trickle final : public ByteReader {
 public:
  Trickle(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace

TEST(BufReaderTest, ReadUntilTable) {
  struct Case {
    std::string data;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc\ndef", 100, "abc\n"},
      {"\n", 100, "\n"},    // an empty line is a line
      {"abc", 100, "abc"},  // the data ended first
      {"", 100, ""},
      {"abcdef\n", 4, "abcd"},                                                  // the limit came first
      {"abc\n", 4, "abc\n"},                                                    // exactly at the limit
      {std::string(20000, 'x') + "\n", 30000, std::string(20000, 'x') + "\n"},  // longer than the buffer
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1u, 3u, 65536u}) {
      Trickle t(c.data, step);
      BufReader buf(t, 16);
      auto line = buf.read_until('\n', c.limit);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(std::string(line->begin(), line->end()), c.want) << c.data.size() << " step " << step;
    }
  }
}

TEST(BufReaderTest, LineThenRestKeepsBufferedBytes) {
  Trickle t("{\"v\":1}\nSTREAM-BYTES", 64);
  BufReader buf(t);
  auto line = buf.read_until('\n', 1024);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(std::string(buf.buffered().begin(), buf.buffered().end()), "STREAM-BYTES");
  std::vector<std::uint8_t> rest(12);
  ASSERT_TRUE(buf.read_exact(rest).has_value());
  EXPECT_EQ(rest, bytes("STREAM-BYTES"));
  std::uint8_t more[1];
  auto eof = buf.read_exact(more);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind, ErrorKind::UnexpectedEof);
}

TEST(FdReaderTest, TimeoutAndEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdReader r(sv[0], std::chrono::milliseconds(50));
  std::uint8_t buf[8];
  auto timed_out = r.read(buf);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
  ASSERT_EQ(::write(sv[1], "hi", 2), 2);
  EXPECT_EQ(r.read(buf).value(), 2u);
  ::shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(r.read(buf).value(), 0u);
  ::close(sv[0]);
  ::close(sv[1]);
}

// A socket's own receive time-out ends a read without a reader time-out
// instead of turning into an endless wait; a non-blocking socket still waits.
TEST(FdReaderTest, SocketReceiveTimeoutEndsTheRead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  timeval tv{0, 50'000};
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  FdReader r(sv[0]);
  std::uint8_t buf[8];
  // Should the read wait on regardless, late data ends it and the check fails.
  std::atomic<bool> returned{false};
  std::thread late([&] {
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!returned) (void)::write(sv[1], "late", 4);
  });
  auto timed_out = r.read(buf);
  returned = true;
  late.join();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);

  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)::write(sv[1], "ok", 2);
  });
  EXPECT_EQ(r.read(buf).value(), 2u);
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

