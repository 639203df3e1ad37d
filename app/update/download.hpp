#pragma once
// The update's file work beside the running AppImage: the writable-folder
// probe, the free-space check, and the streamed, counted and hashed download.
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "update/types.hpp"
#include "update/update_http.hpp"

namespace desktop_update {

inline constexpr std::uint64_t kProgressStep = 524288;
inline constexpr std::uint64_t kFreeSpaceReserve = 1048576;
inline constexpr const char* kProbeName = ".quillmarsh-update-probe";
inline constexpr const char* kProgressEvent = "desktop-update-progress";

// The path in the same folder whose file name has `suffix` appended.
[[nodiscard]] std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

// "Update cancelled." when a cancel is requested and the swap has not begun.
[[nodiscard]] Result<void> cancelled(const AppImageReplaceJob& job);

// Sends "desktop-update-progress"; a failure to send is ignored.
void emit_progress(const shell::AppHandle& app, std::string_view phase, std::uint64_t received, std::uint64_t total);

// Removes its file when it ends armed; errors are ignored.
class RemoveOnDrop {
 public:
  explicit RemoveOnDrop(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnDrop();
  RemoveOnDrop(const RemoveOnDrop&) = delete;
  RemoveOnDrop& operator=(const RemoveOnDrop&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

}  // namespace desktop_update

namespace desktop_update::download {

using StatvfsFn = std::function<int(const char*, struct statvfs*)>;

// Creates and removes the probe file in the folder; a stale probe is replaced once.
[[nodiscard]] bool directory_writable(const std::filesystem::path& dir);

// Needs size + 1 MiB available to unprivileged users on the folder's file system.
[[nodiscard]] Result<void> ensure_free_space(const std::filesystem::path& dir, std::uint64_t size,
                                             const StatvfsFn& query = ::statvfs);
// The rule alone: blocks available times fragment size against size + reserve.
[[nodiscard]] bool space_enough(std::uint64_t blocks_available, std::uint64_t fragment_size, std::uint64_t size);

// Streams the file into `partial`, counting, hashing and reporting progress;
// the answer is the byte count, equal to `size` and matching `sha256`.
[[nodiscard]] Result<std::uint64_t> download_partial(const shell::AppHandle& app, const AppImageReplaceJob& job,
                                                     const UpdateClient& client, const std::string& url,
                                                     const std::filesystem::path& partial, std::string_view sha256,
                                                     std::uint64_t size);

}  // namespace desktop_update::download
