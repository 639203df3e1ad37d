#pragma once
// The listening session: one attempt to play one file of one album from a
// position, from whichever peer offers it, with failover between peers. The
// commands preview_play, preview_stop and preview_warm start, stop and
// prepare sessions; each session reports through "preview-listen" events and
// ends with exactly one of "ended", "stopped", "error" or "unavailable".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "preview/protocol_types.hpp"
#include "previews/cells.hpp"
#include "previews/played.hpp"
#include "previews/search.hpp"
#include "shell/app.hpp"

namespace preview_listen {

using Clock = std::chrono::steady_clock;
using Flag = std::shared_ptr<std::atomic<bool>>;

// The commands' error: its message is what the page sees.
struct ListenError {
  std::string message;
};
[[nodiscard]] inline const std::string& error_text(const ListenError& e) { return e.message; }

inline constexpr const char* kEvent = "preview-listen";
inline constexpr const char* kInvalidHash = "Invalid content hash.";
inline constexpr const char* kRefusedText = "The host refused this file or offset.";
inline constexpr const char* kDroppedText = "The peer stopped sending or sent too slowly, and no other peer answered.";

// The payload of every "preview-listen" event; file names a peer sent stay
// JSON data in it.
struct PreviewEvent {
  std::uint64_t session = 0;
  std::string state;
  std::string content_hash;
  std::vector<preview::FileEntry> files;
  std::uint32_t file = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t position_ms = 0;
  std::optional<std::string> message;
};
// Keys in the fixed order: session, state, contentHash, files, file, startMs, positionMs, message.
[[nodiscard]] nlohmann::ordered_json to_json(const PreviewEvent& e);

// One attempt's forward and, once asked, its connection; dropping it closes both.
class Link {
 public:
  virtual ~Link() = default;
};

// Everything a session does to the world. The program's set talks to the IPFS
// node and the sound device; tests pass fakes and a clock of their own.
struct Ops {
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const PreviewEvent&)> emit;
  std::function<void(const std::string&)> log;

  std::function<std::optional<search::CachedPeers>(const std::string& hash)> cache_get;
  std::function<void(const std::string& hash, const std::function<void(search::CachedPeers&)>& change)> cache_update;
  std::function<search::Subscription(const std::string& hash)> start_search;
  // Until the search changes or `at_most` has passed.
  std::function<void(search::Subscription&, std::chrono::milliseconds at_most)> wait_search;

  std::function<std::expected<void, std::string>(const search::Provider&)> dial;
  std::function<std::expected<std::unique_ptr<Link>, std::string>(const std::string& peer)> open_forward;
  // Asks through the link's forward; the connection stays in the link.
  std::function<std::expected<preview::Answer, std::string>(Link&, const std::string& hash, std::uint32_t file,
                                                             std::uint64_t position_ms)>
      ask;
  // Plays the link's connection; progress gets (ms played, buffering).
  std::function<Played(Link&, std::uint64_t expected_ms, const std::function<void(std::uint64_t, bool)>& progress)>
      play;
};

// The fixed context of one session.
struct Session {
  std::string content_hash;  // normalized
  std::vector<preview::FileEntry> files;
  std::optional<std::string> last_peer;
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = 0;
  std::uint64_t start_ms = 0;
  std::uint32_t file = 0;
};

// The session body, to its one final event. Blocks the calling thread (a job
// of the blocking pool in the program); waits first, at most 3 s, for the
// session it replaced.
void run(Session session, const Flag& replaced_done, const Ops& ops);

// Takes the current session out of CURRENT and sets its stop flag; its done flag, if any.
std::optional<Flag> stop_current();

// Stops the current session and installs a new one with the next id in one
// hold of the CURRENT lock, so two quick plays can never leave a session
// running that nobody can stop.
struct Installed {
  Current current;
  std::optional<Flag> replaced_done;
};
[[nodiscard]] Installed replace_current();

// The program's operations, events going out through `app`.
[[nodiscard]] Ops real_ops(const shell::AppHandle& app, const Flag& stop);

// The three commands of the dispatch table.
[[nodiscard]] std::expected<std::uint64_t, ListenError> preview_play(const shell::AppHandle& app,
                                                                     const std::string& content_hash,
                                                                     std::uint32_t file, std::uint64_t start_ms,
                                                                     const std::optional<std::string>& last_peer);
void preview_stop();
[[nodiscard]] std::expected<void, ListenError> preview_warm(const shell::AppHandle& app,
                                                            const std::string& content_hash);

}  // namespace preview_listen
