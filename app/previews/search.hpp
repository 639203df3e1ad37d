#pragma once
// Finding the peers that offer an album: the provider search through the
// local IPFS node (shared by every session that wants the same album while it
// runs), the kept peers of each album (24 hours, reordered by what each peer
// did).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "preview/protocol_types.hpp"
#include "previews/node_api.hpp"

namespace preview_listen::search {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;
using Cancel = preview_node::Cancel;

// One providing peer.
struct Provider {
  std::string id;
  std::vector<std::string> addrs;
  bool operator==(const Provider&) const = default;
};

// ---- reading the node's routing answers ----

// Providers of the JSON lines in `text` ("Type" 4 events), in the order met,
// each id once (its first addresses), the own id left out. Lines that are not
// JSON, other event types and malformed entries add nothing.
[[nodiscard]] std::vector<Provider> parse_providers(std::string_view text, std::string_view own_id);

// Appends the providers not yet listed (by id); true when the list grew.
bool add_found(std::vector<Provider>& list, const std::vector<Provider>& found);

// Cuts a streamed body into lines: feed() returns each complete line (its
// "\n" included), finish() what is left without one.
class LineSplitter {
 public:
  [[nodiscard]] std::vector<std::string> feed(std::string_view chunk);
  [[nodiscard]] std::string finish();

 private:
  std::string buffer_;
};

// ---- one running search, shared with its followers ----

struct Search {
  std::vector<Provider> providers;  // in the order found, each id once
  std::optional<std::string> error;
  bool done = false;
};

// The search's value with one writer and many readers; a reader can wait for
// the next change.
class SearchChannel {
 public:
  // Adds the new providers; followers are woken only when the list grew.
  void add(const std::vector<Provider>& found);
  // Marks the search done with its error (none on success) and wakes everyone.
  void finish(std::optional<std::string> error);
  [[nodiscard]] Search snapshot() const;

 private:
  friend class Subscription;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Search value_;
  std::uint64_t version_ = 0;
};

class Subscription {
 public:
  explicit Subscription(std::shared_ptr<SearchChannel> channel) : channel_(std::move(channel)) {}

  struct News {
    std::vector<Provider> fresh;  // found since the last look
    bool done = false;
    std::optional<std::string> error;
  };
  // The providers found since the last call; marks the current value seen.
  [[nodiscard]] News take_new();
  // Until the value changes after the last take_new (at once when it already
  // did or the search is done), or `at_most` has passed.
  void wait_change(std::chrono::milliseconds at_most);

 private:
  std::shared_ptr<SearchChannel> channel_;
  std::size_t seen_ = 0;
  std::uint64_t seen_version_ = 0;
};

// Runs a job in the background (the runtime's blocking pool in the program).
using Spawn = std::function<void(std::function<void()>)>;

// A subscription to the album's running search, started (with `spawn`) when
// none runs. The search stores what it found among the kept peers when it ends.
[[nodiscard]] Subscription start_search(const std::string& content_hash, const Spawn& spawn);

// One search to its end: the node's own id, then "routing/findprovs" for the
// album's offer CID (20 providers, 30 s), read line by line into `channel`.
// Success, or "findprovs: {}" / "findprovs failed: {}".
[[nodiscard]] std::expected<void, std::string> find_providers(const std::string& content_hash,
                                                              SearchChannel& channel);

// ---- kept peers ----

inline constexpr std::chrono::seconds kKeepFor{86400};

struct CachedPeers {
  std::vector<Provider> peers;  // in order of preference, each id once
  std::vector<preview::FileEntry> files;
  Clock::time_point at;

  // To the front (inserted when not kept); the files become `files`.
  void promote(const Provider& provider, std::vector<preview::FileEntry> files);
  // To the end, when kept.
  void demote(std::string_view id);
  // Out of the list.
  void forget(std::string_view id);
};

// Merges a search's providers into the album's kept peers at `now`.
void keep_found(const std::string& content_hash, const std::vector<Provider>& found, Clock::time_point now);
// A copy of the album's fresh entry (stale entries of every album are dropped).
[[nodiscard]] std::optional<CachedPeers> cache_get(const std::string& content_hash, Clock::time_point now);
// Applies one change to the album's entry, making it (fresh from `now`) when missing.
void cache_update(const std::string& content_hash, const std::function<void(CachedPeers&)>& change,
                  Clock::time_point now);

// The order in which a session asks its kept peers, and the last peer held
// back (asked only when the queue is empty).
struct KeptOrder {
  std::deque<Provider> queue;
  std::optional<Provider> held;
};
[[nodiscard]] KeptOrder kept_order(std::vector<Provider> kept, const std::optional<std::string>& last_peer);

}  // namespace preview_listen::search
