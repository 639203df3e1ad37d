#pragma once
// Bringing an album folder into the library without copying its data: every
// non-empty file gets a hard link in a new folder directly under the root,
// folders are recreated and empty files created empty. The album is assembled
// in a hidden scratch folder of the root and published by one rename, so the
// library never shows a half-built album. The source is only read.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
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

// What the walk found, in walk order (a folder before its contents). Each
// entry is a small record naming its folder, and the names sit in large
// blocks that are filled and never moved: a 10,000-file album costs no
// allocation per file and no copying as it grows (fresh pages are the main
// cost of a big walk). Whole paths are put together only when asked for.
class ImportSet {
 public:
  static constexpr std::size_t kTop = static_cast<std::size_t>(-1);  // the album folder itself

  explicit ImportSet(std::string album) : album_(std::move(album)) {}

  // Appends an entry of `folder` (kTop or a folder entry); `fixed` is its
  // repaired name, empty when that is the name as read.
  std::size_t add(std::size_t folder, std::string_view name, std::string_view fixed, std::uint8_t kind);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::uint8_t kind(std::size_t i) const { return static_cast<std::uint8_t>(entries_[i].kind); }
  [[nodiscard]] std::size_t folder(std::size_t i) const { return entries_[i].folder; }
  // The name as read, and the repaired one.
  [[nodiscard]] const char* name(std::size_t i) const { return text(entries_[i].name); }
  [[nodiscard]] const char* fixed(std::size_t i) const;
  // In the user's album, names as read; kTop gives the album folder.
  [[nodiscard]] std::string source(std::size_t i) const;
  // Below the album folder, '/'-joined repaired names; kTop gives "".
  [[nodiscard]] std::string rel(std::size_t i) const;

 private:
  // Large enough for any name and its repaired form together.
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  struct Entry {
    std::size_t folder;           // index of the folder's entry, or kTop
    std::uint64_t name : 56;      // where the name as read starts, then NUL, the repaired name or nothing, NUL
    std::uint64_t kind : 8;       // Kind
  };
  [[nodiscard]] const char* text(std::size_t at) const { return blocks_[at / kBlock].get() + at % kBlock; }
  // The entries from the album folder down to i.
  void chain(std::size_t i, std::vector<std::size_t>& out) const;

  std::string album_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;  // bytes taken in the last block
  std::deque<Entry> entries_;
};

// The new album folder in the library.
[[nodiscard]] Result<fs::path> link_into_library(const fs::path& album, const fs::path& root);
// Proves with a throw-away link per file that linking would succeed.
[[nodiscard]] Result<void> link_check(const fs::path& album, const fs::path& root);

// The destination root/<album name>, or nothing when the album already lies in the library.
[[nodiscard]] Result<std::optional<fs::path>> placement(const fs::path& album, const fs::path& root);
// The walk, requiring at least one non-empty audio file.
[[nodiscard]] Result<ImportSet> walk_import_set(const fs::path& album);
[[nodiscard]] Result<void> build_staged_album(const fs::path& staged, const ImportSet& entries, const fs::path& root);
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
