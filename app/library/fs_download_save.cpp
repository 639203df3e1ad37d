#include "library/fs_download_save.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/library.hpp"
#include "library/release_crypto.hpp"

namespace fs_download {
namespace {

namespace fs = std::filesystem;

constexpr auto kDownloadTimeout = std::chrono::seconds(3600);
// Plain bytes are gathered to this size before each write.
constexpr std::size_t kWriteBuffer = 1 << 20;
// How far behind the newest write the oldest may still be on its way to the disk.
constexpr std::size_t kWriteBehind = 16 * kWriteBuffer;

using base::file::last_error;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The start of "bytes START-END/TOTAL", or nothing when the header is missing or not of that form.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  if (v.size() < 6 || !(v.substr(0, 6) == "bytes " || v.substr(0, 6) == "Bytes ")) return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  std::uint64_t start = 0;
  std::size_t digits = 0;
  for (; digits < v.size() && v[digits] >= '0' && v[digits] <= '9'; ++digits) {
    if (start > (UINT64_MAX - 9) / 10) return std::nullopt;
    start = start * 10 + static_cast<std::uint64_t>(v[digits] - '0');
  }
  if (digits == 0 || digits >= v.size() || v[digits] != '-') return std::nullopt;
  return start;
}

std::string status_text(long status) { return fmt::format("{} {}", status, base::http::reason_phrase(status)); }

FsDownloadError message(std::string text) { return FsDownloadError::message(std::move(text)); }
FsDownloadError io_error(std::error_code ec = last_error()) { return FsDownloadError::io(ec); }

// How the body of one accepted answer is kept.
enum class Mode { Plain, Decrypt, InMemory };

// The part file of one download. It is never opened through a symbolic link:
// written from zero it is created anew (O_EXCL), appended to only as the
// regular file it is. Plain bytes are buffered into large writes and, for an
// encrypted release, deciphered on the way; a file that is not encrypted but
// comes with a key is kept in memory and written at the end.
class PartSink {
 public:
  PartSink(fs::path part, Mode mode, const release_crypto::Key& key, std::span<const std::uint8_t> info)
      : part_(std::move(part)), mode_(mode), key_(key), info_(info) {}

  // Takes the answer's body from `offset`: 0 writes from zero (the old part
  // file goes at once), more appends to the part file.
  Result<void> begin(std::uint64_t offset) {
    append_ = offset > 0;
    position_ = offset;
    if (!append_ && ::unlink(part_.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error());
    if (mode_ == Mode::InMemory) return {};
    if (auto o = open(); !o) return o;
    if (mode_ == Mode::Decrypt) cipher_.emplace(key_, info_, offset);
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteBuffer);
    written_ = offset;
    return {};
  }

  Result<void> write(std::string_view chunk) {
    position_ += chunk.size();
    if (mode_ == Mode::InMemory) {
      memory_.append(chunk);
      return {};
    }
    // Straight from the answer's bytes into the buffer (deciphered on the
    // way): one pass over each byte before the write.
    const auto* in = reinterpret_cast<const std::uint8_t*>(chunk.data());
    for (std::size_t left = chunk.size(); left > 0;) {
      if (used_ == kWriteBuffer) {
        if (auto f = flush(); !f) return f;
      }
      const std::size_t take = std::min(left, kWriteBuffer - used_);
      if (cipher_)
        cipher_->apply(std::span(in, take), std::span(buffer_.get() + used_, take));
      else
        std::memcpy(buffer_.get() + used_, in, take);
      used_ += take;
      in += take;
      left -= take;
    }
    return {};
  }

  // After a broken transfer: what arrived stays in the part file for a resume.
  void keep() { (void)flush(); }

  // The whole body arrived: everything written, flushed to the device, closed.
  Result<void> complete() {
    if (mode_ == Mode::InMemory) {
      if (auto o = open(); !o) return o;
      if (auto w = base::file::write_all(fd_.get(), memory_); !w) return std::unexpected(io_error(w.error()));
    } else if (auto f = flush(); !f) {
      return f;
    }
    if (::fsync(fd_.get()) != 0) return std::unexpected(io_error());
    if (::close(fd_.release()) != 0 && errno != EINTR) return std::unexpected(io_error());
    return {};
  }

  // Renames the completed part file over the target and makes the rename durable.
  Result<void> publish(const fs::path& target) {
    if (::rename(part_.c_str(), target.c_str()) != 0) return std::unexpected(io_error());
    base::file::sync_dir(target.parent_path());
    return {};
  }

  // Bytes of the file up to the end of what was taken.
  [[nodiscard]] std::uint64_t position() const { return position_; }

 private:
  Result<void> open() {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_CREAT | (append_ ? O_APPEND : O_EXCL);
    fd_.reset(::open(part_.c_str(), flags, 0666));
    if (!fd_) return std::unexpected(io_error());
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(io_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(std::make_error_code(std::errc::invalid_argument)));
    return {};
  }

