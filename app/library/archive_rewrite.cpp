// Rewriting a release's tar stream into the saved archive; see archive_rewrite.hpp.
#include "library/archive_rewrite.hpp"

#include <fmt/core.h>

#include <vector>

#include "base/text.hpp"

namespace archive_save {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

FsDownloadError from_tar(const tar::Error& e) {
  if (e.code) return FsDownloadError::io(e.code);
  return FsDownloadError::message(e.text);
}

FsDownloadError from_zip_io(const zip::Error& e) {
  if (e.code) return FsDownloadError::io(e.code);
  return FsDownloadError::message(e.text);
}

// Buffered whole writes to the output file for the tar writer.
class FdSink final : public tar::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  tar::Result<void> write(std::string_view data) override {
    // Held bytes go out before a large piece, which keeps the file in order. With 200 KiB held, a
    // 100 KiB piece causes a flush and is then buffered; a 256 KiB piece is written straight after
    // the flush.
    if (buf_.size() + data.size() > kCopyBuffer) {
      if (auto r = flush(); !r) return r;
      if (data.size() >= kCopyBuffer) return put(data);
    }
    buf_.append(data);
    return {};
  }
  // The destructor writes nothing, so the last bytes reach the file only through an explicit call.
  // The buffer is emptied even when the write fails.
  tar::Result<void> flush() {
    auto r = put(buf_);
    buf_.clear();
    return r;
  }

 private:
  tar::Result<void> put(std::string_view data) {
    if (auto r = base::file::write_all(fd_, data); !r)
      return std::unexpected(tar::Error{r.error().message(), r.error()});
    return {};
  }
  int fd_;
  std::string buf_;
};

}  // namespace

PathRewriter::PathRewriter(std::string_view root_dir_name)
    : new_root_(fs_download::sanitize_segment(base::text::trim(root_dir_name))) {}

// With a new root set, the first non-empty path fixes the source root, so one rewriter serves one
// stream in order. With new root "New", "Album/a.flac" becomes "New/a.flac", and a later
// "Extras/b.txt" stays as it is.
std::string PathRewriter::rewrite(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (new_root_.empty()) return std::string(path);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {};
  if (!source_root_) source_root_ = std::string(path.substr(0, path.find('/')));
  if (path == *source_root_) return new_root_;
  // The slash test keeps "Albums/x" from matching the source root "Album".
  if (path.size() > source_root_->size() && path.starts_with(*source_root_) && path[source_root_->size()] == '/')
    return new_root_ + std::string(path.substr(source_root_->size()));
  return std::string(path);
}

// Only the first component goes: "Album\CD1\a.flac" gives "CD1/a.flac". A path without a separator
// comes back whole, and one made only of slashes gives an empty string.
std::string album_relative_bytes(std::string_view path) {
  std::string s(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  const auto start = s.find_first_not_of('/');
  if (start == std::string::npos) return {};
  s.erase(0, start);
  const auto slash = s.find('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool is_safe_member_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    const auto seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

tar::Result<std::size_t> DecryptReader::read(std::span<char> buf) {
  auto n = entry_.read(buf);
  if (!n || *n == 0) return n;
  // The cipher moves on by exactly the bytes read, so the entry must be read once from its start,
  // with no other reader taking bytes in between.
  cipher_.apply(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), *n));
  return n;
}

FsDownloadError zip_err(const zip::Error& e) {
  return FsDownloadError::message(fmt::format("zip write failed: {}", e.text));
}

fs_download::Result<base::file::Fd> rewrite_archive(tar::Source& source, base::file::Fd out,
                                                    std::string_view root_dir_name,
                                                    const std::optional<release_crypto::Key>& key, bool zip,
                                                    const std::atomic<bool>& cancel,
                                                    std::atomic<std::uint64_t>& files) {
  using fs_download::Result;
  PathRewriter rewriter(root_dir_name);
  FdSink sink(out.get());
  tar::Writer tar_out(sink);
  zip::Writer zip_out(out.get());
  tar::Reader reader(source);
  std::vector<char> buf(kCopyBuffer);

  for (;;) {
    if (cancel.load()) return std::unexpected(FsDownloadError::message(std::string(kCancelledText)));
    auto next = reader.next();
    if (!next) return std::unexpected(from_tar(next.error()));
    if (!*next) break;
    const tar::Entry& entry = **next;
    const std::string new_path = rewriter.rewrite(base::text::lossy_utf8(entry.path));
    // Tested after the rewriting: the top folder's own entry "Album/" is skipped here, yet it may
    // already have fixed the source root. Skipped entries do not reach the path check, so their
    // names cannot fail the save.
    if (!entry.is_regular() || new_path.find('/') == std::string::npos) continue;
    if (!is_safe_member_path(new_path))
      return std::unexpected(FsDownloadError::message(fmt::format("archive entry path is not allowed: {}", new_path)));

    const std::uint32_t mode = entry.mode ? (*entry.mode & 07777) : 0644;
    const std::uint64_t mtime = entry.mtime.value_or(0);
    // Taken from the stream's raw path, so neither the new root nor a byte replaced by lossy_utf8
    // changes the info given to the cipher.
    const std::string info = album_relative_bytes(entry.path);
    const bool decrypt = key && release_crypto::should_encrypt_album_relative_path(
                                    release_crypto::normalize_album_relative_path(base::text::lossy_utf8(info)));
    if (decrypt) {
      if (auto ok =
              release_crypto::check_info(std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
          !ok)
        return std::unexpected(FsDownloadError::message(ok.error()));
    }
    std::optional<DecryptReader> decrypting;
    // Built anew for each encrypted entry, because the cipher starts at offset 0 with this file's
    // own info.
    if (decrypt) decrypting.emplace(reader, info, *key);

    // The size is declared before any data. Deciphering returns as many bytes as it reads, so the
    // stream's entry size still holds.
    if (zip) {
      if (auto r = zip_out.begin_entry(new_path, entry.size); !r) return std::unexpected(zip_err(r.error()));
    } else if (auto r = tar_out.begin_file(new_path, entry.size, mode, mtime); !r) {
      return std::unexpected(from_tar(r.error()));
    }
    for (;;) {
      auto n = decrypting ? decrypting->read(buf) : reader.read(buf);
      if (!n) return std::unexpected(from_tar(n.error()));
      if (*n == 0) break;
      const std::string_view piece(buf.data(), *n);
      if (zip) {
        if (auto r = zip_out.write(piece); !r) return std::unexpected(from_zip_io(r.error()));
      } else if (auto r = tar_out.write(piece); !r) {
        return std::unexpected(from_tar(r.error()));
      }
    }
    if (zip) {
      if (auto r = zip_out.end_entry(); !r) return std::unexpected(from_zip_io(r.error()));
    } else if (auto r = tar_out.end_file(); !r) {
      return std::unexpected(from_tar(r.error()));
    }
    // Counted only once the entry is complete; atomic because another thread may read it for
    // progress meanwhile.
    files.fetch_add(1);
  }

  if (files.load() == 0) return std::unexpected(FsDownloadError::message(std::string(kNoFilesText)));
  if (zip) {
    if (auto r = zip_out.finish(); !r) return std::unexpected(zip_err(r.error()));
  } else {
    if (auto r = tar_out.finish(); !r) return std::unexpected(from_tar(r.error()));
    // Must follow finish, which may still write to the sink; without it the buffered end of the
    // tar would be missing from the file.
    if (auto r = sink.flush(); !r) return std::unexpected(from_tar(r.error()));
  }
  return out;
}

}  // namespace archive_save
