/*
 * Serves audio previews over accepted sockets, one detached thread per connection, with a shared
 * Host that limits how many run at once. serve() accepts and hands each socket to handle(), which
 * reads a peer line and then a request line, takes a slot, lists the folder, and either streams
 * the encoded audio or sends a refusal. The threads share the active count, the set of peers
 * holding slots, the observer and the logger, all kept in Host. A Slot gives its place back when
 * destroyed, so every way out of handle() frees it.
 */
#include "preview/host.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "preview/codec.hpp"

namespace preview {

// ---- Host ------------------------------------------------------------------

Host::Host(std::unique_ptr<FolderSource> folders, std::size_t cap) : folders_(std::move(folders)), cap_(cap) {}

std::shared_ptr<Host> Host::create(std::unique_ptr<FolderSource> folders, std::size_t cap) {
  return std::shared_ptr<Host>(new Host(std::move(folders), cap));
}

// The lock is dropped before notify(), which takes the same mutex. A new observer hears the
// current numbers at once, without waiting for a change.
void Host::set_observer(Observer observer) {
  {
    std::lock_guard lock(observer_mutex_);
    observer_ = std::move(observer);
  }
  notify();
}

// Counts are loaded under the lock and each change is followed by a notify(), so the last call an
// observer gets carries the latest values. The observer runs with observer_mutex_ held and must
// not call set_observer() or set_cap(), which lock it too.
void Host::notify() {
  std::lock_guard lock(observer_mutex_);
  if (observer_) observer_(active_.load(), cap_.load());
}

// Lowering the cap ends no running preview: with 3 active and a new cap of 1, new peers are
// refused until the count falls to 0.
void Host::set_cap(std::size_t cap) {
  cap_.exchange(cap);
  notify();
}

std::optional<Slot> Host::take_slot(const std::shared_ptr<Host>& host, std::string_view peer) {
  {
    // The peer check, the count and the insertion happen under one lock, so
    // one peer never gets two slots and the cap is never overshot.
    std::lock_guard lock(host->peers_mutex_);
    std::string id(peer);
    if (host->peers_.contains(id)) return std::nullopt;
    const std::size_t cap = host->cap_.load();
    std::size_t active = host->active_.load();
    // release() lowers the count without holding peers_mutex_, so the exchange can fail; it then
    // reloads active and the cap is tested again. With a cap of 2 and 1 active the count becomes
    // 2, and the next peer gets nullopt.
    do {
      if (active >= cap) return std::nullopt;
    } while (!host->active_.compare_exchange_weak(active, active + 1));
    host->peers_.insert(id);
  }
  host->notify();
  return Slot(std::string(peer), host);
}

// Must run exactly once per successful take_slot(), or the unsigned count drifts. Until the name
// is erased, the same peer is still turned away even though the count has already dropped.
void Host::release(const std::string& peer) {
  active_.fetch_sub(1);
  {
    std::lock_guard lock(peers_mutex_);
    peers_.erase(peer);
  }
  notify();
}

Slot::~Slot() {
  if (host_) host_->release(peer_);
}

void Host::set_logger(Logger logger) {
  std::lock_guard lock(logger_mutex_);
  logger_ = std::move(logger);
}

// Without a logger only warnings appear, on stderr; other levels are dropped.
void Host::log(LogLevel level, std::string_view message) const {
  std::lock_guard lock(logger_mutex_);
  if (logger_) {
    logger_(level, kLogTarget, message);
  } else if (level == LogLevel::Warn) {
    std::fprintf(stderr, "WARN %.*s: %.*s\n", static_cast<int>(kLogTarget.size()), kLogTarget.data(),
                 static_cast<int>(message.size()), message.data());
  }
}

namespace host {

// ---- reading ---------------------------------------------------------------

std::expected<std::size_t, io::Error> DeadlineReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    int wait_ms = -1;
    if (deadline_) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of becoming a zero timeout that counts as
      // expired too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(io::Error{io::ErrorKind::TimedOut, "read timed out"});
      // Clamped to fit poll's int. A wait cut short by the clamp just goes round the loop again.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error{io::ErrorKind::Other, std::strerror(errno)});
    }
    if (r == 0) continue;  // the deadline check above decides
    // Readiness can be stale by the time of this call; a blocking recv could then outlast the
    // deadline. A result of 0 means the peer closed its sending side.
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(io::Error{io::ErrorKind::Other, std::strerror(errno)});
  }
}

