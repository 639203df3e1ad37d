#pragma once
// The library root: the one folder that holds the user's albums and the IPFS
// repository. Resolved once per run, cached in LibraryState, remembered across
// runs in library.json in the configuration folder. Also the application data
// and configuration folders, and the path rules shared by the picked-folder
// checks and album linking.
//
// Every operation fails with a plain message text that goes to the page as is.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file.hpp"
#include "library/state.hpp"
#include "shell/app.hpp"

namespace library {

namespace fs = std::filesystem;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kLibraryFile = "library.json";
inline constexpr std::string_view kDefaultRootName = "Quillmarsh";
inline constexpr std::string_view kWriteProbe = ".quillmarsh-write-probe";
inline constexpr std::string_view kSidecarRepo = ".quillmarsh-ipfs";
inline constexpr std::string_view kLogTarget = "app_lib::library";
// Beside library.json: what a root change that moves the repository intends,
// from before the first change on disk until the move is complete.
inline constexpr std::string_view kMoveRecordFile = "library-move.json";
// Beside a folder being copied across file systems, until it is whole.
inline constexpr std::string_view kStagingSuffix = ".moving";

// The cache of LibraryState: a copy of the root, or nothing; and its replacement.
[[nodiscard]] std::optional<fs::path> cached_root(LibraryState& state);
void cache_root(LibraryState& state, const fs::path& root);

[[nodiscard]] Result<fs::path> app_data_dir(const shell::AppHandle& app);    // "app data dir: {}"
[[nodiscard]] Result<fs::path> app_config_dir(const shell::AppHandle& app);  // "app config dir: {}"

// The root: the cached one when a state is given and holds it; otherwise the one
// library.json names (validated), or the default ~/Quillmarsh (validated and
// written to library.json). Without a state the cache is neither read nor filled.
[[nodiscard]] Result<fs::path> ensure_library_root(const shell::AppHandle& app, LibraryState* state);

// The normalized, existing, writable root, or why not.
[[nodiscard]] Result<fs::path> validate_library_root(const fs::path& candidate);

// Validates the candidate, writes library.json, then replaces the cache.
[[nodiscard]] Result<fs::path> persist_library_root(const shell::AppHandle& app, LibraryState& state,
                                                    const fs::path& candidate);

// Writes {"libraryRoot": ...} to `file` through a flushed temporary sibling,
// holding the file's cross-process lock.
[[nodiscard]] Result<void> write_library_root_file(const fs::path& file, const fs::path& root);

// Moves a folder, copying across file systems when a rename cannot. A copy
// grows under a staging sibling and is renamed into place whole, so a copy cut
// short never stands at `to`.
[[nodiscard]] Result<void> relocate_dir(const fs::path& from, const fs::path& to);

// Recursive copy (content and permission bits of files and folders; a symbolic
// link is copied as the file it points to). The first error ends it.
[[nodiscard]] std::expected<void, std::error_code> copy_dir_all(const fs::path& from, const fs::path& to);

// Nothing, or what in the tree a copy to another file system cannot take (a
// link to nothing or to a folder, a FIFO, a device, an unreadable folder),
// named by its path. Runs before anything is stopped or copied.
[[nodiscard]] Result<void> check_copyable(const fs::path& dir);

// True when `to_parent` lies on another file system than `from`, so that a
// move becomes a copy.
[[nodiscard]] bool crosses_devices(const fs::path& from, const fs::path& to_parent);

// --- changing the root together with the repository folder ---
//
// A root change runs under a lock that every instance of the program shares,
// and so does every start of the node: one change at a time, and no node
// starting on a repository that is being moved. Before the first change on
// disk the change writes a record of what it intends (kMoveRecordFile); a
// process killed at any moment leaves either the old root recorded with its
// whole repository, or the new root with it, and the record says which to
// finish or undo.

class RootChangeLock {
 public:
  RootChangeLock(base::file::Lock lock, fs::path config_dir)
      : lock_(std::move(lock)), config_dir_(std::move(config_dir)) {}
  [[nodiscard]] const fs::path& config_dir() const { return config_dir_; }

 private:
  base::file::Lock lock_;
  fs::path config_dir_;
};

// Waits for the lock. "library move lock: {}" when it cannot be taken.
[[nodiscard]] Result<RootChangeLock> lock_root_change(const shell::AppHandle& app);

// Finishes or undoes the change a killed process left: finished (the new root
// recorded, the old copy removed) when the repository reached the new root
// whole, else undone (a partial copy removed, the old root kept).
[[nodiscard]] Result<void> recover_root_change(const RootChangeLock& lock);

// The root as library.json names it now, which another instance may have
// changed: the cache is replaced when the file names another root, and filled
// as ensure_library_root would when empty.
[[nodiscard]] Result<fs::path> reload_library_root(const shell::AppHandle& app, LibraryState& state,
                                                   const RootChangeLock& lock);

// Records `new_root` (validated once more) in library.json and the cache.
// With `move`, the repository folder of `from_root` moves into `new_root`
// first ("nothing to move", "destination already exists" and the copy's
// messages as for relocate_dir); if the recording then fails, it moves back.
[[nodiscard]] Result<fs::path> change_root(const RootChangeLock& lock, LibraryState& state, const fs::path& from_root,
                                           const fs::path& new_root, bool move);

// Called with the name of each step a move passes ("intent", "copy" after each
// file copied, "copied", "placed", "recorded", "remove" after each entry of the
// old tree removed), so that tests can stop a process at a chosen moment.
using MoveStepHook = void (*)(std::string_view step);
void set_move_step_hook(MoveStepHook hook);

// The path as text (invalid UTF-8 replaced) without trailing '/' and '\'; a path
// that would become empty is returned unchanged. Nothing else is touched.
[[nodiscard]] fs::path normalize_abs(const fs::path& path);

// True when `path` is `root` or lies inside it, by whole components. A path with
// a ".." component is never under the root.
[[nodiscard]] bool is_under_root(const fs::path& path, const fs::path& root);

// True when `path` equals `base` or lies inside it, comparing whole components
// as given (repeated separators and "." components make no difference).
[[nodiscard]] bool starts_with_components(const fs::path& path, const fs::path& base);

// Body of get_library_root: the root as text.
[[nodiscard]] Result<std::string> get_library_root(const shell::AppHandle& app, LibraryState& state);

// --- helpers shared by the library modules ---

// The system calls see a path only up to its first NUL, while our checks see
// all of it: a path argument holding one is refused before anything is touched.
inline constexpr std::string_view kNulInPath = "path contains a NUL character";
[[nodiscard]] inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An operating-system error as the program shows it: "<text> (os error N)".
[[nodiscard]] std::string os_error_text(const std::error_code& ec);
// True when any plain component of the path equals `name`.
[[nodiscard]] bool has_component(const fs::path& path, std::string_view name);

}  // namespace library
