/*
 * Streams encoded packets to a socket at roughly playing speed. A worker thread groups packets
 * into clusters, each stamped with its position in milliseconds, and passes them through a small
 * bounded Channel; the calling thread takes them out, sleeps until each is due and writes it. When
 * the listener is watched, its input is discarded and its end of file stops the stream, whether
 * the writer is waiting for an item, sleeping or writing. Both threads share the Channel through a
 * shared_ptr, so whichever finishes last frees it.
 */
#include "preview/host.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "preview/webm.hpp"

namespace preview::host {
namespace {

using Clock = std::chrono::steady_clock;

struct Item {
  std::uint64_t position_ms = 0;
  std::vector<std::uint8_t> bytes;
};

// Bounded hand-over from the encoder thread to the writer. The eventfd lets
// the writer wait for an item and for the socket in one poll().
struct Channel {
  // At most two items wait here; a full queue blocks the encoder, which keeps it from running far
  // ahead of the writer.
  static constexpr std::size_t kCapacity = 2;
  std::mutex m;
  std::condition_variable space;
  std::deque<Item> q;
  bool sender_done = false;
  bool receiver_gone = false;
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Channel() {
    if (efd >= 0) ::close(efd);
  }
  void wake() {
    std::uint64_t one = 1;
    if (efd >= 0) [[maybe_unused]]
      auto r = ::write(efd, &one, sizeof one);
  }
  // Blocks while the channel is full; false when the receiver is gone.
  bool send(Item item) {
    std::unique_lock lk(m);
    // The second condition lets drop_receiver() free a sender stuck on a full queue.
    space.wait(lk, [&] { return q.size() < kCapacity || receiver_gone; });
    if (receiver_gone) return false;
    q.push_back(std::move(item));
    lk.unlock();
    wake();
    return true;
  }
  void close_sender() {
    {
      std::lock_guard lk(m);
      // Items already queued are still delivered, since try_recv() reports closed only on an empty
      // queue.
      sender_done = true;
    }
    wake();
  }
  void drop_receiver() {
    {
      std::lock_guard lk(m);
      receiver_gone = true;
      q.clear();
    }
    space.notify_all();
  }
  // An item, or none once the sender is done and the queue is empty;
  // `pending` is false when nothing is there yet.
  std::optional<Item> try_recv(bool& closed) {
    std::lock_guard lk(m);
    closed = false;
    if (!q.empty()) {
      Item it = std::move(q.front());
      q.pop_front();
      space.notify_all();
      return it;
    }
    closed = sender_done;
    return std::nullopt;
  }
  void drain_wakeups() {
    std::uint64_t v;
    // The descriptor is non-blocking, so the loop ends as soon as the counter is back at 0.
    while (efd >= 0 && ::read(efd, &v, sizeof v) > 0) {}
  }
};

void encoder_loop(PacketSource source, std::shared_ptr<Channel> ch, std::function<void(const std::string&)> warn) {
  try {
    if (!ch->send(Item{0, webm::header(source.channels, source.pre_skip)})) {
      ch->close_sender();
      return;
    }
    std::uint64_t t = 0;
    std::vector<webm::Bytes> packets;
    packets.reserve(kClusterPackets);
    for (;;) {
      packets.clear();
      while (packets.size() < kClusterPackets) {
        auto p = source.next();
        if (!p) {
          warn("preview encode: " + p.error());
          // Leaves only the inner loop: packets gathered before the error still go out as a last,
          // short cluster.
          break;
        }
        if (!*p) break;
        packets.push_back(std::move(**p));
      }
      if (packets.empty()) break;
      const std::size_t n = packets.size();
      if (!ch->send(Item{t, webm::cluster(t, packets)})) break;
      // A short cluster means the source ended or failed, so next() is not called again.
      if (n < kClusterPackets) break;
      // Each packet counts as 20 ms: 50 packets would move the next cluster's position on by 1000.
      t += 20 * n;
    }
  } catch (...) {
    // An unexpected failure ends the stream like the end of the file.
  }
  source.next = nullptr;  // release the encoder before telling the writer
  ch->close_sender();
}

enum class Wait { Ready, Closed, Error };

// Reads and discards what the listener sends; Closed at its end of file or
// on a read error.
Wait drain_listener(int fd) {
  std::uint8_t buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return Wait::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait::Ready;
    return Wait::Closed;
  }
}

// Rounds up, so a remainder of 0.3 ms polls for 1 ms and does not spin at 0. The cap of one minute
// means a wait may end early; callers check the clock again.
int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

struct Writer {
  int fd;
  bool watch;
  std::minstd_rand rng{std::random_device{}()};
  bool listener_closed = false;

