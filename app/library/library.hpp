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

// Writes {"libraryRoot": ...} to `file` through a flushed temporary sibling.
[[nodiscard]] Result<void> write_library_root_file(const fs::path& file, const fs::path& root);

// Moves a folder, copying across file systems when a rename cannot.
[[nodiscard]] Result<void> relocate_dir(const fs::path& from, const fs::path& to);

// Recursive copy (content and permission bits; a symbolic link is copied as the
// file it points to). The first error ends it.
[[nodiscard]] std::expected<void, std::error_code> copy_dir_all(const fs::path& from, const fs::path& to);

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
