#pragma once
// Bringing an album folder into the library without copying its data: every
// non-empty file gets a hard link in a new folder directly under the root,
// folders are recreated and empty files created empty. The album is assembled
// in a hidden scratch folder of the root and published by one rename, so the
// library never shows a half-built album. The source is only read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace library {

// Makes links and link checks exclusive in the process, so a sweep never
// removes the scratch folder of a running operation.
extern std::mutex LINK_LOCK;

namespace import_link {

namespace fs = std::filesystem;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kLogTarget = "app_lib::library::import_link";
inline constexpr std::string_view kScratchPrefix = ".quillmarsh-link-";
inline constexpr std::string_view kStagingPrefix = ".quillmarsh-link-staging-";
inline constexpr std::string_view kProbePrefix = ".quillmarsh-link-probe-";

enum Kind : std::uint8_t { kFolder = 0, kEmptyFile = 1, kFile = 2 };

struct ImportEntry {
  std::string source;     // in the user's album, names as read
  std::string rel;        // below the album folder, '/'-joined repaired names
  std::uint8_t kind = 0;  // Kind
};

// The new album folder in the library.
[[nodiscard]] Result<fs::path> link_into_library(const fs::path& album, const fs::path& root);
// Proves with a throw-away link per file that linking would succeed.
[[nodiscard]] Result<void> link_check(const fs::path& album, const fs::path& root);

// The destination root/<album name>, or nothing when the album already lies in the library.
[[nodiscard]] Result<std::optional<fs::path>> placement(const fs::path& album, const fs::path& root);
// The walk, requiring at least one non-empty audio file.
[[nodiscard]] Result<std::vector<ImportEntry>> walk_import_set(const fs::path& album);
[[nodiscard]] Result<void> walk_import_dir(const fs::path& dir, const std::string& prefix,
                                           std::vector<ImportEntry>& out);
[[nodiscard]] Result<void> build_staged_album(const fs::path& staged, const std::vector<ImportEntry>& entries,
                                              const fs::path& root);
// Removes scratch folders left by a crash or a failed removal.
[[nodiscard]] Result<void> sweep_link_scratch(const fs::path& root);
[[nodiscard]] Result<fs::path> new_scratch_dir(const fs::path& root, std::string_view prefix);
[[nodiscard]] Result<void> remove_scratch(const fs::path& path);
[[nodiscard]] Result<void> require_regular(const fs::path& path, std::string_view rel);

[[nodiscard]] std::string link_error(std::string_view rel, const std::error_code& ec, const fs::path& root);
[[nodiscard]] std::string exists_message(const fs::path& dest);
[[nodiscard]] std::string rel_display(std::string_view rel);

// True for the audio extensions an album must hold one of (ASCII case-insensitive).
[[nodiscard]] bool has_audio_extension(std::string_view rel);

}  // namespace import_link
}  // namespace library
