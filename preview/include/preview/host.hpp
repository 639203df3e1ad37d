// The preview host: serves paced previews of the albums this program offers,
// one stream per peer and at most `cap` streams at once. The local IPFS node
// hands every incoming preview connection to its loopback listener.
//
// Everything here is blocking: the accept loop holds one thread and every
// connection gets a thread of its own for its whole life (a stream keeps its
// encoder busy for as long as the file lasts).
//
// Paced sending (paced.cpp) of an accepted stream: the WebM header, then one
// Cluster per second of Opus audio, at most 10 s ahead of real time. The
// encoder runs on a thread of its own and hands finished pieces over a
// channel of two, so it never runs far ahead of the socket. The listener's
// direction is watched the whole time: its end of file ends the stream.
// Sockets are used with per-call non-blocking flags, so the caller may leave
// the descriptor in either mode; SIGPIPE is never raised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "preview/codec.hpp"
#include "preview/files.hpp"
#include "preview/io.hpp"
#include "preview/protocol.hpp"

namespace preview {

// The application's lookup from a normalized content hash to the album's
// folder. Called from several connection threads at once.
class FolderSource {
 public:
  virtual ~FolderSource() = default;
  [[nodiscard]] virtual std::optional<std::filesystem::path> folder(const std::string& content_hash) = 0;
};

enum class LogLevel { Debug, Info, Warn };

class Host;

// The right to send one stream; releasing it (destruction) frees the slot and
// notifies the observer.
class Slot {
 public:
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot();

  [[nodiscard]] const std::string& peer() const { return peer_; }

 private:
  friend class Host;
  Slot(std::string peer, std::shared_ptr<Host> host) : peer_(std::move(peer)), host_(std::move(host)) {}
  std::string peer_;
  std::shared_ptr<Host> host_;
};

class Host {
 public:
  // Called with (active, cap) on every change of either.
  using Observer = std::function<void(std::size_t active, std::size_t cap)>;
  // Every record carries kLogTarget as its target.
  using Logger = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

  static constexpr std::string_view kLogTarget = "quillmarsh_preview::host";

  // How long a peer may take; the defaults are the protocol's. Set them
  // before serving: connections read them without a lock.
  struct Timeouts {
    std::chrono::milliseconds peer_line{5000};
    std::chrono::milliseconds request_line{10000};
    std::chrono::milliseconds write{30000};
  };

  [[nodiscard]] static std::shared_ptr<Host> create(std::unique_ptr<FolderSource> folders, std::size_t cap);

  // Installs the observer (dropping any earlier one) and calls it at once.
  void set_observer(Observer observer);
  void notify();
  [[nodiscard]] std::size_t cap() const { return cap_.load(); }
  [[nodiscard]] std::size_t active() const { return active_.load(); }
  // A lower cap ends no running stream; it only refuses new ones.
  void set_cap(std::size_t cap);

  // None when the peer already holds a slot or all `cap` slots are taken.
  [[nodiscard]] static std::optional<Slot> take_slot(const std::shared_ptr<Host>& host, std::string_view peer);

  // Replaces the logger; the default writes warnings to standard error.
  void set_logger(Logger logger);
  void log(LogLevel level, std::string_view message) const;

  void set_timeouts(const Timeouts& t) { timeouts_ = t; }
  [[nodiscard]] const Timeouts& timeouts() const { return timeouts_; }

  [[nodiscard]] FolderSource& folders() { return *folders_; }
  [[nodiscard]] files::DurationCache& durations() { return durations_; }

 private:
  friend class Slot;
  explicit Host(std::unique_ptr<FolderSource> folders, std::size_t cap);
  void release(const std::string& peer);

