#pragma once
// The embedded front end: a constant table of brotli-compressed files generated
// at build time, the SHA-256 sources of its scripts, and the rules by which the
// custom scheme serves them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct Asset {
  std::string_view path;               // URL path with a leading "/"
  std::span<const std::uint8_t> data;  // brotli stream
  std::size_t size;                    // decompressed length
};

struct InlineHashes {
  std::string_view document;                  // HTML document path
  std::span<const std::string_view> sources;  // 'sha256-…' of its inline scripts and styles
};

struct AssetTable {
  std::span<const Asset> assets;                    // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" for each script
  std::span<const InlineHashes> inline_hashes;
};

// One content-security-policy directive: name and its sources in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
using Csp = std::vector<CspDirective>;

// "name src src; name src" with no trailing semicolon.
[[nodiscard]] std::string render_csp(const Csp& csp);

// The asset a request path resolves to: "" or "/" is index.html; then the path,
// the path + ".html", the path + "/index.html", then "/index.html".
[[nodiscard]] const Asset* find_asset(const AssetTable& table, std::string_view request_path);
// Exact lookup only.
[[nodiscard]] const Asset* find_exact(const AssetTable& table, std::string_view path);

[[nodiscard]] std::string content_type_for(std::string_view path);

[[nodiscard]] std::expected<std::string, std::string> decompress(const Asset& asset);

// The policy sent with one asset: the configured policy with the script hashes
// and the document's inline hashes appended to "script-src".
[[nodiscard]] std::string csp_for_asset(const Csp& base, const AssetTable& table, std::string_view asset_path);

// "'sha256-" + base64(SHA-256(bytes)) + "'"
[[nodiscard]] std::string sha256_source(std::string_view bytes);

}  // namespace shell
