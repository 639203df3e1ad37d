#include "previews/offers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/text.hpp"
#include "preview/offer.hpp"
#include "previews/cells.hpp"
#include "previews/host_server.hpp"
#include "previews/node_api.hpp"
#include "previews/preview_map.hpp"
#include "shell/log.hpp"
#include "shell/runtime.hpp"

namespace preview_offers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kWalkLimit = 10000;
constexpr auto kBlockTimeout = 20s;
constexpr auto kProvideTimeout = 120s;

// Whole runs never overlap; a second call waits for the first without
// holding a thread.
shell::AsyncLock RECONCILE_LOCK;

// Each announcement may wait on the node for two minutes (a DHT walk can take
// that long); the lane lets a whole library's worth run side by side while
// keeping them to a bounded share of the blocking pool.
constexpr unsigned kProvideLane = 64;
shell::Lane& provide_lane() {
  static shell::Lane lane(kProvideLane);
  return lane;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The extension as the path rules see it: after the last dot, none for a
// name that is only a leading dot and a word.
std::string_view extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool equals_ascii_nocase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

bool is_audio_name(std::string_view name) {
  const std::string_view ext = extension(name);
  return equals_ascii_nocase(ext, "mp3") || equals_ascii_nocase(ext, "flac");
}

std::atomic<std::uint64_t> WALKS{0};

// What a walk found: whether the folder qualifies, and the name of the track
// that made it qualify when that track lies in the folder itself.
struct Walk {
  bool found = false;
  std::string top_track;
};

Walk walk(const fs::path& folder) {
  WALKS.fetch_add(1, std::memory_order_relaxed);
  const std::string root = folder.string();
  std::vector<std::string> stack{root};
  std::size_t seen = 0;
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > kWalkLimit) {
        ::closedir(d);
        return {};
      }
      // The entry's type as the listing gives it spares a stat for all but
      // the candidate tracks (whose size counts); a file system that gives
      // no type is asked for the entry's metadata (links not followed).
      unsigned char type = e->d_type;
      const bool candidate_name = is_audio_name(name);
      if (type == DT_UNKNOWN || (type == DT_REG && candidate_name)) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
          if (candidate_name && st.st_size > 0) {
            Walk found{true, dir == root ? std::string(name) : std::string()};
            ::closedir(d);
            return found;
          }
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_DIR) stack.push_back(dir + "/" + std::string(name));
    }
    ::closedir(d);
  }
  return {};
}

// The track that made each recorded folder qualify in the last run, when it
// lay in the folder itself. While that track is still a non-empty regular
// file there, the folder still qualifies: one stat says so, where a walk
// lists the folder, so a run over a large library costs a stat per folder
// that was offered and a walk only for the folders that changed or are new.
// (Its name is an audio name, and the path resolves only through a folder.
// A folder that has since grown past the walk's 10,000 entries ahead of the
// track keeps qualifying: that bound is there to cut walks short.)
// Touched only by runs, which RECONCILE_LOCK keeps apart.
std::map<std::string, std::string> TOP_TRACKS;

bool still_qualifies(const std::string& folder, const std::string& track) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, (folder + "/" + track).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

// Offers changed in the node whose change is not on file yet. Rewriting the
// whole state file (and syncing it) per offer made a run over a large library
// spend its time there; a batch is recorded in one change once its oldest
// offer has waited kRecordEvery, or twenty times as long as the last record
// took (so the file stays a small share of a run however large it grows or
// however slow the disk is), and at the end of its phase. A crash in between
// loses at most the record of one batch: the next run puts those albums
// again (or withdraws them again, which the node answers as done).
struct RecordBatch {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRecordEvery = std::chrono::seconds(1);
  static constexpr int kRecordShare = 20;  // waiting at least this many times the last record's time

  struct Item {
    std::string hash, cid;
  };
  std::vector<Item> items;
  Clock::time_point since;
  Clock::duration last_took{};
  std::optional<std::size_t>* offers_on_file = nullptr;  // set to the file's count by each record

