// The staff album upload; see staff_upload.hpp.
#include "library/staff_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <memory>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/filename_repair.hpp"
#include "library/fs_download.hpp"
#include "library/library.hpp"

namespace gateway {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEndpoint = "/staff-nocopy-upload";
// Upper bound on what one FilePart::read call hands over, however large the client's buffer is.
constexpr std::size_t kReadSize = 4096;
constexpr auto kUploadTimeout = std::chrono::seconds(3600);

// Streams one listed file, opened only when the client first reads it (an
// album of thousands of files would otherwise exceed the descriptor limit),
// never past its listed size, and failing when the file ends early.
class FilePart {
 public:
  FilePart(fs::path path, std::string relative, std::uint64_t size)
      : path_(std::move(path)), relative_(std::move(relative)), size_(size) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t len) {
    // Tested before the file is opened, so a part of size 0 opens nothing, and further calls after
    // the end keep returning 0.
    if (sent_ == size_) {
      fd_.reset();
      return std::size_t{0};
    }
    if (!fd_) {
      fd_ = base::file::Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd_) return std::unexpected(fmt::format("read {}: {}", relative_, base::file::last_error().message()));
    }
    // The smallest of the three limits wins: a 10000-byte file read with a 16384-byte buffer
    // arrives as 4096, 4096 and 1808 bytes. Bytes appended after the listing are not sent. len
    // must be above zero, since a read of no bytes would look like the end of the file.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({len, kReadSize, size_ - sent_}));
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, want);
      // A signal interrupted the call before any byte was read, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("read {}: {}", relative_, base::file::last_error().message()));
      // The form entry carries the listed size, so ending early has to be an error and not a
      // normal end.
      if (n == 0) {
        fd_.reset();
        return std::unexpected(fmt::format("read {}: file shrank while being sent", relative_));
      }
      sent_ += static_cast<std::uint64_t>(n);
      // Closes with the last byte, without relying on the client to call once more.
      if (sent_ == size_) fd_.reset();
      return static_cast<std::size_t>(n);
    }
  }

 private:
  fs::path path_;
  std::string relative_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
  base::file::Fd fd_;
};

}  // namespace

std::expected<base::url::Url, std::string> assert_staff_nocopy_upload_url(std::string_view text) {
  auto url = assert_allowed_gateway_url(text);
  if (!url) return url;
  // Trailing slashes are dropped for the comparison only; the URL is returned as it was parsed. A
  // path such as "/qm/staff-nocopy-upload/" therefore passes.
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.ends_with(kEndpoint)) return std::unexpected(std::string("URL is not the staff-nocopy-upload endpoint"));
  return url;
}

std::expected<std::string, std::string> sanitize_album_dir_name(std::string_view text) {
  std::string s(text);
  // Done first so that the single test for '/' also catches backslashes: "a\b" turns into "a/b"
  // and is refused.
  for (auto& c : s)
    if (c == '\\') c = '/';
  const std::string t(base::text::trim(s));
  if (t.empty() || t.find('/') != std::string::npos || t == "." || t == "..")
    return std::unexpected(std::string("A valid album folder name is required."));
  return t;
}

std::expected<fs::path, std::string> album_file_path(const fs::path& folder, std::string_view relative) {
  fs::path out = folder;
  std::size_t i = 0;
  // The bound includes the end, where a last, empty piece is skipped; i then becomes size + 1 and
  // the loop stops. "CD1//01.flac" gives "CD1", an empty piece and "01.flac". An empty relative
  // path gives the folder itself.
  while (i <= relative.size()) {
    std::size_t j = relative.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = relative.size();
    const std::string_view piece = relative.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::unexpected(std::string("album path must not contain '..'"));
    // A piece holds no separator, so it is appended; an absolute right-hand side would replace the
    // whole path instead.
    out /= std::string(piece);
  }
  // Component-wise: the folder must be a prefix of the result.
  auto f = folder.begin(), o = out.begin();
  for (; f != folder.end(); ++f, ++o) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (o == out.end() || *f != *o) return std::unexpected(std::string("album file escaped the picked folder"));
  }
  return out;
}

