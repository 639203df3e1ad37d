#pragma once
// Saving a whole release as one archive: archive_save_begin reserves the file
// the user chose (its empty ".part" sibling is created at once),
// archive_save_download streams the gateway's tar stream through the rewriting
// into the part file and moves it into place, archive_save_abort cancels.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "library/fs_download.hpp"
#include "library/state.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace archive_save {

namespace fs = std::filesystem;
using fs_download::FsDownloadError;

inline constexpr std::string_view kProgressEvent = "archive-save-progress";

// A reserved save: the target, its part file and the part file's handle.
struct OpenSave {
  fs::path target;
  fs::path part;
  base::file::Fd file;
  // A second descriptor of the part file, kept until the file is moved into
  // place or deleted: its flock tells every other save, in this instance or
  // another, that the part file is in use and not a leftover.
  base::file::Fd hold;
};

struct ArchiveSaveTarget {
  std::uint64_t id = 0;
  std::string path;  // invalid UTF-8 replaced by U+FFFD
};
void to_json(shell::Json& j, const ArchiveSaveTarget& t);  // id, path

struct ArchiveProgress {
  std::uint64_t id = 0;
  std::uint64_t bytes = 0;  // body bytes received
  std::uint64_t files = 0;  // entries written
};
void to_json(shell::Json& j, const ArchiveProgress& p);  // id, bytes, files

[[nodiscard]] FsDownloadError err(std::string text);

// Absolute, not inside ".quillmarsh-ipfs", ending in a file name.
[[nodiscard]] std::expected<void, std::string> check_dest(const fs::path& path);
// The path's bytes followed by ".part".
[[nodiscard]] fs::path part_path(const fs::path& target);

// Reserves `target`: creates its part file and takes the next id. A part file
// already there is taken over only when it is a leftover of a save that ended
// without cleaning up (killed mid-download): a regular file of ours, linked
// nowhere else, that no running save holds. A link, anything but a regular
// file, or another save's part file is refused, never truncated.
[[nodiscard]] fs_download::Result<ArchiveSaveTarget> open_at(ArchiveSaveState& state, const fs::path& target);

// Cancels a running save, or releases a reserved one and deletes its part file.
void abort(ArchiveSaveState& state, std::uint64_t id);

// --- command bodies ---

// The name the save dialog proposes: file_name made safe, refused when nothing is left.
[[nodiscard]] fs_download::Result<std::string> archive_file_name(std::string_view file_name);

// archive_save_begin: nothing when the dialog was cancelled.
[[nodiscard]] fs_download::Result<std::optional<ArchiveSaveTarget>> archive_save_begin(const shell::AppHandle& app,
                                                                                       ArchiveSaveState& state,
                                                                                       const std::string& file_name);

struct DownloadRequest {
  std::uint64_t id = 0;
  std::string url;
  std::string root_dir_name;
  std::optional<std::string> file_key;
  std::string format;
};
// The checks of archive_save_download's URL, format and key. A request that
// fails them can never be written: its reserved save is released (its part
// file deleted) and the failure is the answer; when its id is not open, that
// is the answer.
[[nodiscard]] fs_download::Result<void> check_download(ArchiveSaveState& state, const DownloadRequest& request);

// archive_save_download: the target path as text.
[[nodiscard]] fs_download::Result<std::string> archive_save_download(const shell::AppHandle& app,
                                                                     ArchiveSaveState& state,
                                                                     const DownloadRequest& request);

}  // namespace archive_save
