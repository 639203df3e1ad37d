#pragma once
// Preview offers: which recorded albums are announced as previewable. For an
// album that should be offered the node stores and pins its offer block and
// announces it; for one that should no longer be, the node unpins and drops
// the block. The record of current offers is the hosting state file's
// `offers`, which the preview host also consults before serving.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "previews/node_answers.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace preview_offers {

inline constexpr std::string_view kLogTarget = "app_lib::preview_offers";

// The page's verdict on whether peers can reach this node.
enum class Reachability { Reachable, NotReachable, Unknown };

struct ReconcileResult {
  std::size_t offers = 0;     // entries of `offers` when the run ends
  std::size_t added = 0;      // offers put into the node and recorded
  std::size_t withdrawn = 0;  // offers removed from the node and the record
  std::vector<std::string> errors;
  bool operator==(const ReconcileResult&) const = default;
};
void to_json(shell::Json& j, const ReconcileResult& r);

// Whether the folder holds, at any depth, a non-empty MP3 or FLAC file. At
// most 10,000 entries are looked at; symbolic links are never followed.
[[nodiscard]] bool has_audio_file(const std::filesystem::path& folder);

// How many folder walks (has_audio_file and the runs' own) this process has
// made: tests tell from it which folders a run looked into.
[[nodiscard]] std::uint64_t folder_walks();

// Stores and pins the album's offer block; its CID text, or the node's error,
// or "offer block CID mismatch: expected {}, Kubo returned {}".
[[nodiscard]] std::expected<std::string, std::string> put_offer(const std::string& content_hash);

// Unpins ("not pinned" is fine) and removes the album's offer block.
[[nodiscard]] std::expected<void, std::string> withdraw_offer(const std::string& content_hash);

// Announces the block in the background (routing/provide, 120 s); a failure
// is only logged. Announcements run side by side in a lane of their own, so
// slow ones never hold threads that sessions or other commands need.
void spawn_provide(const shell::AppHandle& app, const std::string& cid);

using Outcome = std::expected<ReconcileResult, std::string>;
using Done = std::function<void(Outcome)>;

// The front-end command: the state file's path from the application handle,
// then a run once no other run holds the lock; `done` gets the answer.
void preview_offers_reconcile(const shell::AppHandle& app, std::vector<std::string> published,
                              Reachability reachability, Done done);

// One run over the given state file once the reconcile lock is free. A run
// waiting for the lock holds no thread; runs answer in the order they asked.
void reconcile(const shell::AppHandle& app, const std::filesystem::path& state_path,
               std::vector<std::string> published, Reachability reachability, Done done);

// The same, waiting for the lock on the calling thread: for callers outside
// the runtime (tools, tests).
[[nodiscard]] Outcome reconcile(const shell::AppHandle& app, const std::filesystem::path& state_path,
                                const std::vector<std::string>& published, Reachability reachability);

}  // namespace preview_offers
