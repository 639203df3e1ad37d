#include "library/release_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <stdexcept>

namespace release_crypto {
namespace {

// Length of a Unicode white-space character at the start (or end) of s, 0 if none.
std::size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}
std::size_t ws_suffix(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.back());
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  for (std::size_t len : {2, 3})
    if (s.size() >= len && ws_prefix(s.substr(s.size() - len)) == len) return len;
  return 0;
}
std::string_view trim(std::string_view s) {
  while (std::size_t n = ws_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Key derive_file_key(const Key& release_key, std::span<const std::uint8_t> info) {
  Key out{};
  std::uint8_t salt[32] = {};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("release crypto: HKDF unavailable");
  char digest[] = "SHA256";
  // OpenSSL wants a non-null pointer even for empty info.
  static std::uint8_t empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(release_key.data()), release_key.size()),
      OSSL_PARAM_construct_octet_string("salt", salt, sizeof salt),
      OSSL_PARAM_construct_octet_string("info", info.empty() ? &empty : const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("release crypto: HKDF failed");
  return out;
}

}  // namespace

std::expected<Key, std::string> parse_release_key(std::string_view text) {
  std::string_view s = trim(text);
  while (s.starts_with("0x")) s.remove_prefix(2);
  while (s.starts_with("0X")) s.remove_prefix(2);
  if (s.size() != 64) return std::unexpected(std::string(kBadKeyText));
  Key key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string(kBadKeyText));
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

struct StreamCipher::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

StreamCipher::StreamCipher(const Key& key, std::span<const std::uint8_t> info, std::uint64_t offset)
    : ctx_(std::make_unique<Ctx>()), position_(offset) {
  const Key file_key = derive_file_key(key, info);
  // The counter block is the 128-bit big-endian number of the 16-byte block.
  std::uint8_t iv[16] = {};
  const std::uint64_t block = offset / 16;
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(block >> (8 * i));
  if (!ctx_->ctx || EVP_EncryptInit_ex(ctx_->ctx, EVP_aes_256_ctr(), nullptr, file_key.data(), iv) != 1)
    throw std::runtime_error("release crypto: AES-256-CTR unavailable");
  // Skip into the first block.
  std::uint8_t skip[16] = {};
  int len = 0;
  if (offset % 16 && EVP_EncryptUpdate(ctx_->ctx, skip, &len, skip, static_cast<int>(offset % 16)) != 1)
    throw std::runtime_error("release crypto: AES-256-CTR failed");
}

StreamCipher::~StreamCipher() = default;

void StreamCipher::apply(std::span<std::uint8_t> data) {
  constexpr std::size_t kStep = 1 << 30;  // EVP takes int lengths
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(kStep, data.size() - done);
    int len = 0;
    if (EVP_EncryptUpdate(ctx_->ctx, data.data() + done, &len, data.data() + done, static_cast<int>(n)) != 1)
      throw std::runtime_error("release crypto: AES-256-CTR failed");
    done += n;
  }
  position_ += data.size();
}

std::vector<std::uint8_t> crypt_release_bytes(std::span<const std::uint8_t> data, const Key& key,
                                              std::span<const std::uint8_t> info, std::uint64_t offset) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  if (out.empty()) return out;
  StreamCipher cipher(key, info, offset);
  cipher.apply(out);
  return out;
}

std::string normalize_album_relative_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  out.erase(0, out.find_first_not_of('/') == std::string::npos ? out.size() : out.find_first_not_of('/'));
  return out;
}

bool should_encrypt_album_relative_path(std::string_view path) {
  const std::string p = normalize_album_relative_path(path);
  if (p.empty() || p.find('/') != std::string::npos) return true;
  const auto dot = p.rfind('.');
  // A name that begins with its only dot (".jpg") has no extension.
  if (dot == std::string::npos || dot == 0) return true;
  std::string ext = p.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return !(ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif" || ext == "webp");
}

}  // namespace release_crypto