  // Sleeps until `until`, watching the listener when asked.
  void sleep_until(Clock::time_point until) {
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // With no descriptor to watch, poll() is a plain sleep.
      int r = ::poll(&p, watch ? 1 : 0, poll_ms(until));
      if (r > 0 && drain_listener(fd) == Wait::Closed) {
        listener_closed = true;
        return;
      }
    }
  }

  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    // One deadline covers the whole buffer, so progress does not extend it. A listener that closes
    // gives success with listener_closed set, so a caller that watches tests the flag before the
    // result.
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
      pollfd p{fd, static_cast<short>(POLLOUT | (watch ? POLLIN : 0)), 0};
      int r = ::poll(&p, 1, poll_ms(deadline));
      if (r < 0 && errno != EINTR) return std::unexpected(fmt_write(errno));
      if (r == 0 && Clock::now() >= deadline) return std::unexpected(std::string("listener stopped reading"));
      if (r <= 0) continue;
      bool readable = watch && (p.revents & (POLLIN | POLLHUP | POLLERR));
      bool writable = p.revents & (POLLOUT | POLLERR | POLLHUP);
      // When both are ready, either may go first.
      bool check_first = readable && (!writable || (rng() & 1));
      if (check_first && drain_listener(fd) == Wait::Closed) {
        listener_closed = true;
        return {};
      }
      if (writable) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
        // process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return std::unexpected(fmt_write(errno));
        }
      }
      if (readable && !check_first && drain_listener(fd) == Wait::Closed) {
        listener_closed = true;
        return {};
      }
    }
    return {};
  }

  static std::string fmt_write(int err) { return std::string("write: ") + std::strerror(err); }
};

std::expected<void, std::string> run(int fd, PacketSource source, const PacedOptions& options, bool watch) {
  auto ch = std::make_shared<Channel>();
  if (ch->efd < 0) return std::unexpected(std::string("write: ") + std::strerror(errno));
  auto warn = options.warn ? options.warn : [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  std::thread worker(encoder_loop, std::move(source), ch, warn);
  Writer w{fd, watch};
  const auto start = Clock::now();

  // Detaching means a slow packet cannot hold up the return; the worker's own shared_ptr keeps the
  // Channel alive until it ends.
  auto abandon = [&] {
    ch->drop_receiver();
    worker.detach();  // it ends at its next hand-over
    return std::unexpected(std::string("listener closed"));
  };
  // The receiver must be dropped before the join, or a worker blocked in send() would never
  // return.
  auto stop_and_wait = [&](std::string err) {
    ch->drop_receiver();
    worker.join();
    return std::unexpected(std::move(err));
  };

  for (;;) {
    bool closed = false;
    std::optional<Item> item = ch->try_recv(closed);
    if (!item) {
      if (closed) {
        worker.join();
        return {};
      }
      pollfd p[2] = {{ch->efd, POLLIN, 0}, {fd, POLLIN, 0}};
      int r = ::poll(p, watch ? 2 : 1, -1);
      if (r > 0) {
        // Wake-ups are cleared before the queue is looked at again. An item added after the drain
        // makes the eventfd readable once more, so none is missed.
        if (p[0].revents) ch->drain_wakeups();
        if (watch && p[1].revents && drain_listener(fd) == Wait::Closed) return abandon();
      }
      continue;
    }
    const auto lead = options.lead.count() < 0 ? 0 : static_cast<std::uint64_t>(options.lead.count());
    // An item may go out up to lead ms early: position 5000 with lead 2000 is due 3000 ms after
    // start. Positions within the lead go at once, without unsigned wrap-around.
    const std::uint64_t ahead = item->position_ms > lead ? item->position_ms - lead : 0;
    // The cap of 2^40 ms keeps the deadline within a clock that counts 64-bit nanoseconds.
    w.sleep_until(start +
                  std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ahead, 1ull << 40))));
    if (w.listener_closed) return abandon();
    auto sent = w.write_all(item->bytes, options.write_timeout);
    if (w.listener_closed) return abandon();
    if (!sent) return stop_and_wait(sent.error());
  }
}

}  // namespace

PacketSource packet_source(codec::PreviewEncoder encoder) {
  PacketSource s;
  s.channels = static_cast<std::uint8_t>(encoder.channels());
  s.pre_skip = encoder.pre_skip();
  // The encoder lives until the last copy of the lambda is gone.
  auto shared = std::make_shared<codec::PreviewEncoder>(std::move(encoder));
  s.next = [shared] { return shared->next_packet(); };
  return s;
}

std::expected<void, std::string> send(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  Writer w{fd, false};
  return w.write_all(bytes, timeout);
}

std::expected<void, std::string> paced(int fd, PacketSource source, const PacedOptions& options) {
  return run(fd, std::move(source), options, false);
}

void closed(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    // A poll() failure other than an interruption ends the wait too.
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && drain_listener(fd) == Wait::Closed) return;
  }
}

std::expected<void, std::string> stream(int fd, PacketSource source, const PacedOptions& options) {
  return run(fd, std::move(source), options, true);
}

std::expected<void, std::string> stream(int fd, codec::PreviewEncoder encoder, const PacedOptions& options) {
  return run(fd, packet_source(std::move(encoder)), options, true);
}

}  // namespace preview::host