  Result<void> flush() {
    if (used_ == 0 || !fd_) return {};
    if (auto w = base::file::write_all(fd_.get(), {reinterpret_cast<const char*>(buffer_.get()), used_}); !w)
      return std::unexpected(io_error(w.error()));
    // The device starts on these bytes now instead of on all of them at the
    // closing fsync, which then has little left to wait for. The range a few
    // writes back is waited for, so the download never runs far ahead of
    // the disk with memory full of pages still to write. Only a hint: the
    // fsync at the end is what makes the file durable.
    const auto start = static_cast<off64_t>(written_);
    written_ += used_;
    used_ = 0;
    (void)::sync_file_range(fd_.get(), start, static_cast<off64_t>(written_) - start, SYNC_FILE_RANGE_WRITE);
    if (start >= static_cast<off64_t>(kWriteBehind))
      (void)::sync_file_range(fd_.get(), start - static_cast<off64_t>(kWriteBehind), static_cast<off64_t>(kWriteBuffer),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    return {};
  }

  fs::path part_;
  Mode mode_;
  const release_crypto::Key& key_;
  std::span<const std::uint8_t> info_;
  bool append_ = false;
  std::uint64_t position_ = 0;
  base::file::Fd fd_;
  std::optional<release_crypto::StreamCipher> cipher_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kWriteBuffer bytes, used_ of them filled
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // end of what was written to the part file
  std::string memory_;
};

// Everything save_url needs, taken from arguments that were all checked.
struct Plan {
  fs::path target;
  base::url::Url url;
  bool has_key = false;  // a key was given: a part file is a resume point
  Mode mode = Mode::Plain;
  release_crypto::Key key{};
  std::vector<std::uint8_t> info;
  std::uint64_t expected = 0;
};

// Checks every argument before anything is fetched or written.
Result<Plan> check_request(FolderDownloadState& picked, const std::optional<fs::path>& library_root,
                           const SaveUrlRequest& req) {
  Plan plan;
  const fs::path dest = normalize_dir(req.dest_dir);
  if (auto ok = require_picked(picked, dest, library_root); !ok) return std::unexpected(message(ok.error()));
  auto target = resolve_dest(dest, req.relative_path);
  if (!target) return std::unexpected(message(target.error()));
  plan.target = std::move(*target);
  if (req.decrypt_relative_path && library::has_nul(*req.decrypt_relative_path))
    return std::unexpected(message(std::string(library::kNulInPath)));
  auto url = assert_download_url(req.url);
  if (!url) return std::unexpected(message(url.error()));
  plan.url = std::move(*url);
  plan.expected = req.expected_size.value_or(0);

  std::optional<std::string> key_text;
  if (req.decrypt_key) {
    std::string_view t = base::text::trim(*req.decrypt_key);
    if (!t.empty()) key_text = std::string(t);
  }
  if (!key_text) return plan;
  plan.has_key = true;
  std::string album_path;
  if (req.decrypt_relative_path && !base::text::trim(*req.decrypt_relative_path).empty()) {
    album_path = std::string(base::text::trim(*req.decrypt_relative_path));
  } else {
    album_path = release_crypto::normalize_album_relative_path(req.relative_path);
    if (auto slash = album_path.find('/'); slash != std::string::npos) album_path.erase(0, slash + 1);
  }
  if (!release_crypto::should_encrypt_album_relative_path(album_path)) {
    plan.mode = Mode::InMemory;
    return plan;
  }
  auto parsed = release_crypto::parse_release_key(*key_text);
  if (!parsed) return std::unexpected(message(parsed.error()));
  plan.key = *parsed;
  plan.mode = Mode::Decrypt;
  if (req.decrypt_relative_path_bytes && !req.decrypt_relative_path_bytes->empty())
    plan.info = *req.decrypt_relative_path_bytes;
  else
    plan.info.assign(album_path.begin(), album_path.end());
  if (auto usable = release_crypto::check_info(plan.info); !usable) return std::unexpected(message(usable.error()));
  return plan;
}

// Where a download with a key resumes: the size of the part file. A link in its
// place is no resume point (its target is not ours): it is removed.
std::uint64_t resume_offset(const fs::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) {
    ::unlink(part.c_str());
    return 0;
  }
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

Result<void> check_save_request(const shell::AppHandle& app, FolderDownloadState& picked, library::LibraryState& lib,
                                const SaveUrlRequest& request) {
  if (auto plan = check_request(picked, root_if_any(app, lib), request); !plan) return std::unexpected(plan.error());
  return {};
}

ResumeDecision decide_resume(long status, const std::optional<std::string>& content_range, std::uint64_t offset,
                             std::string_view relative_path) {
  if (status == 200) return {ResumeAction::FromZero, {}};
  if (offset > 0) {
    // The part file already reaches (or passes) the end: start over.
    if (status == 416) return {ResumeAction::Restart, {}};
    if (status != 206)
      return {ResumeAction::Fail, fmt::format("failed to resume {} ({})", relative_path, status_text(status))};
    // Bytes from elsewhere in the file would be deciphered at the wrong position.
    if (content_range_start(content_range) != offset) return {ResumeAction::Restart, {}};
    return {ResumeAction::Append, {}};
  }
  if (status < 200 || status > 299)
    return {ResumeAction::Fail, fmt::format("failed to fetch {} ({})", relative_path, status_text(status))};
  return {ResumeAction::FromZero, {}};
}

void to_json(shell::Json& j, const SaveUrlResult& r) {
  j = shell::Json::object();
  j["written"] = r.written;
  j["skipped"] = r.skipped;
  j["bytes"] = r.bytes;
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

std::expected<base::url::Url, std::string> assert_download_url(std::string_view text) {
  auto url = base::url::parse(text);
  if (!url) return std::unexpected("invalid download URL: " + url.error());
  if (!url->username.empty() || !url->password.empty())
    return std::unexpected(std::string("download URL must not include credentials"));
  const std::string& path = url->path;
  constexpr std::string_view kPrefix = "/ipfs/";
  bool path_ok = path.starts_with(kPrefix);
  if (path_ok) {
    const std::string_view rest = std::string_view(path).substr(kPrefix.size());
    const std::string_view cid = rest.substr(0, rest.find('/'));
    path_ok = !cid.empty() && std::all_of(cid.begin(), cid.end(), ascii_alnum);
  }
  if (!path_ok) return std::unexpected(std::string("download URL path must be /ipfs/<cid>\u2026"));
  const std::string host = url->hostname();
  const bool allowed =
      (url->scheme == "http" && is_loopback_host(host)) || (url->scheme == "https" && host == kIpfsGatewayHost);
  if (!allowed) return std::unexpected(std::string("download URL is not an allowed IPFS gateway"));
  return url;
}

fs::path part_path(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

Result<void> fsync_rename(const fs::path& part, const fs::path& target) {
  base::file::Fd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(io_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error());
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(io_error());
  if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected(io_error());
  return {};
}

const base::http::Client& download_client() {
  // base::http never follows redirects, so a plain client is what downloads need.
  static const base::http::Client client;
  return client;
}

Result<SaveUrlResult> save_url(FolderDownloadState& picked, const std::optional<fs::path>& library_root,
                               const SaveUrlRequest& req) {
  auto plan = check_request(picked, library_root, req);
  if (!plan) return std::unexpected(plan.error());
  const fs::path& target = plan->target;

  std::error_code ec;
  if (plan->expected > 0) {
    const auto st = fs::status(target, ec);
    if (!ec && fs::is_regular_file(st)) {
      const auto size = fs::file_size(target, ec);
      if (!ec && size == plan->expected) return SaveUrlResult{false, true, size};
    }
  }

  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(FsDownloadError::io(ec));

  const fs::path part = part_path(target);
  // Only a download with a key resumes; without one a part file is overwritten.
  std::uint64_t offset = plan->has_key ? resume_offset(part) : 0;
  const std::string href = plan->url.href();
  for (;;) {
    PartSink sink(part, plan->mode, plan->key, plan->info);
    std::optional<FsDownloadError> failure;
    bool restart = false;

    base::http::Request request;
    request.url = href;
    request.timeout = kDownloadTimeout;
    if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    request.on_head = [&](long status, const base::http::Headers& headers) {
      const auto decision =
          decide_resume(status, base::http::find_header(headers, "Content-Range"), offset, req.relative_path);
      switch (decision.action) {
        case ResumeAction::Restart: restart = true; return false;
        case ResumeAction::Fail: failure = message(decision.error); return false;
        case ResumeAction::FromZero: offset = 0; break;
        case ResumeAction::Append: break;
      }
      if (auto b = sink.begin(offset); !b) {
        failure = b.error();
        return false;
      }
      return true;
    };
    request.on_body = [&](std::string_view chunk) {
      if (auto w = sink.write(chunk); !w) {
        failure = w.error();
        return false;
      }
      return true;
    };

    auto response = download_client().send(request);
    if (restart) {
      ::unlink(part.c_str());
      offset = 0;
      continue;
    }
    if (failure) return std::unexpected(*failure);
    if (!response) {
      sink.keep();
      return std::unexpected(FsDownloadError::http(response.error()));
    }
    if (auto c = sink.complete(); !c) return std::unexpected(c.error());
    if (plan->expected > 0 && sink.position() != plan->expected)
      return std::unexpected(message(fmt::format("size mismatch for {}: got {} bytes, expected {}", req.relative_path,
                                                 sink.position(), plan->expected)));
    if (auto moved = sink.publish(target); !moved) return std::unexpected(moved.error());
    return SaveUrlResult{true, false, sink.position()};
  }
}

Result<SaveUrlResult> save_url_to_file(const shell::AppHandle& app, FolderDownloadState& picked,
                                       library::LibraryState& lib, const SaveUrlRequest& request) {
  return save_url(picked, root_if_any(app, lib), request);
}

}  // namespace fs_download