  void add(const std::string& hash, std::string cid = {}) {
    if (items.empty()) since = Clock::now();
    items.push_back({hash, std::move(cid)});
  }
  [[nodiscard]] bool due() const {
    return Clock::now() - since >= std::max<Clock::duration>(kRecordEvery, kRecordShare * last_took);
  }
  // One change of the file for the whole batch; the caller clears it.
  template <class Change>
  [[nodiscard]] std::expected<void, std::string> record(const fs::path& state_path, Change change) {
    const auto t0 = Clock::now();
    auto written = preview_map::update_state(state_path, [&](preview_map::HostingState& s) {
      for (const auto& item : items) change(s, item.hash);
      if (offers_on_file) *offers_on_file = s.offers.size();
    });
    last_took = Clock::now() - t0;
    return written;
  }
};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void to_json(shell::Json& j, const ReconcileResult& r) {
  j = shell::Json{{"offers", r.offers}, {"added", r.added}, {"withdrawn", r.withdrawn}, {"errors", r.errors}};
}

bool has_audio_file(const fs::path& folder) { return walk(folder).found; }

std::uint64_t folder_walks() { return WALKS.load(std::memory_order_relaxed); }

std::expected<std::string, std::string> put_offer(const std::string& content_hash) {
  const std::string cid = offer_cid(content_hash);
  auto answer = preview_node::kubo_text("block/put", {{"cid-codec", "raw"}, {"mhtype", "sha2-256"}, {"pin", "true"}},
                                        kBlockTimeout,
                                        preview_node::FormFile{"data", "offer", preview::offer::payload(content_hash)});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string key = block_put_key(*answer);
  if (key != cid)
    return std::unexpected(fmt::format("offer block CID mismatch: expected {}, Kubo returned {}", cid, key));
  return cid;
}

std::expected<void, std::string> withdraw_offer(const std::string& content_hash) {
  const std::string cid = offer_cid(content_hash);
  auto unpinned = preview_node::kubo_text("pin/rm", {{"arg", cid}}, kBlockTimeout);
  if (!unpinned && lower_ascii(unpinned.error()).find("not pinned") == std::string::npos)
    return std::unexpected(std::move(unpinned.error()));
  auto removed = preview_node::kubo_text("block/rm", {{"arg", cid}}, kBlockTimeout);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return block_rm_ok(*removed);
}

void spawn_provide(const shell::AppHandle& app, const std::string& cid) {
  app.runtime().spawn_blocking(provide_lane(), [cid] {
    auto r = preview_node::kubo_text("routing/provide", {{"arg", cid}}, kProvideTimeout);
    if (!r) shell::log::warn(kLogTarget, "preview offer provide {}: {}", cid, r.error());
  });
}

namespace {

// One run; the caller holds RECONCILE_LOCK.
Outcome run(const shell::AppHandle& app, const fs::path& state_path, const std::vector<std::string>& published,
            Reachability reachability);

}  // namespace

void preview_offers_reconcile(const shell::AppHandle& app, std::vector<std::string> published,
                              Reachability reachability, Done done) {
  auto path = preview_map::state_path(app);
  if (!path) return done(std::unexpected(std::move(path.error())));
  reconcile(app, *path, std::move(published), reachability, std::move(done));
}

void reconcile(const shell::AppHandle& app, const fs::path& state_path, std::vector<std::string> published,
               Reachability reachability, Done done) {
  RECONCILE_LOCK.lock(app.runtime(), [app, state_path, published = std::move(published), reachability,
                                      done = std::move(done)](shell::AsyncLock::Guard guard) {
    Outcome outcome;
    try {
      outcome = run(app, state_path, published, reachability);
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format("preview offer reconcile: {}", e.what()));
    }
    // Answered before the lock goes, so a later run never answers first.
    done(std::move(outcome));
    guard.unlock();
  });
}

Outcome reconcile(const shell::AppHandle& app, const fs::path& state_path, const std::vector<std::string>& published,
                  Reachability reachability) {
  std::lock_guard lock(RECONCILE_LOCK);
  return run(app, state_path, published, reachability);
}

