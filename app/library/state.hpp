#pragma once
// The shared state objects of the album library: the cached library root, the
// folder last picked, and the open archive saves.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace library {

struct LibraryState {
  std::mutex mutex;
  std::optional<std::filesystem::path> root;  // absent until first resolved
};

}  // namespace library

namespace fs_download {

struct FolderDownloadState {
  std::mutex mutex;
  std::optional<std::filesystem::path> picked;  // the folder last picked in a dialog
};

}  // namespace fs_download

namespace archive_save {

// One save opened by archive_save_begin (archive_save.hpp).
struct OpenSave;

struct ArchiveSaveState {
  ArchiveSaveState() = default;
  ArchiveSaveState(const ArchiveSaveState&) = delete;
  ArchiveSaveState& operator=(const ArchiveSaveState&) = delete;
  // Deletes the part files of reservations never downloaded.
  ~ArchiveSaveState();
  std::atomic<std::uint64_t> next_id{0};
  std::mutex saves_mutex;
  std::map<std::uint64_t, std::shared_ptr<OpenSave>> saves;
  std::mutex cancels_mutex;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> cancels;
};

}  // namespace archive_save
