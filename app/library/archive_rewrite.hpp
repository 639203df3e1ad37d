#pragma once
// One-pass rewriting of a gateway's tar stream of a release into the archive
// the user saves: the top folder renamed, only regular files inside a folder
// kept, encrypted files deciphered, written as GNU tar or stored zip.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "library/fs_download.hpp"
#include "library/release_crypto.hpp"
#include "library/tar.hpp"
#include "library/zip.hpp"

namespace archive_save {

using fs_download::FsDownloadError;

inline constexpr std::string_view kCancelledText = "Download cancelled.";
inline constexpr std::string_view kNoFilesText = "Gateway archive has no files.";

// New names for the stream's paths: the first entry's top folder becomes the
// chosen root; entries under another top folder keep their path.
class PathRewriter {
 public:
  // The root is made a safe single file-name component (it may come out empty:
  // then paths keep the names they have in the stream).
  explicit PathRewriter(std::string_view root_dir_name);
  [[nodiscard]] std::string rewrite(std::string_view path);
  [[nodiscard]] const std::string& new_root() const { return new_root_; }

 private:
  std::string new_root_;
  std::optional<std::string> source_root_;
};

// The path below its first component ('\' counted as '/'), the info of the
// per-file key derivation.
[[nodiscard]] std::string album_relative_bytes(std::string_view path);

// A member path that stays inside the archive's root folder when extracted:
// no leading '/', no empty, "." or ".." segment, no NUL.
[[nodiscard]] bool is_safe_member_path(std::string_view path);

// An entry's data, deciphered at its running offset as it is read.
class DecryptReader {
 public:
  DecryptReader(tar::Reader& entry, std::string_view info, const release_crypto::Key& key)
      : entry_(entry), cipher_(key, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 0) {}
  [[nodiscard]] tar::Result<std::size_t> read(std::span<char> buf);

 private:
  tar::Reader& entry_;
  release_crypto::StreamCipher cipher_;
};

[[nodiscard]] FsDownloadError zip_err(const zip::Error& e);

// Reads the tar stream from `source` and writes the archive into `out`, which
// it gives back on success. `files` counts the entries written; `cancel` is read
// before each entry.
[[nodiscard]] fs_download::Result<base::file::Fd> rewrite_archive(tar::Source& source, base::file::Fd out,
                                                                  std::string_view root_dir_name,
                                                                  const std::optional<release_crypto::Key>& key,
                                                                  bool zip, const std::atomic<bool>& cancel,
                                                                  std::atomic<std::uint64_t>& files);

}  // namespace archive_save
