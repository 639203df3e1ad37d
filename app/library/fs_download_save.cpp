#include "library/fs_download_save.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "library/library.hpp"
#include "library/release_crypto.hpp"

namespace fs_download {
namespace {

namespace fs = std::filesystem;

constexpr auto kDownloadTimeout = std::chrono::seconds(3600);
// Plain bytes are gathered to this size before each write.
constexpr std::size_t kWriteBuffer = 1 << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void assign(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports what close says (a late write error shows here).
  std::expected<void, std::error_code> close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_ = -1;
};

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

// How the body of one accepted answer is kept.
enum class Mode { Plain, Decrypt, InMemory };

}  // namespace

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
  Fd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(FsDownloadError::io(last_error()));
  if (::fsync(fd.get()) != 0) return std::unexpected(FsDownloadError::io(last_error()));
  if (auto c = fd.close(); !c) return std::unexpected(FsDownloadError::io(c.error()));
  if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected(FsDownloadError::io(last_error()));
  return {};
}

const base::http::Client& download_client() {
  // base::http never follows redirects, so a plain client is what downloads need.
  static const base::http::Client client;
  return client;
}

Result<SaveUrlResult> save_url(FolderDownloadState& picked, const std::optional<fs::path>& library_root,
                               const SaveUrlRequest& req) {
  const fs::path dest = normalize_dir(req.dest_dir);
  if (auto ok = require_picked(picked, dest, library_root); !ok) return std::unexpected(message(ok.error()));
  auto target_r = resolve_dest(dest, req.relative_path);
  if (!target_r) return std::unexpected(message(target_r.error()));
  const fs::path target = std::move(*target_r);
  auto url = assert_download_url(req.url);
  if (!url) return std::unexpected(message(url.error()));

  std::optional<std::string> key_text;
  if (req.decrypt_key) {
    std::string_view t = library::trim_ws(*req.decrypt_key);
    if (!t.empty()) key_text = std::string(t);
  }
  const std::uint64_t expected = req.expected_size.value_or(0);

  std::error_code ec;
  if (expected > 0) {
    const auto st = fs::status(target, ec);
    if (!ec && fs::is_regular_file(st)) {
      const auto size = fs::file_size(target, ec);
      if (!ec && size == expected) return SaveUrlResult{false, true, size};
    }
  }

  // How the body is kept; a bad key is refused here, before anything is fetched or written.
  Mode mode = Mode::Plain;
  release_crypto::Key key{};
  std::vector<std::uint8_t> info;
  if (key_text) {
    std::string album_path;
    if (req.decrypt_relative_path && !library::trim_ws(*req.decrypt_relative_path).empty()) {
      album_path = std::string(library::trim_ws(*req.decrypt_relative_path));
    } else {
      album_path = release_crypto::normalize_album_relative_path(req.relative_path);
      if (auto slash = album_path.find('/'); slash != std::string::npos) album_path.erase(0, slash + 1);
    }
    if (!release_crypto::should_encrypt_album_relative_path(album_path)) {
      mode = Mode::InMemory;
    } else {
      auto parsed = release_crypto::parse_release_key(*key_text);
      if (!parsed) return std::unexpected(message(parsed.error()));
      key = *parsed;
      mode = Mode::Decrypt;
      if (req.decrypt_relative_path_bytes && !req.decrypt_relative_path_bytes->empty())
        info = *req.decrypt_relative_path_bytes;
      else
        info.assign(album_path.begin(), album_path.end());
    }
  }

  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(FsDownloadError::io(ec));

  const fs::path part = part_path(target);
  std::uint64_t offset = 0;
  if (key_text) {
    const auto st = fs::status(part, ec);
    if (!ec && fs::is_regular_file(st)) offset = fs::file_size(part, ec);
    if (ec) offset = 0;
  }

  const std::string href = url->href();
  for (;;) {
    std::optional<FsDownloadError> failure;
    bool restart = false;
    bool append = false;
    Fd out;
    std::optional<release_crypto::StreamCipher> cipher;
    std::string memory;
    std::vector<std::uint8_t> buffer;
    std::uint64_t position = offset;

    auto flush_buffer = [&]() -> bool {
      if (buffer.empty()) return true;
      if (auto w = write_all(out.get(), reinterpret_cast<const char*>(buffer.data()), buffer.size()); !w) {
        failure = FsDownloadError::io(w.error());
        return false;
      }
      buffer.clear();
      return true;
    };

    base::http::Request request;
    request.url = href;
    request.timeout = kDownloadTimeout;
    if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    request.on_head = [&](long status, const base::http::Headers& headers) {
      if (status == 200) {
        offset = 0;
        position = 0;
        fs::remove(part, ec);  // a failure to delete is ignored
      } else if (offset > 0) {
        if (status == 416) {
          // The part file already reaches (or passes) the end: start over.
          restart = true;
          return false;
        }
        if (status != 206) {
          failure = message(fmt::format("failed to resume {} ({})", req.relative_path, status_text(status)));
          return false;
        }
        base::http::Response head;
        head.headers = headers;
        if (content_range_start(head.header("Content-Range")) != offset) {
          // Bytes from elsewhere in the file would be deciphered at the wrong position.
          restart = true;
          return false;
        }
        append = true;
      } else if (status < 200 || status > 299) {
        failure = message(fmt::format("failed to fetch {} ({})", req.relative_path, status_text(status)));
        return false;
      }
      if (mode == Mode::InMemory) return true;
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
      out.assign(::open(part.c_str(), flags, 0666));
      if (out.get() < 0) {
        failure = FsDownloadError::io(last_error());
        return false;
      }
      if (mode == Mode::Decrypt) cipher.emplace(key, info, offset);
      buffer.reserve(kWriteBuffer);
      return true;
    };
    request.on_body = [&](std::string_view chunk) {
      if (mode == Mode::InMemory) {
        memory.append(chunk);
        position += chunk.size();
        return true;
      }
      if (buffer.size() + chunk.size() > kWriteBuffer && !flush_buffer()) return false;
      if (chunk.size() >= kWriteBuffer) {
        // Larger than the buffer: crypt and write it on its own.
        std::vector<std::uint8_t> big(chunk.begin(), chunk.end());
        if (cipher) cipher->apply(big);
        if (auto w = write_all(out.get(), reinterpret_cast<const char*>(big.data()), big.size()); !w) {
          failure = FsDownloadError::io(w.error());
          return false;
        }
      } else {
        const std::size_t at = buffer.size();
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        if (cipher) cipher->apply(std::span(buffer).subspan(at));
      }
      position += chunk.size();
      return true;
    };

    auto response = download_client().send(request);
    if (restart) {
      out.reset();
      fs::remove(part, ec);
      offset = 0;
      continue;
    }
    if (failure) return std::unexpected(*failure);
    if (!response) {
      flush_buffer();  // what arrived is kept for a resume
      return std::unexpected(FsDownloadError::http(response.error()));
    }
    if (mode == Mode::InMemory) {
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
      out.assign(::open(part.c_str(), flags, 0666));
      if (out.get() < 0) return std::unexpected(FsDownloadError::io(last_error()));
      if (auto w = write_all(out.get(), memory.data(), memory.size()); !w)
        return std::unexpected(FsDownloadError::io(w.error()));
    } else if (!flush_buffer()) {
      return std::unexpected(*failure);
    }
    if (auto c = out.close(); !c) return std::unexpected(FsDownloadError::io(c.error()));
    if (expected > 0 && position != expected)
      return std::unexpected(message(
          fmt::format("size mismatch for {}: got {} bytes, expected {}", req.relative_path, position, expected)));
    if (auto moved = fsync_rename(part, target); !moved) return std::unexpected(moved.error());
    return SaveUrlResult{true, false, position};
  }
}

Result<SaveUrlResult> save_url_to_file(const shell::AppHandle& app, FolderDownloadState& picked,
                                       library::LibraryState& lib, const SaveUrlRequest& request) {
  std::optional<fs::path> root;
  if (auto r = library::ensure_library_root(app, &lib)) root = std::move(*r);
  return save_url(picked, root, request);
}

}  // namespace fs_download
