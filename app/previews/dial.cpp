/*
 * Takes a listener from a known provider to an open preview stream. dial_direct settles through
 * the node's API that the peer is connected without a relay, Forward::open has the node listen on
 * a local port for that peer, and ask sends the request and reads the answer over such a port with
 * plain sockets. Waiting to connect or read is cut into short polls, between which the stop
 * callback and the deadline are checked.
 */
#include "previews/dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "preview/listen.hpp"

namespace preview_listen::forward {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stop checks and time-outs are looked at this often while a peer is silent.
constexpr auto kSlice = 50ms;

std::string errno_text(int e) { return std::strerror(e); }

// The cast cuts toward zero, so 0.9 ms left counts as 0 and callers testing `<= 0ms` treat it as
// expired.
std::chrono::milliseconds left_until(Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
}

// Non-blocking connect, watched in slices so a stop ends it at once.
std::expected<base::file::Fd, std::string> connect_local(std::uint16_t port, std::chrono::milliseconds timeout,
                                                         const std::function<bool()>& stopped) {
  base::file::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    const auto end = Clock::now() + timeout;
    // A poll that returns 0 or is interrupted goes round again, so the stop check and the deadline
    // come before every wait.
    for (;;) {
      if (stopped && stopped()) return std::unexpected("stopped");
      const auto left = left_until(end);
      if (left <= 0ms) return std::unexpected(errno_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kSlice)).count()));
      if (r < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
      if (r > 0) break;
    }
    // Waking up only means the attempt has ended; a refused connection ends the poll too, and
    // SO_ERROR tells which it was.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno_text(errno));
    if (err != 0) return std::unexpected(errno_text(err));
  }
  // Back to blocking mode, since send_all treats EAGAIN as a failure instead of waiting for room
  // in the send buffer.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  return fd;
}

// Every byte, without SIGPIPE when the far end has gone.
std::expected<void, std::string> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> dial_direct(const Provider& provider, std::chrono::milliseconds budget,
                                             const search::Cancel& cancel) {
  std::vector<std::string> addrs;
  for (const auto& a : provider.addrs)
    if (!is_relay(a)) addrs.push_back(a);
  if (addrs.empty()) {
    if (auto found = preview_node::kubo_text("routing/findpeer", {{"arg", provider.id}}, 10s, std::nullopt, cancel))
      addrs = parse_findpeer(*found, provider.id);
    if (addrs.empty()) return std::unexpected("no direct address");
  }
  // The budget starts only here, so the lookup before and the peer list after have their own 10 s
  // limits. Each address gets what remains: if the first uses 4 s of 10, the second has 6.
  const auto end = Clock::now() + budget;
  for (const auto& a : addrs) {
    const auto left = left_until(end);
    if (left <= 0ms) break;
    if (preview_node::kubo_text("swarm/connect", {{"arg", a + "/p2p/" + provider.id}}, left, std::nullopt, cancel)) break;
  }
  // Asked even when every connect failed, because a direct connection may exist already; a
  // successful connect alone is not taken as proof either.
  auto list = preview_node::kubo_post("swarm/peers", {}, 10s, std::nullopt, cancel);
  if (!list) return std::unexpected(std::move(list.error()));
  if (has_direct_conn(*list, provider.id)) return {};
  return std::unexpected("relay-only or unreachable");
}

std::expected<std::uint16_t, std::string> free_port() {
  base::file::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("port: " + errno_text(errno));
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
  // The socket closes on return, which leaves the port for the node to bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::unexpected("port: " + errno_text(errno));
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::unexpected("port: " + errno_text(errno));
  return ntohs(a.sin_port);
}

std::string listen_address(std::uint16_t port) { return "/ip4/127.0.0.1/tcp/" + std::to_string(port); }

std::expected<std::unique_ptr<Forward>, std::string> Forward::open(std::string_view peer, search::Spawn background) {
  auto port = free_port();
  if (!port) return std::unexpected(std::move(port.error()));
  auto r = preview_node::kubo_text(
      "p2p/forward", {{"arg", std::string(kProtocol)}, {"arg", listen_address(*port)}, {"arg", "/p2p/" + std::string(peer)}},
      10s);
  if (!r) return std::unexpected(std::move(r.error()));
  // Created only after the node accepted, so the destructor never tries to close a forward that
  // was refused.
  return std::unique_ptr<Forward>(new Forward(*port, std::move(background)));
}

Forward::~Forward() {
  // Captures the address by value, because the closure may run after this object is gone.
  auto close = [addr = listen_address(port_)] {
    (void)preview_node::kubo_text("p2p/close", {{"protocol", std::string(kProtocol)}, {"listen-address", addr}}, 10s);
  };
  if (background_) {
    background_(std::move(close));
  } else {
    std::thread(std::move(close)).detach();
  }
}

std::expected<std::size_t, preview::io::Error> SocketReader::read(std::span<std::uint8_t> out) {
  using preview::io::Error;
  using preview::io::ErrorKind;
  if (out.empty()) return 0;
  timeval tv{};
  socklen_t len = sizeof tv;
  // Fixed once per call, so interrupted or empty polls do not extend it; a zero SO_RCVTIMEO leaves
  // it unset and the read waits for data, an error or a stop.
  std::optional<Clock::time_point> end;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0))
    end = Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  for (;;) {
    if (stopped_ && stopped_()) return std::unexpected(Error{ErrorKind::Other, "stopped"});
    auto wait = kSlice;
    if (end) {
      const auto left = left_until(*end);
      if (left <= 0ms) return std::unexpected(Error{ErrorKind::TimedOut, "read timed out"});
      wait = std::min(wait, left);
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{ErrorKind::Other, errno_text(errno)});
    }
    if (r == 0) continue;
    // The socket is in blocking mode and readiness can vanish between poll and recv; MSG_DONTWAIT
    // turns that into another round rather than a wait that no stop check could end. A result of 0
    // is the end of the stream.
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(Error{ErrorKind::Other, errno_text(errno)});
  }
}

std::expected<Asked, std::string> ask(std::uint16_t port, const std::string& content_hash, std::uint32_t file,
                                      std::uint64_t start_ms, const std::function<bool()>& stopped) {
  auto fd = connect_local(port, 10s, stopped);
  if (!fd) return std::unexpected("stream: " + fd.error());
  const int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval tv{10, 0};
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected("stream: " + errno_text(errno));
  if (auto w = send_all(fd->get(), preview::listen::request_line(content_hash, file, start_ms)); !w)
    return std::unexpected("request: " + w.error());
  auto conn = std::make_unique<Connection>();
  conn->socket = std::move(*fd);
  // The descriptor is taken from the socket's final place, and the buffered reader is built on the
  // heap-held SocketReader, so moving the Connection pointer into Asked disturbs neither.
  conn->raw = std::make_unique<SocketReader>(conn->socket.get(), stopped);
  conn->reader = std::make_unique<preview::io::BufReader>(*conn->raw, 8192);
  auto answer = preview::listen::read_answer(*conn->reader);
  if (!answer) return std::unexpected("answer: " + answer.error().message);
  return Asked{std::move(conn), std::move(*answer)};
}

}  // namespace preview_listen::forward