// The deadline is fixed once for the whole line, so a peer sending one byte at a time gains no
// extra time. The reader must draw from this same source, or the deadline has no effect.
std::expected<std::string, std::string> read_line_bounded(io::BufReader& reader, DeadlineReader& source,
                                                          std::size_t limit, std::chrono::milliseconds timeout) {
  source.set_deadline(std::chrono::steady_clock::now() + timeout);
  auto bytes = reader.read_until('\n', limit);
  source.set_deadline(std::nullopt);
  if (!bytes) {
    if (bytes.error().kind == io::ErrorKind::TimedOut) return std::unexpected(std::string("read timed out"));
    return std::unexpected(fmt::format("read: {}", bytes.error().message));
  }
  // A missing newline means the limit or the end of the stream came first, so a partial line is
  // never returned.
  if (bytes->empty() || bytes->back() != '\n') return std::unexpected(std::string("line too long or stream closed"));
  bytes->pop_back();
  // Strips one carriage return at most: "abc\r\n" gives "abc", and a bare "\n" gives an empty
  // string.
  if (!bytes->empty() && bytes->back() == '\r') bytes->pop_back();
  return std::string(bytes->begin(), bytes->end());
}

// ---- answering -------------------------------------------------------------

namespace {

// Leaves the path out, so the answer carries only names and durations.
std::vector<FileEntry> entries(const std::vector<AudioFile>& files) {
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(FileEntry{f.name, f.duration_ms});
  return out;
}

std::expected<void, std::string> send_text(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  return send(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), timeout);
}

// Closes the socket when the connection's handling ends, by every path.
struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};

}  // namespace

// A refusal that was sent counts as success, so the connection thread logs nothing for it. The
// socket stays open here; the caller's guard closes it.
std::expected<void, std::string> refuse(int fd, Refusal refusal, const std::vector<AudioFile>& files,
                                        std::chrono::milliseconds write_timeout) {
  Answer a;
  a.refusal = refusal;
  a.files = entries(files);
  if (auto sent = send_text(fd, a.to_line(), write_timeout); !sent) return sent;
  ::shutdown(fd, SHUT_WR);
  return {};
}

// Takes ownership of fd. The checks run from cheap to costly: a malformed request or unknown
// folder never takes a slot, and files are probed only once one is held.
std::expected<void, std::string> handle(const std::shared_ptr<Host>& host, int fd) {
  FdGuard guard{fd};
  const Host::Timeouts t = host->timeouts();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // One buffer serves both lines; per connection nothing larger is held
  // before the host decides.
  DeadlineReader source(fd);
  io::BufReader reader(source, 8192);

  auto peer_line = read_line_bounded(reader, source, protocol::kPeerLineLimit, t.peer_line);
  // Without a valid peer line the connection ends with no answer; refusals begin with the request
  // line.
  if (!peer_line) return std::unexpected(std::move(peer_line.error()));
  auto peer = protocol::valid_peer_id(*peer_line);
  if (!peer) return std::unexpected(std::string("no peer id from p2p listen"));

  auto request_line = read_line_bounded(reader, source, protocol::kRequestLineLimit, t.request_line);
  if (!request_line) return refuse(fd, Refusal::BadRequest, {}, t.write);
  auto request = protocol::parse_request(*request_line);
  if (!request) return refuse(fd, Refusal::BadRequest, {}, t.write);

  auto folder = host->folders().folder(request->hash);
  if (!folder) return refuse(fd, Refusal::Unavailable, {}, t.write);

  // Held until this function returns, whatever the outcome; declared after
  // the guard so the slot is released before the socket is closed.
  auto slot = Host::take_slot(host, *peer);
  // Covers both a full host and a peer that already holds a slot.
  if (!slot) return refuse(fd, Refusal::Busy, {}, t.write);

  std::vector<AudioFile> files;
  try {
    files = files::list_audio(*folder, host->durations());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("list: {}", e.what()));
  }
  if (files.empty()) return refuse(fd, Refusal::Unavailable, {}, t.write);
  // Indexes start at 0, so with 3 files the last valid one is 2. The listing goes along with the
  // refusal.
  if (request->file >= files.size()) return refuse(fd, Refusal::BadRequest, files, t.write);
  const AudioFile& chosen = files[request->file];
  // A start equal to the duration is refused too, since nothing would be left to play.
  if (request->start_ms >= chosen.duration_ms) return refuse(fd, Refusal::BadRequest, files, t.write);

  std::optional<codec::PreviewEncoder> encoder;
  try {
    auto created = codec::PreviewEncoder::create(chosen.path, request->start_ms);
    // The encoder's own error text is not passed on: the peer learns only
    // that the file is unavailable.
    if (!created) return refuse(fd, Refusal::Unavailable, files, t.write);
    encoder.emplace(std::move(*created));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("encoder: {}", e.what()));
  }

  Answer answer;
  answer.files = entries(files);
  answer.file = request->file;
  // Reports the encoder's own start position, not the requested one.
  answer.start_ms = encoder->start_ms();
  if (auto sent = send_text(fd, answer.to_line(), t.write); !sent) return sent;

  PacedOptions options;
  options.write_timeout = t.write;
  options.warn = [host](const std::string& message) { host->log(LogLevel::Warn, message); };
  auto result = stream(fd, std::move(*encoder), options);
  ::shutdown(fd, SHUT_WR);
  return result;
}