  std::unique_ptr<FolderSource> folders_;
  std::mutex observer_mutex_;
  Observer observer_;
  std::atomic<std::size_t> cap_;
  std::atomic<std::size_t> active_{0};
  std::mutex peers_mutex_;
  std::unordered_set<std::string> peers_;
  files::DurationCache durations_;
  mutable std::mutex logger_mutex_;
  Logger logger_;
  Timeouts timeouts_;
};

namespace host {

// Reads a socket it does not own, waiting for data no later than a deadline
// shared by all reads until it is changed (a slow peer cannot stretch a line
// by trickling bytes).
class DeadlineReader final : public io::ByteReader {
 public:
  explicit DeadlineReader(int fd) : fd_(fd) {}
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  [[nodiscard]] std::expected<std::size_t, io::Error> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// One line of at most `limit` bytes (with its "\n") within `timeout`; the
// line end and one "\r" before it are removed. Errors: "read timed out",
// "read: {}", "line too long or stream closed".
[[nodiscard]] std::expected<std::string, std::string> read_line_bounded(io::BufReader& reader, DeadlineReader& source,
                                                                        std::size_t limit,
                                                                        std::chrono::milliseconds timeout);

// Writes the refusal (with the list, when not empty) and shuts down writing.
[[nodiscard]] std::expected<void, std::string> refuse(int fd, Refusal refusal, const std::vector<AudioFile>& files,
                                                      std::chrono::milliseconds write_timeout);

// Handles one accepted connection to its end and closes it.
[[nodiscard]] std::expected<void, std::string> handle(const std::shared_ptr<Host>& host, int fd);

// Accepts on a bound, listening socket until `stop` is requested; each
// connection is handled on a thread of its own. An accept error is logged and
// retried after 200 ms. A stop request wakes the loop at once (it waits in
// poll() on the socket and an eventfd that the request signals) and serve
// returns without accepting again; with a token that can never be stopped it
// serves for ever. Stopping ends the accept loop only: streams in progress are
// not cut, they run to their end on their own threads (which hold the Host).
// The caller still owns and closes `listen_fd`.
void serve(const std::shared_ptr<Host>& host, int listen_fd, std::stop_token stop = {});

// ---- paced sending ----------------------------------------------------------

inline constexpr std::size_t kClusterPackets = 50;  // 1 s of 20 ms packets
inline constexpr std::chrono::milliseconds kLead{10000};
inline constexpr std::chrono::milliseconds kWriteTimeout{30000};

// What the encoder thread pulls packets from: a PreviewEncoder, or anything
// else that yields 20 ms Opus packets (tests, tools).
struct PacketSource {
  std::uint8_t channels = 2;
  std::uint16_t pre_skip = codec::kDefaultPreSkip;
  // Next packet; none at the end; an error text ends the stream after the
  // packets gathered so far.
  std::function<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>()> next;
};

[[nodiscard]] PacketSource packet_source(codec::PreviewEncoder encoder);

struct PacedOptions {
  std::chrono::milliseconds lead = kLead;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  // Called with "preview encode: {}" when the encoder fails mid-file; the
  // default writes the line to standard error.
  std::function<void(const std::string&)> warn;
};

// Writes all bytes within `timeout`. Errors: "listener stopped reading",
// "write: {}".
[[nodiscard]] std::expected<void, std::string> send(int fd, std::span<const std::uint8_t> bytes,
                                                    std::chrono::milliseconds timeout = kWriteTimeout);

// Encodes and writes the whole stream paced, without watching the listener.
[[nodiscard]] std::expected<void, std::string> paced(int fd, PacketSource source, const PacedOptions& options = {});

// Blocks until the listener's direction of `fd` reaches end of file or fails,
// discarding what it sends.
void closed(int fd);

// paced() while watching closed(): "listener closed" when the listener leaves
// first (the encoder thread is abandoned and ends at its next hand-over);
// otherwise paced()'s result. The caller then shuts down writing.
[[nodiscard]] std::expected<void, std::string> stream(int fd, PacketSource source, const PacedOptions& options = {});
[[nodiscard]] std::expected<void, std::string> stream(int fd, codec::PreviewEncoder encoder,
                                                      const PacedOptions& options = {});

}  // namespace host
}  // namespace preview
