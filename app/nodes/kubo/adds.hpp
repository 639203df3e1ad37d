#pragma once
// Adds through the node's own executable as a short-lived client of the
// running daemon: a picked file or album folder (by default without copying
// its data into the block store), and a chunk manifest pinned under a name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/state.hpp"
#include "nodes/sidecar.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace kubo {

struct KuboAddResult {
  std::string cid;
};
void to_json(shell::Json& j, const KuboAddResult& r);

inline constexpr std::size_t kPinNameChars = 220;

// Control characters (U+0000-U+001F, U+007F-U+009F) become spaces.
[[nodiscard]] std::string sanitize_pin_name(std::string_view name);
// The pin name the manifest add carries: sanitized, white-space runs made one
// space, cut to 220 characters and trimmed; none when nothing is left.
[[nodiscard]] std::optional<std::string> effective_pin_name(std::string_view name);

// The client's arguments for a picked path.
[[nodiscard]] std::vector<std::string> add_path_args(const std::filesystem::path& path, bool folder, bool nocopy);
// The client's arguments for the manifest file.
[[nodiscard]] std::vector<std::string> chunk_manifest_add_args(const std::filesystem::path& file,
                                                               const std::optional<std::string>& pin_name);

// The manifest text is JSON, and not blank.
[[nodiscard]] sidecar::Result<void> check_chunk_manifest(std::string_view manifest);

// Checks the manifest text and writes it to chunk-manifest.png in a fresh
// private folder (mkdtemp, 0700) of the system's temporary folder.
[[nodiscard]] sidecar::Result<std::filesystem::path> write_chunk_manifest_temp(std::string_view manifest);

// The checks kubo_add_path makes before it asks the node anything: a library
// root, and a path that is the picked folder, inside it, or in the root.
[[nodiscard]] sidecar::Result<void> check_add_path(const shell::AppHandle& app,
                                                   fs_download::FolderDownloadState& picked, const std::string& path,
                                                   library::LibraryState& lib);
[[nodiscard]] sidecar::Result<KuboAddResult> kubo_add_path(const shell::AppHandle& app,
                                                           fs_download::FolderDownloadState& picked,
                                                           const std::string& path, library::LibraryState& lib,
                                                           std::optional<bool> nocopy);
[[nodiscard]] sidecar::Result<KuboAddResult> kubo_add_chunk_manifest(const shell::AppHandle& app,
                                                                     const std::string& manifest,
                                                                     const std::optional<std::string>& pin_name);

}  // namespace kubo
