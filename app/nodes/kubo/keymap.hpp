#pragma once
// The release key map that the IPFS node reads (IPFS_CTR_KEYMAP): album folder
// name → 32-byte release key as 64 lowercase hex digits. Entries are added,
// never replaced.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "library/state.hpp"
#include "nodes/sidecar.hpp"
#include "shell/app.hpp"

namespace kubo {

inline constexpr std::string_view kKeymapFile = "quillmarsh-ctr-keymap.json";

// The file's content; folder names in byte order.
struct CtrKeymapFile {
  std::map<std::string, std::string> album_dir_to_key;
};

// Reads the file's text strictly: one object, a single optional
// "albumDirToKey" object of text values; other keys ignored.
[[nodiscard]] std::expected<CtrKeymapFile, std::string> parse_ctr_keymap(std::string_view text);
// Compact JSON, entries in byte order, no final line break.
[[nodiscard]] std::string serialize_ctr_keymap(const CtrKeymapFile& map);

// Records the key for the folder unless one is on file; returns the key on file.
// The read-merge-write holds the map's cross-process lock, so instances of the
// program sharing the library keep each other's entries.
[[nodiscard]] sidecar::Result<std::string> merge_ctr_keymap(const std::filesystem::path& keymap_path,
                                                            const std::string& album_dir, const std::string& key_hex);

// The command body: resolves the library root, checks both values, merges.
[[nodiscard]] sidecar::Result<std::string> write_ctr_keymap_entry(const shell::AppHandle& app,
                                                                  library::LibraryState& lib,
                                                                  const std::string& album_dir,
                                                                  const std::string& key_hex);

// Trimmed folder name, or nothing when it is not one plain name.
[[nodiscard]] std::optional<std::string> normalize_album_dir(std::string_view album_dir);
// Trimmed, lowercased 64-hex key, or nothing.
[[nodiscard]] std::optional<std::string> normalize_release_key(std::string_view key_hex);

}  // namespace kubo
