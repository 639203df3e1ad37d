#pragma once
// Saving one release file from an IPFS gateway into a folder the user chose:
// the download-URL rule, the shared download client, the part-file convention,
// and the body of save_url_to_file (streamed, deciphered on the fly for
// encrypted releases, resumed where an encrypted download stopped).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/url.hpp"
#include "library/fs_download.hpp"
#include "library/network.hpp"
#include "library/state.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace fs_download {

// The network's IPFS gateway: the one host downloads may use over HTTPS.
inline constexpr std::string_view kIpfsGatewayHost = network::kGatewayHost;

struct SaveUrlResult {
  bool written = false;
  bool skipped = false;
  std::uint64_t bytes = 0;  // size of the target now
  bool operator==(const SaveUrlResult&) const = default;
};
void to_json(shell::Json& j, const SaveUrlResult& r);  // written, skipped, bytes

// The arguments of save_url_to_file.
struct SaveUrlRequest {
  std::string dest_dir;
  std::string relative_path;  // first component is the release's own folder
  std::string url;
  std::optional<std::uint64_t> expected_size;  // 0: not known
  std::optional<std::string> decrypt_key;
  std::optional<std::string> decrypt_relative_path;
  std::optional<std::vector<std::uint8_t>> decrypt_relative_path_bytes;
};

// The parsed gateway URL (the one to request), or why it is refused.
[[nodiscard]] std::expected<base::url::Url, std::string> assert_download_url(std::string_view text);

// Exactly "127.0.0.1" or "localhost".
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The target with ".part" appended to its file name.
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& target);

// What to do with the answer to a download request, from its status, its
// Content-Range and the offset that was asked for (0: none).
enum class ResumeAction {
  FromZero,  // write the body from the start of the file
  Append,    // the body continues the part file
  Restart,   // drop the part file and ask once more from zero
  Fail,      // refuse with `error`
};
struct ResumeDecision {
  ResumeAction action;
  std::string error;
  bool operator==(const ResumeDecision&) const = default;
};
// A 200 is the whole file whatever was asked. Asked for a range: 206 from
// exactly that offset continues the part file; a 206 from elsewhere (or
// without Content-Range) and a 416 start over; any other status fails. Asked
// for the whole file: any 2xx is the file, anything else fails.
[[nodiscard]] ResumeDecision decide_resume(long status, const std::optional<std::string>& content_range,
                                           std::uint64_t offset, std::string_view relative_path);

// Flushes the existing part file (never through a symbolic link) to the
// storage device, then renames it over the target.
[[nodiscard]] Result<void> fsync_rename(const std::filesystem::path& part, const std::filesystem::path& target);

// The process-wide client of downloads and archive saves; redirects are never followed.
[[nodiscard]] const base::http::Client& download_client();

// save_url_to_file with the library root already resolved (none when it could not be).
[[nodiscard]] Result<SaveUrlResult> save_url(FolderDownloadState& picked,
                                             const std::optional<std::filesystem::path>& library_root,
                                             const SaveUrlRequest& request);

// The checks save_url_to_file makes before anything is fetched or written:
// every argument, the destination against the picked folder or the library
// root included (see the check_* functions of fs_download.hpp).
[[nodiscard]] Result<void> check_save_request(const shell::AppHandle& app, FolderDownloadState& picked,
                                              library::LibraryState& lib, const SaveUrlRequest& request);

// Body of save_url_to_file.
[[nodiscard]] Result<SaveUrlResult> save_url_to_file(const shell::AppHandle& app, FolderDownloadState& picked,
                                                     library::LibraryState& lib, const SaveUrlRequest& request);

}  // namespace fs_download
