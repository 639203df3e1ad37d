#pragma once
// Folders the page may make us read or write: the folder picked last in the
// folder dialog, or the library root. Also the safe joining of a release-relative
// path under a destination folder, the album listing, and the error shared by
// the picked-folder commands, album linking, release downloads and archive saves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/http.hpp"
#include "library/state.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace fs_download {

namespace fs = std::filesystem;

// Text of a message, of the HTTP client's error, or of an I/O error.
class FsDownloadError {
 public:
  struct Message {
    std::string text;
  };
  struct Http {
    base::http::Error error;
  };
  struct Io {
    std::error_code code;
  };

  FsDownloadError(Message m) : v_(std::move(m)) {}
  FsDownloadError(Http e) : v_(std::move(e)) {}
  FsDownloadError(Io e) : v_(std::move(e)) {}
  [[nodiscard]] static FsDownloadError message(std::string text) { return FsDownloadError(Message{std::move(text)}); }
  [[nodiscard]] static FsDownloadError http(base::http::Error e) { return FsDownloadError(Http{std::move(e)}); }
  [[nodiscard]] static FsDownloadError io(std::error_code ec) { return FsDownloadError(Io{ec}); }

  // The message itself, the HTTP client's error text, or "<text> (os error N)".
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool is_message() const { return std::holds_alternative<Message>(v_); }
  [[nodiscard]] bool is_http() const { return std::holds_alternative<Http>(v_); }
  [[nodiscard]] bool is_io() const { return std::holds_alternative<Io>(v_); }
  [[nodiscard]] const std::variant<Message, Http, Io>& value() const { return v_; }

 private:
  std::variant<Message, Http, Io> v_;
};

// The text a failed command sends to the page.
[[nodiscard]] inline std::string error_text(const FsDownloadError& e) { return e.text(); }

template <class T>
using Result = std::expected<T, FsDownloadError>;

inline constexpr std::string_view kEncFolder = ".quillmarsh-enc";

// One file of an album listing; JSON keys in this order: relativePath, size.
struct AlbumFileEntry {
  std::string relative_path;  // '/'-joined, invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;
  bool operator==(const AlbumFileEntry&) const = default;
};
void to_json(shell::Json& j, const AlbumFileEntry& e);

// Same rule as library::normalize_abs.
[[nodiscard]] fs::path normalize_dir(const fs::path& path);

// Stores the path, without trailing separators, as the picked folder.
void remember_picked(FolderDownloadState& state, const fs::path& path);
// The folder picked last, as stored.
[[nodiscard]] std::optional<fs::path> picked_folder(FolderDownloadState& state);

// The picked-folder rule: inside (or equal to) the picked folder, or under the
// library root; never with a ".." component, and only for paths that are UTF-8.
[[nodiscard]] bool is_trusted_path(const fs::path& candidate, const std::optional<fs::path>& picked,
                                   const std::optional<fs::path>& library_root);

// A folder or file the page names for reading: the accepted path (normalized
// when it is an existing folder), or a message. A path holding a NUL is refused.
[[nodiscard]] std::expected<fs::path, std::string> require_picked_path(FolderDownloadState& state, const fs::path& path,
                                                                       const std::optional<fs::path>& library_root);
// A folder the page names for writing into (judged in its normalized form).
[[nodiscard]] std::expected<void, std::string> require_picked(FolderDownloadState& state, const fs::path& dest_dir,
                                                              const std::optional<fs::path>& library_root);

// The target of a release-relative path ('/' or '\' separated) inside dest_dir.
[[nodiscard]] std::expected<fs::path, std::string> resolve_dest(const fs::path& dest_dir,
                                                                std::string_view release_path);

// One file-name component made safe: reserved and control characters become
// '_', white space is trimmed and leading dots removed. May come back empty.
[[nodiscard]] std::string sanitize_segment(std::string_view text);

// Every non-empty regular file below the album folder, in byte order of names,
// depth first; refuses albums holding a symbolic link or a folder inside itself.
[[nodiscard]] Result<std::vector<AlbumFileEntry>> collect_album_files(const fs::path& album);
[[nodiscard]] Result<void> walk_album_files(const fs::path& album, const fs::path& dir,
                                            std::vector<AlbumFileEntry>& out);

// The folder a dialog returned, as text; nothing for a URL that is not a local file.
[[nodiscard]] std::optional<std::string> file_path_to_string(const fs::path& chosen);

// The library root when it can be had; the folder rules then accept paths under it.
[[nodiscard]] std::optional<fs::path> root_if_any(const shell::AppHandle& app, library::LibraryState& lib);

// --- command bodies ---
// The check_* functions make the checks of a command's arguments that its body
// makes before it waits on anybody or changes anything, with the same
// outcome; a command can answer a refusal without taking its turn.

// pick_directory's: the starting folder holds no NUL.
[[nodiscard]] Result<void> check_pick_start(const std::optional<std::string>& directory);
// list_picked_directory's: the folder is the picked one or in the library root.
[[nodiscard]] Result<void> check_list_dir(const shell::AppHandle& app, FolderDownloadState& picked,
                                          library::LibraryState& lib, const std::string& dir);
// library_link_check's and link_into_library's: a library root, and an album
// that is the picked folder or inside it.
[[nodiscard]] Result<void> check_link_source(const shell::AppHandle& app, FolderDownloadState& picked,
                                             library::LibraryState& lib, const std::string& path);

// pick_directory: the chosen folder as text, nothing when cancelled. A chosen
// folder whose path is not UTF-8 is refused: the page could not name it.
[[nodiscard]] Result<std::optional<std::string>> pick_directory(const shell::AppHandle& app,
                                                                FolderDownloadState& picked,
                                                                const std::optional<std::string>& title,
                                                                const std::optional<std::string>& directory);
// list_picked_directory.
[[nodiscard]] Result<std::vector<AlbumFileEntry>> list_picked_directory(const shell::AppHandle& app,
                                                                        FolderDownloadState& picked,
                                                                        library::LibraryState& lib,
                                                                        const std::string& dir);
// library_link_check: nothing on success.
[[nodiscard]] Result<void> library_link_check(const shell::AppHandle& app, FolderDownloadState& picked,
                                              library::LibraryState& lib, const std::string& path);
// link_into_library: the new album folder in the library, as text.
[[nodiscard]] Result<std::string> link_into_library(const shell::AppHandle& app, FolderDownloadState& picked,
                                                    library::LibraryState& lib, const std::string& path);

}  // namespace fs_download