namespace {

// The eventfd a stop request signals, so that a poll() on the listening socket
// wakes at once. Made only when a stop can come; closed when serve returns.
struct StopSignal {
  int fd = -1;
  explicit StopSignal(bool needed) : fd(needed ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal() {
    if (fd >= 0) ::close(fd);
  }
  // Nothing reads the eventfd, so once raised it stays readable and every later poll() returns at
  // once.
  void raise() const {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// The thread holds its own reference to the host, so a connection can outlive serve(). Exceptions
// are caught because one leaving a thread function terminates the process.
void start_connection(const std::shared_ptr<Host>& host, int fd) {
  std::thread([host, fd] {
    std::expected<void, std::string> result;
    try {
      result = handle(host, fd);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (!result) host->log(LogLevel::Debug, fmt::format("preview stream ended: {}", result.error()));
  }).detach();
}

}  // namespace

void serve(const std::shared_ptr<Host>& host, int listen_fd, std::stop_token stop) {
  const bool stoppable = stop.stop_possible();
  // Declared before the stop callback and so destroyed after it: the callback can no longer run
  // when the eventfd is closed.
  StopSignal signal(stoppable);
  if (stoppable && signal.fd < 0) {
    // Without an eventfd the loop still serves; a stop is then noticed within
    // the poll interval below.
    host->log(LogLevel::Warn, fmt::format("preview host eventfd: {}", std::strerror(errno)));
  }
  // Runs the raise at once when a stop was already requested.
  std::stop_callback on_stop(stop, [&signal] { signal.raise(); });
  // A token that can never stop waits without limit; the 200 ms interval applies only when the
  // eventfd could not be made.
  const int wait_ms = stoppable && signal.fd < 0 ? 200 : -1;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {signal.fd, POLLIN, 0}};
    const int ready = ::poll(fds, signal.fd < 0 ? 1 : 2, wait_ms);
    if (ready < 0 && errno != EINTR) {
      host->log(LogLevel::Warn, fmt::format("preview host accept: {}", std::strerror(errno)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Timeouts and interrupted polls land here as well, and the loop condition then checks for a
    // stop.
    if (ready <= 0 || stop.stop_requested() || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A non-blocking socket whose connection was taken by someone else.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      host->log(LogLevel::Warn, fmt::format("preview host accept: {}", std::strerror(errno)));
      // The pending connection may still be queued, for instance when descriptors run out, so
      // without this pause the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // If the thread cannot be started, handle() never took the socket, so it is closed here.
    try {
      start_connection(host, fd);
    } catch (const std::exception& e) {
      ::close(fd);
      host->log(LogLevel::Warn, fmt::format("preview host accept: {}", e.what()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

}  // namespace host
}  // namespace preview
