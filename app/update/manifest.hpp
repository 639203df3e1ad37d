#pragma once
// The published version list: fetching it, reading its AppImage entry, the
// signed text and its Ed25519 signature, and the trusted-download rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "shell/json.hpp"
#include "update/settings.hpp"
#include "update/types.hpp"
#include "update/update_http.hpp"

namespace desktop_update::manifest {

inline constexpr std::size_t kManifestLimit = 65536;
inline constexpr std::uint64_t kMaxFileSize = 2147483648ULL;
inline constexpr std::size_t kMaxSignatureText = 128;
inline constexpr const char* kPlatformKey = "linux";
inline constexpr const char* kMissingAppImage = "Published version list is missing the AppImage.";

// The validated entry of one platform.
struct SignedAsset {
  std::string version;  // canonical
  base::url::Url url;   // trusted
  std::string sha256;   // lower-case
  std::string update_sig;
  std::uint64_t size = 0;
};

// "https://" + host + "/downloads/latest.json".
[[nodiscard]] std::string manifest_url(std::string_view downloads_host);

// The body of the version list as a JSON value; the size limit is the caller's.
[[nodiscard]] Result<shell::Json> parse_manifest_body(std::string_view body);

// GET of the version list through `client` (15 s for the whole exchange); the
// body is refused as soon as it passes the limit.
[[nodiscard]] Result<shell::Json> fetch_manifest(const UpdateClient& client, std::string_view downloads_host);

[[nodiscard]] Result<SignedAsset> parse_signed_asset(const shell::Json& list, std::string_view platform,
                                                     std::string_view context, std::string_view downloads_host,
                                                     const std::string& missing_entry);

[[nodiscard]] Result<std::string> canonical_version(std::string_view text);
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Semver&) const = default;
};
[[nodiscard]] Result<Semver> semver_parts(std::string_view text);

[[nodiscard]] bool url_is_trusted_download(const base::url::Url& url, std::string_view downloads_host);
[[nodiscard]] std::string untrusted_url_message(std::string_view downloads_host);

[[nodiscard]] Result<std::string> update_payload(std::string_view context, std::string_view version,
                                                 std::string_view sha256, std::uint64_t size);

// The key line of the built-in key text, lower-cased.
[[nodiscard]] Result<std::string> baked_public_key(std::string_view key_text);

[[nodiscard]] Result<void> verify_update_signature(std::string_view key_hex, std::string_view context,
                                                   std::string_view version, std::string_view sha256,
                                                   std::uint64_t size, std::string_view signature);

// Strict standard Base64: padding required and canonical, no white space.
[[nodiscard]] std::optional<std::string> decode_base64_strict(std::string_view text);

// Fetch, entry, signature: everything the update checks before it downloads.
[[nodiscard]] Result<SignedAsset> load_signed_update(const Settings& settings);

// The fetch of the page's command, through the shared client's own redirects.
[[nodiscard]] Result<shell::Json> fetch_signed_manifest(const Settings& settings);

}  // namespace desktop_update::manifest

namespace desktop_update {
// Succeeds only for a published version above the running build's.
[[nodiscard]] Result<void> require_newer(std::string_view published, std::string_view build = kBuildVersion);
}  // namespace desktop_update
