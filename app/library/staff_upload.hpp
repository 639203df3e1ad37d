#pragma once
// The staff album upload: an album folder the user picked, sent file by file
// as one multipart POST to the gateway's staff-nocopy-upload endpoint.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/gateway.hpp"
#include "library/state.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace gateway {

inline constexpr std::size_t kMaxUploadFiles = 5000;
inline constexpr std::string_view kStaffHeader = "X-QM-Staff-Auth";

// JSON keys in order: cid, coverCid, fileSize, key, digests, albumDir, chunkManifestCid.
struct StaffNocopyUploadResult {
  std::string cid;
  std::optional<std::string> cover_cid;
  std::uint64_t file_size = 0;
  std::optional<std::string> key;
  std::optional<std::map<std::string, std::string>> digests;
  std::optional<std::string> album_dir;
  std::optional<std::string> chunk_manifest_cid;
};
void to_json(shell::Json& j, const StaffNocopyUploadResult& r);

// The gateway URL rule, then a path ending in "/staff-nocopy-upload".
[[nodiscard]] std::expected<base::url::Url, std::string> assert_staff_nocopy_upload_url(std::string_view text);
// '\' as '/', trimmed; refused when empty, "." or "..", or holding a '/'.
[[nodiscard]] std::expected<std::string, std::string> sanitize_album_dir_name(std::string_view text);
// The file of a listed relative path inside the picked folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> album_file_path(const std::filesystem::path& folder,
                                                                                std::string_view relative);
// The gateway's answer; an unreadable body counts as one with no fields.
[[nodiscard]] std::expected<StaffNocopyUploadResult, std::string> parse_staff_nocopy_response(
    long status, std::string_view body, std::uint64_t listed_total);

struct StaffUploadRequest {
  std::string path;
  std::string dir_name;
  std::optional<std::string> pin_name;
  std::string url;
  std::string staff_auth;
  std::optional<std::vector<std::uint8_t>> cover;
  std::optional<std::string> cover_name;
};

// What the checks of staff_nocopy_upload_dir's arguments give: the endpoint,
// the staff header's value, the album folder's name and the folder itself.
struct StaffUploadChecked {
  base::url::Url url;
  std::string auth;
  std::string dir_name;
  std::filesystem::path folder;
};
// The checks the upload makes before it repairs file names or reads the album:
// the URL rule, a staff credential, the folder name, the picked-folder rule,
// and a credential fit for a header line.
[[nodiscard]] Result<StaffUploadChecked> check_staff_upload(const shell::AppHandle& app,
                                                            fs_download::FolderDownloadState& picked,
                                                            library::LibraryState& lib, const StaffUploadRequest& req);

// staff_nocopy_upload_dir.
[[nodiscard]] Result<StaffNocopyUploadResult> staff_nocopy_upload_dir(const shell::AppHandle& app,
                                                                      fs_download::FolderDownloadState& picked,
                                                                      library::LibraryState& lib,
                                                                      const StaffUploadRequest& req);

}  // namespace gateway
