/*
 * Looks up assets held Brotli-compressed in a table and prepares what is sent with them. A request
 * path becomes a list of candidate paths, each sought by binary search; the asset found can then
 * be unpacked, given a content type by its extension, and given a policy extended with script
 * hashes. The functions share no state: table and base policy are passed in and left unchanged.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace shell {

std::string render_csp(const Csp& csp) {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// The binary search needs table.assets sorted by path in byte order; otherwise entries that are
// present can be missed.
const Asset* find_exact(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it != table.assets.end() && it->path == path) return &*it;
  return nullptr;
}

// For "/docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and "/index.html", so
// an unknown path gets the root page, and null means the table lacks "/index.html".
const Asset* find_asset(const AssetTable& table, std::string_view request_path) {
  std::string path;
  if (request_path.empty() || request_path == "/") {
    path = "index.html";
  } else {
    path = request_path.front() == '/' ? std::string(request_path.substr(1)) : std::string(request_path);
  }
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (const Asset* a = find_exact(table, candidate)) return a;
  }
  return nullptr;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".html", "text/html"},     {".htm", "text/html"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},       {".json", "application/json"},
      {".svg", "image/svg+xml"},  {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
      {".webp", "image/webp"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},   {".ttf", "font/ttf"},
      {".otf", "font/otf"},       {".wasm", "application/wasm"},
      {".txt", "text/plain"},     {".map", "application/json"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot counts only after the last slash: "/v1.2/readme" has its dot at 3 and slash at 5, hence
  // no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, t] : types)
      if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t out_len = out.size();
  auto rc =
      BrotliDecoderDecompress(asset.data.size(), asset.data.data(), &out_len, reinterpret_cast<uint8_t*>(out.data()));
  // out_len went in as the capacity and came back as the bytes written, so output shorter than the
  // recorded size fails too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_len != asset.size)
    return std::unexpected("cannot decompress " + std::string(asset.path));
  return out;
}

std::string csp_for_asset(const Csp& base, const AssetTable& table, std::string_view asset_path) {
  Csp csp = base;
  for (auto& d : csp) {
    // Hashes join an existing script-src only; a base policy without one is rendered unchanged.
    if (d.name != "script-src") continue;
    for (auto h : table.script_hashes) d.sources.emplace_back(h);
    for (const auto& inl : table.inline_hashes)
      if (inl.document == asset_path)
        for (auto h : inl.sources) d.sources.emplace_back(h);
  }
  return render_csp(csp);
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32-byte digest needs 4 * 11 = 44 characters plus the NUL that EVP_EncodeBlock appends; n
  // is 44, without the NUL.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace shell