namespace {

Outcome run(const shell::AppHandle& app, const fs::path& state_path, const std::vector<std::string>& published,
            Reachability reachability) {
  ReconcileResult result;
  const preview_map::HostingState state = preview_map::read_state(state_path);

  if (auto synced = preview_host::sync_p2p_listen(app, state_path, state.hosting); !synced)
    result.errors.push_back(std::move(synced.error()));

  std::set<std::string> published_set;
  for (const auto& p : published) {
    if (auto h = preview_map::normalize_content_hash(p)) published_set.insert(std::move(*h));
  }

  std::set<std::string> wanted;
  if (state.hosting) {
    if (reachability == Reachability::Unknown) {
      result.offers = state.offers.size();
      return result;
    }
    if (reachability == Reachability::Reachable) {
      // The published test first: it is free, and the folder tests that
      // follow touch the disk (the verdict is the same in any order).
      std::map<std::string, std::string> top_tracks;
      for (const auto& [hash, dir] : state.dirs) {
        if (!published_set.contains(hash)) continue;
        if (auto known = TOP_TRACKS.find(dir); known != TOP_TRACKS.end() && still_qualifies(dir, known->second)) {
          wanted.insert(hash);
          top_tracks.insert(TOP_TRACKS.extract(known));
          continue;
        }
        if (!is_directory(dir)) continue;
        Walk found = walk(dir);
        if (!found.found) continue;
        wanted.insert(hash);
        if (!found.top_track.empty()) top_tracks.emplace(dir, std::move(found.top_track));
      }
      TOP_TRACKS = std::move(top_tracks);
    }
  }

  // The count of offers as the last record left the file: read under its
  // lock, so no further read is needed to answer it.
  std::optional<std::size_t> offers_on_file;

  // Additions, then withdrawals, one node call after the other. The file is
  // rewritten once per batch of changed offers, not once per offer (see
  // RecordBatch); an offer is announced only once it is on file.
  RecordBatch puts;
  puts.offers_on_file = &offers_on_file;
  auto record_puts = [&]() -> std::expected<void, std::string> {
    if (puts.items.empty()) return {};
    auto recorded = puts.record(state_path, [](preview_map::HostingState& s, const std::string& hash) {
      (void)preview_map::add_offer(s, hash);
    });
    if (!recorded) {
      // The blocks were stored for a record that could not be written: take
      // them out again rather than leave pinned blocks nobody tracks.
      std::string left;
      for (const auto& item : puts.items) {
        if (auto undone = withdraw_offer(item.hash); !undone)
          left += fmt::format("{}offer block {} left in the node: {}", left.empty() ? "" : "; ", item.cid,
                              undone.error());
      }
      if (!left.empty()) return std::unexpected(fmt::format("{} ({})", recorded.error(), left));
      return std::unexpected(std::move(recorded.error()));
    }
    for (const auto& item : puts.items) spawn_provide(app, item.cid);
    result.added += puts.items.size();
    puts.items.clear();
    return {};
  };
  for (const auto& hash : wanted) {
    if (state.offers.contains(hash)) continue;
    auto cid = put_offer(hash);
    if (!cid) {
      result.errors.push_back(std::move(cid.error()));
      continue;
    }
    puts.add(hash, std::move(*cid));
    if (puts.due())
      if (auto r = record_puts(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = record_puts(); !r) return std::unexpected(std::move(r.error()));

  RecordBatch withdrawals;
  withdrawals.offers_on_file = &offers_on_file;
  auto record_withdrawals = [&]() -> std::expected<void, std::string> {
    if (withdrawals.items.empty()) return {};
    auto recorded = withdrawals.record(state_path, [](preview_map::HostingState& s, const std::string& hash) {
      (void)preview_map::withdraw_offer(s, hash);
    });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    result.withdrawn += withdrawals.items.size();
    withdrawals.items.clear();
    return {};
  };
  for (const auto& hash : state.offers) {
    if (wanted.contains(hash)) continue;
    if (auto done = withdraw_offer(hash); !done) {
      result.errors.push_back(std::move(done.error()));
      continue;
    }
    withdrawals.add(hash);
    if (withdrawals.due())
      if (auto r = record_withdrawals(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = record_withdrawals(); !r) return std::unexpected(std::move(r.error()));

  result.offers = offers_on_file ? *offers_on_file : state.offers.size();
  for (const auto& e : result.errors) shell::log::warn(kLogTarget, "preview offer reconcile: {}", e);
  return result;
}

}  // namespace

}  // namespace preview_offers
