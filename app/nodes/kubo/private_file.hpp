#pragma once
// Files that hold secrets (the node's config with its private key, the release
// key map): created with mode 0600, flushed to disk before they replace
// anything, so a crash leaves either the old or the new complete file.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kubo::private_file {

enum class Step { Open, Write, Sync, Rename };

struct WriteError {
  Step step;
  std::error_code code;
};

// Creates or truncates `path` (mode 0600, also when it existed), writes all
// bytes and fsyncs it.
std::expected<void, WriteError> write_synced(const std::filesystem::path& path, std::string_view bytes);

// write_synced to `tmp`, then renames it onto `target` and syncs the folder.
std::expected<void, WriteError> replace(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                        std::string_view bytes);

// Reads a whole file.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

}  // namespace kubo::private_file