Result<StaffUploadChecked> check_staff_upload(const shell::AppHandle& app, fs_download::FolderDownloadState& picked,
                                              library::LibraryState& lib, const StaffUploadRequest& req) {
  auto url = assert_staff_nocopy_upload_url(req.url);
  if (!url) return std::unexpected(err(url.error()));
  // The trimmed value is the one check_header examines below and the one the request later sends.
  std::string auth(base::text::trim(req.staff_auth));
  if (auth.empty()) return std::unexpected(err("Catalog IPFS requires a connected admin wallet."));
  auto dir_name = sanitize_album_dir_name(req.dir_name);
  if (!dir_name) return std::unexpected(err(dir_name.error()));
  auto folder = fs_download::require_picked_path(picked, req.path, fs_download::root_if_any(app, lib));
  if (!folder) return std::unexpected(err(folder.error()));
  if (auto ok = check_header(kStaffHeader, auth); !ok) return std::unexpected(GatewayError(ok.error()));
  return StaffUploadChecked{std::move(*url), std::move(auth), std::move(*dir_name), std::move(*folder)};
}

Result<StaffNocopyUploadResult> staff_nocopy_upload_dir(const shell::AppHandle& app,
                                                        fs_download::FolderDownloadState& picked,
                                                        library::LibraryState& lib, const StaffUploadRequest& req) {
  auto checked = check_staff_upload(app, picked, lib, req);
  if (!checked) return std::unexpected(checked.error());
  // These names refer into `checked`, which has to outlive their use.
  const auto& [url, auth, dir_name, folder] = *checked;
  // Has to precede the listing, or the collected paths could still carry names that the repair
  // changes.
  if (auto repaired = filename_repair::repair_non_utf8_filenames(folder); !repaired)
    return std::unexpected(err(repaired.error()));
  auto entries = fs_download::collect_album_files(folder);
  if (!entries) return std::unexpected(err(entries.error().text()));
  if (entries->empty()) return std::unexpected(err("No non-empty files in selection"));
  // Exactly kMaxUploadFiles files still pass. The cover is sent as a part of its own and is not
  // counted.
  if (entries->size() > kMaxUploadFiles)
    return std::unexpected(
        err(fmt::format("Album has {} files; the catalog limit is {}.", entries->size(), kMaxUploadFiles)));
  // Passed to the answer's parser as the file size to report when the gateway names none; the
  // cover is left out.
  std::uint64_t total = 0;
  for (const auto& e : *entries) total += e.size;

  base::http::Request request;
  request.method = "POST";
  request.url = url.href();
  request.timeout = kUploadTimeout;
  request.headers.emplace_back(std::string(kStaffHeader), auth);
  // A plain text field: no file name, no content type and no reader, just the value.
  request.form.push_back({"dirName", std::nullopt, std::nullopt, dir_name, {}, 0});
  if (req.pin_name) {
    // A blank pin name is left out of the form instead of being sent empty.
    const std::string pin(base::text::trim(*req.pin_name));
    if (!pin.empty()) request.form.push_back({"pinName", std::nullopt, std::nullopt, pin, {}, 0});
  }
  for (const auto& e : *entries) {
    auto path = album_file_path(folder, e.relative_path);
    if (!path) return std::unexpected(err(path.error()));
    // Report a file that cannot be opened before anything is sent; it is opened
    // again, and kept open, only while its part is being sent.
    if (base::file::Fd probe(::open(path->c_str(), O_RDONLY | O_CLOEXEC)); !probe)
      return std::unexpected(err(fmt::format("read {}: {}", e.relative_path, base::file::last_error().message())));
    // The callback stored in the form outlives this loop turn, so it shares ownership of the part.
    // Copies of the callback would also share one read position.
    auto part = std::make_shared<FilePart>(*path, e.relative_path, e.size);
    request.form.push_back({"file",
                            e.relative_path,
                            "application/octet-stream",
                            {},
                            [part](char* buf, std::size_t len) { return part->read(buf, len); },
                            e.size});
  }
  // An empty cover counts as none. The name is trimmed before the fallback applies, so a blank one
  // also becomes "cover.jpg", and "art/front.png" is sent as "art_front.png".
  if (req.cover && !req.cover->empty()) {
    std::string name(base::text::trim(req.cover_name.value_or("")));
    if (name.empty()) name = "cover.jpg";
    for (auto& c : name)
      if (c == '/' || c == '\\') c = '_';
    request.form.push_back(
        {"cover", name, "application/octet-stream", std::string(req.cover->begin(), req.cover->end()), {}, 0});
  }

  // base::http follows no redirect: the staff header and the files go to this URL only.
  static const base::http::Client client;
  auto response = client.send(request);
  // Covers only a send that brought no answer; an HTTP failure status does arrive as a response
  // and is judged by the parser below.
  if (!response) return std::unexpected(GatewayError(response.error()));
  auto result = parse_staff_nocopy_response(response->status, response->body, total);
  if (!result) return std::unexpected(err(result.error()));
  return *result;
}

}  // namespace gateway
