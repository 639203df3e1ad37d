// The preview host: serves paced previews of the albums this program offers,
// one stream per peer and at most `cap` streams at once. The local IPFS node
// hands every incoming preview connection to its loopback listener.
//
// Everything here is blocking: the accept loop holds one thread and every
// connection gets a thread of its own for its whole life (a stream keeps its
// encoder busy for as long as the file lasts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "preview/files.hpp"
#include "preview/io.hpp"
#include "preview/protocol.hpp"

namespace preview {

// The application's lookup from a normalized content hash to the album's
// folder. Called from several connection threads at once.
class FolderSource {
 public:
  virtual ~FolderSource() = default;
  virtual std::optional<std::filesystem::path> folder(const std::string& content_hash) = 0;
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

  const std::string& peer() const { return peer_; }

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

  static std::shared_ptr<Host> create(std::unique_ptr<FolderSource> folders, std::size_t cap);

  // Installs the observer (dropping any earlier one) and calls it at once.
  void set_observer(Observer observer);
  void notify();
  std::size_t cap() const { return cap_.load(); }
  std::size_t active() const { return active_.load(); }
  // A lower cap ends no running stream; it only refuses new ones.
  void set_cap(std::size_t cap);

  // None when the peer already holds a slot or all `cap` slots are taken.
  static std::optional<Slot> take_slot(const std::shared_ptr<Host>& host, std::string_view peer);

  // Replaces the logger; the default writes warnings to standard error.
  void set_logger(Logger logger);
  void log(LogLevel level, std::string_view message) const;

  void set_timeouts(const Timeouts& t) { timeouts_ = t; }
  const Timeouts& timeouts() const { return timeouts_; }

  FolderSource& folders() { return *folders_; }
  files::DurationCache& durations() { return durations_; }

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
  std::expected<std::size_t, io::Error> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// One line of at most `limit` bytes (with its "\n") within `timeout`; the
// line end and one "\r" before it are removed. Errors: "read timed out",
// "read: {}", "line too long or stream closed".
std::expected<std::string, std::string> read_line_bounded(io::BufReader& reader, DeadlineReader& source,
                                                          std::size_t limit, std::chrono::milliseconds timeout);

// Writes the refusal (with the list, when not empty) and shuts down writing.
std::expected<void, std::string> refuse(int fd, Refusal refusal, const std::vector<AudioFile>& files,
                                        std::chrono::milliseconds write_timeout);

// Handles one accepted connection to its end and closes it.
std::expected<void, std::string> handle(const std::shared_ptr<Host>& host, int fd);

// Accepts on a bound, listening socket for ever; each connection is handled
// on a thread of its own. An accept error is logged and retried after 200 ms.
[[noreturn]] void serve(const std::shared_ptr<Host>& host, int listen_fd);

}  // namespace host
}  // namespace preview
