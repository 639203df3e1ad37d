#pragma once
// The update sequence: one update at a time, checks of the running AppImage,
// the signed release, the download, the daemons' release, the swap with a
// backup, the restart and the exit request.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "nodes/ceramic.hpp"
#include "nodes/kubo/state.hpp"
#include "shell/app.hpp"
#include "update/download.hpp"
#include "update/settings.hpp"
#include "update/types.hpp"

namespace desktop_update {

// Absolute path of a regular file with a usable name, in a writable folder.
[[nodiscard]] Result<void> appimage_ready(std::string_view path);

// Puts `partial` in place of `target`, keeping the old file as target + ".bak".
// `link` is ::link; tests pass a failing one to take the rename road that file
// systems without hard links need.
using LinkFn = int (*)(const char*, const char*);
[[nodiscard]] Result<void> swap_appimage(const std::filesystem::path& target, const std::filesystem::path& partial,
                                         LinkFn link = ::link);

}  // namespace desktop_update

namespace desktop_update::linux {

// What the sequence asks of the rest of the program; the program passes the
// build's settings and the two daemons' releases, tests pass their own.
struct UpdateDeps {
  Settings settings;
  std::function<bool()> release_ceramic;  // true once the node stopped answering
  std::function<bool()> release_kubo;
  download::StatvfsFn statvfs = ::statvfs;
};

// Starts the installed file in a process group of its own, without the
// AppImage runtime's variables, and does not wait for it.
[[nodiscard]] Result<void> spawn_appimage(const std::filesystem::path& target);

[[nodiscard]] Result<void> apply_appimage_update_unix(const shell::AppHandle& app, ceramic::CeramicState& ceramic,
                                                      kubo::KuboState& kubo, AppImageReplaceJob& job);
[[nodiscard]] Result<void> apply_appimage_update_unix(const shell::AppHandle& app, AppImageReplaceJob& job,
                                                      const UpdateDeps& deps);

}  // namespace desktop_update::linux
