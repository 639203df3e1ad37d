/*
 * Turns the published version list into an entry the update can act on, or into one error text.
 * load_signed_update runs the whole road: fetch the list, check the platform's entry, find the
 * built-in key, rebuild the signed text and verify the signature over it. Each step returns a
 * Result, and the first failure ends the road with its message. update_payload is the one place
 * that fixes the signed bytes, and both the entry check and the signature check go through it.
 * require_newer compares versions as three numbers.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "update/ed25519_point.hpp"

namespace desktop_update::manifest {
namespace {

constexpr const char* kMissingVersion = "Published version list is missing a version.";
constexpr const char* kNoKey = "This build has no update key.";
constexpr const char* kBadSignature = "Update signature is invalid.";
constexpr const char* kTooLarge = "Published version list is too large.";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepted. Setting bit 0x20 folds upper case into lower, so 'F'
// becomes 'f' and gives 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives an empty string for a member that is absent or not a string, and for a value that is not
// an object, so callers need to test only for empty.
std::string string_member(const shell::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string manifest_url(std::string_view downloads_host) {
  return fmt::format("https://{}/downloads/latest.json", downloads_host);
}

std::string untrusted_url_message(std::string_view downloads_host) {
  return fmt::format("Published download URL is not on {}/downloads/.", downloads_host);
}

Result<shell::Json> parse_manifest_body(std::string_view body) {
  if (body.size() > kManifestLimit) return fail(kTooLarge);
  // Whitespace may surround the value; anything else after it fails the parse.
  auto value = shell::parse_json(body);
  if (!value) return fail("Published version list is invalid.");
  return std::move(*value);
}

Result<shell::Json> fetch_manifest(const UpdateClient& client, std::string_view downloads_host) {
  std::string body;
  bool too_large = false;
  auto answer = get_following(client, manifest_url(downloads_host), {{"Accept", "application/json"}},
                              std::chrono::seconds(15), [&](std::string_view chunk) {
                                // Stop reading at the first byte past the limit.
                                if (body.size() + chunk.size() > kManifestLimit) {
                                  too_large = true;
                                  return false;
                                }
                                body.append(chunk);
                                return true;
                              });
  // Looked at before the transfer's own result: a callback that returns false ends the transfer,
  // which may then come back as an error and would hide the size message.
  if (too_large) return fail(kTooLarge);
  if (!answer) return fail(fmt::format("Version check failed: {}", answer.error().text));
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("Version check failed ({} {}).", answer->status, answer->reason));
  return parse_manifest_body(body);
}

// Trims, drops one leading v or V and requires three runs of digits without leading zeros: "
// v4.8.0 " becomes "4.8.0", while "4.8" and "4.08.0" fail. The signed text carries this form, so
// two spellings of one version give the same bytes.
Result<std::string> canonical_version(std::string_view text) {
  std::string_view t = base::text::trim(text);
  if (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = t.find('.', start);
    const std::string_view part = t.substr(start, dot == t.npos ? t.npos : dot - start);
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return fail(kMissingVersion);
    for (char c : part)
      if (c < '0' || c > '9') return fail(kMissingVersion);
    ++parts;
    if (dot == t.npos) break;
    start = dot + 1;
  }
  if (parts != 3) return fail(kMissingVersion);
  return std::string(t);
}

Result<Semver> semver_parts(std::string_view text) {
  auto canonical = canonical_version(text);
  if (!canonical) return std::unexpected(canonical.error());
  std::uint64_t n[3] = {};
  const char* p = canonical->data();
  const char* end = p + canonical->size();
  // canonical_version left exactly three runs of digits, so each number stops at a dot or at the
  // end, and stepping one past the dot reaches the next run.
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, n[i]);
    if (ec != std::errc()) return fail(kMissingVersion);  // above 64 bits
    p = next + 1;
  }
  return Semver{n[0], n[1], n[2]};
}

// The closing slash of the prefix keeps out a path such as /downloads-old/a, and a URL that
// carries a user name or password is refused.
bool url_is_trusted_download(const base::url::Url& url, std::string_view downloads_host) {
  return url.scheme == "https" && url.host && *url.host == downloads_host && url.path.starts_with("/downloads/") &&
         url.username.empty() && url.password.empty();
}

// Builds the text the signature covers, five lines that each end in a newline. Context "ctx",
// version "v4.8.0" and size 10 give "ctx", "1", "4.8.0", the digest and "10". Any change to this
// layout makes existing signatures fail, because verification runs over these exact bytes.
Result<std::string> update_payload(std::string_view context, std::string_view version, std::string_view sha256,
                                   std::uint64_t size) {
  auto canonical = canonical_version(version);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string digest = ascii_lower(base::text::trim(sha256));
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex))
    return fail("Published file checksum is invalid.");
  if (size < 1 || size > kMaxFileSize) return fail("Published file size is not usable.");
  return fmt::format("{}\n1\n{}\n{}\n{}\n", context, *canonical, digest, size);
}

Result<SignedAsset> parse_signed_asset(const shell::Json& list, std::string_view platform, std::string_view context,
                                       std::string_view downloads_host, const std::string& missing_entry) {
  SignedAsset a;
  // A list that is not an object stops here too, as string_member gives it an empty version.
  auto version = canonical_version(string_member(list, "version"));
  if (!version) return std::unexpected(version.error());
  a.version = std::move(*version);

  if (!list.is_object()) return fail(missing_entry);
  auto entry_it = list.find(std::string(platform));
  if (entry_it == list.end()) return fail(missing_entry);
  const shell::Json& entry = *entry_it;

  std::string url_text(base::text::trim(string_member(entry, "url")));
  if (url_text.empty()) return fail("Published download URL is missing.");
  // A path on the site gets the scheme and the downloads host put before it. Just the first slash
  // is cut, so "//other/a" stays on the downloads host with the path "//other/a", which the check
  // below refuses.
  if (url_text.front() == '/') url_text = fmt::format("https://{}/{}", downloads_host, url_text.substr(1));
  auto url = base::url::parse(url_text);
  if (!url) return fail("Published download URL is invalid.");
  if (!url_is_trusted_download(*url, downloads_host)) return fail(untrusted_url_message(downloads_host));
  a.url = std::move(*url);

  a.sha256 = ascii_lower(base::text::trim(string_member(entry, "sha256")));

  // Only an integer literal counts: nlohmann keeps 1.5 and 1e3 as floats and -1 as signed.
  auto size_it = entry.is_object() ? entry.find("size") : entry.end();
  if (!entry.is_object() || size_it == entry.end() || !size_it->is_number_integer() ||
      (!size_it->is_number_unsigned() && size_it->get<std::int64_t>() < 0))
    return fail("Published file size is missing.");
  a.size = size_it->is_number_unsigned() ? size_it->get<std::uint64_t>()
                                         : static_cast<std::uint64_t>(size_it->get<std::int64_t>());

  // Built for its checks on digest and size; the text is dropped and verify_update_signature
  // builds it again.
  auto payload = update_payload(context, a.version, a.sha256, a.size);
  if (!payload) return std::unexpected(payload.error());

  a.update_sig = std::string(base::text::trim(string_member(entry, "updateSig")));
  return a;
}

// The first line that is neither blank nor a # comment decides: if it is not 64 hex digits the
// search fails, even if a good line follows.
Result<std::string> baked_public_key(std::string_view key_text) {
  std::size_t start = 0;
  while (start <= key_text.size()) {
    std::size_t nl = key_text.find('\n', start);
    std::string_view line = key_text.substr(start, nl == key_text.npos ? key_text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::text::trim(line);
    if (!line.empty() && !line.starts_with("#")) {
      if (line.size() != 64 || !std::all_of(line.begin(), line.end(), is_hex)) return fail(kNoKey);
      return ascii_lower(line);
    }
    if (nl == key_text.npos) break;
    start = nl + 1;
  }
  return fail(kNoKey);
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto r = base::base64::decode(text);
  if (!r) return std::nullopt;
  return std::string(r->begin(), r->end());
}

Result<void> verify_update_signature(std::string_view key_hex, std::string_view context, std::string_view version,
                                     std::string_view sha256, std::uint64_t size, std::string_view signature) {
  const std::string_view sig_text = base::text::trim(signature);
  // A 64-byte signature is 88 characters of Base64, so the limit leaves room and still refuses
  // oversized text before decoding.
  if (sig_text.empty() || sig_text.size() > kMaxSignatureText) return fail(kBadSignature);
  auto payload = update_payload(context, version, sha256, size);
  if (!payload) return std::unexpected(payload.error());

  const std::string_view key_text = base::text::trim(key_hex);
  if (key_text.size() != 64 || !std::all_of(key_text.begin(), key_text.end(), is_hex)) return fail(kNoKey);
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i)
    key[i] = static_cast<std::uint8_t>(hex_value(key_text[2 * i]) << 4 | hex_value(key_text[2 * i + 1]));
  if (!ed25519_point_valid(key)) return fail(kNoKey);

  auto sig = decode_base64_strict(sig_text);
  if (!sig || sig->size() != 64) return fail(kBadSignature);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return fail(kNoKey);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the message goes in whole
  // through the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return fail(kBadSignature);
  // OpenSSL answers 1 for a match, 0 for a mismatch and may answer negative on error, so anything
  // but 1 is refused.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(payload->data()), payload->size()) != 1)
    return fail(kBadSignature);
  return {};
}

// The asset is returned only after its signature has held. The signed text covers version, digest
// and size but not the URL, so a file can move within the downloads folder without being signed
// again.
Result<SignedAsset> load_signed_update(const Settings& settings) {
  auto client = download_client(settings);
  if (!client) return fail(fmt::format("Version check failed: {}", client.error().message));
  auto list = fetch_manifest(*client, settings.downloads_host);
  if (!list) return std::unexpected(list.error());
  auto asset =
      parse_signed_asset(*list, kPlatformKey, settings.signing_context, settings.downloads_host, kMissingAppImage);
  if (!asset) return std::unexpected(asset.error());
  if (asset->update_sig.empty()) return fail("This release is not signed for in-place update.");
  auto key = baked_public_key(settings.update_key_text);
  if (!key) return std::unexpected(key.error());
  auto ok = verify_update_signature(*key, settings.signing_context, asset->version, asset->sha256, asset->size,
                                    asset->update_sig);
  if (!ok) return std::unexpected(ok.error());
  return asset;
}

// Returns the list as parsed: no entry is picked and no signature checked on this road.
Result<shell::Json> fetch_signed_manifest(const Settings& settings) {
  return fetch_manifest(shared_client(settings), settings.downloads_host);
}

}  // namespace desktop_update::manifest

namespace desktop_update {

// Compares numbers, not text: against build 4.7.15, 4.8.0 passes and 4.7.9 is refused, since 9 is
// below 15. An equal version is refused, and so is every version when the build's own cannot be
// read.
Result<void> require_newer(std::string_view published, std::string_view build) {
  auto ours = manifest::semver_parts(build);
  auto theirs = manifest::semver_parts(published);
  if (!theirs) return std::unexpected(theirs.error());
  if (!ours || *theirs <= *ours) return fail("This build is already current.");
  return {};
}

}  // namespace desktop_update
