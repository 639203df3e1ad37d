/*
 * Turns a release key and a file's path bytes into a keystream that can start at any byte of the
 * file. Key text enters through parse_release_key; derive_file_key then makes the per-file key,
 * both for the StreamCipher constructor and for check_info's trial run. The constructor sets the
 * counter once, and each apply uses up keystream after it, so pieces must arrive in stream order
 * without gaps. crypt_release_bytes wraps one such cipher for a buffer held whole. The path
 * helpers at the end don't touch the cipher: they decide from the name alone whether a file is to
 * be encrypted.
 */
#include "library/release_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.hpp"

namespace release_crypto {
namespace {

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
  // The context holds its own reference to the KDF, so the fetched one can be released at once;
  // freeing null does nothing.
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("release crypto: HKDF unavailable");
  // An array rather than a literal, because the parameter constructor takes a non-const pointer.
  // The length 0 given with it makes OpenSSL measure the string itself.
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
  // Freed before the result is tested, so the throw below leaks nothing.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("release crypto: HKDF failed");
  return out;
}

}  // namespace

std::expected<Key, std::string> parse_release_key(std::string_view text) {
  std::string_view s = base::text::trim(text);
  while (s.starts_with("0x")) s.remove_prefix(2);
  while (s.starts_with("0X")) s.remove_prefix(2);
  if (s.size() != 64) return std::unexpected(std::string(kBadKeyText));
  Key key{};
  // Two digits make one byte, the high one first: "3f" gives 3 * 16 + 15 = 63.
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string(kBadKeyText));
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::expected<void, std::string> check_info(std::span<const std::uint8_t> info) {
  // HKDF takes info only up to a length the library sets; deriving once with a
  // zero key asks the library itself rather than copying its limit.
  try {
    (void)derive_file_key(Key{}, info);
  } catch (const std::runtime_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// The allocation may yield null, which the StreamCipher constructor tests before first use; the
// free accepts null too. As the owner is a member, a throw later in that constructor still
// releases the context.
struct StreamCipher::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

StreamCipher::StreamCipher(const Key& key, std::span<const std::uint8_t> info, std::uint64_t offset)
    : ctx_(std::make_unique<Ctx>()), position_(offset) {
  const Key file_key = derive_file_key(key, info);
  // The counter block is the 128-bit big-endian number of the 16-byte block.
  std::uint8_t iv[16] = {};
  // For offset 5000 the block is 312 (0x138), so iv[15] = 0x38 and iv[14] = 0x01, and 8 bytes of
  // that block remain to be skipped. A 64-bit offset never reaches the upper eight bytes, which
  // stay zero.
  const std::uint64_t block = offset / 16;
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(block >> (8 * i));
  if (!ctx_->ctx || EVP_EncryptInit_ex(ctx_->ctx, EVP_aes_256_ctr(), nullptr, file_key.data(), iv) != 1)
    throw std::runtime_error("release crypto: AES-256-CTR unavailable");
  // Skip into the first block.
  std::uint8_t skip[16] = {};
  int len = 0;
  // Enciphering throwaway bytes moves the keystream forward by that many; at a block boundary
  // there is nothing to skip.
  if (offset % 16 && EVP_EncryptUpdate(ctx_->ctx, skip, &len, skip, static_cast<int>(offset % 16)) != 1)
    throw std::runtime_error("release crypto: AES-256-CTR failed");
}

// Defined here because unique_ptr can destroy Ctx only where its type is complete.
StreamCipher::~StreamCipher() = default;

void StreamCipher::apply(std::span<std::uint8_t> data) { apply(data, data); }

void StreamCipher::apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() != out.size()) throw std::invalid_argument("release crypto: input and output differ in size");
  constexpr std::size_t kStep = 1 << 30;  // EVP takes int lengths
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(kStep, in.size() - done);
    int len = 0;
    // CTR mode gives out as many bytes as it takes in, so len needs no check and no final call
    // follows. The context carries the counter from step to step, and `in` and `out` may be the
    // very same buffer.
    if (EVP_EncryptUpdate(ctx_->ctx, out.data() + done, &len, in.data() + done, static_cast<int>(n)) != 1)
      throw std::runtime_error("release crypto: AES-256-CTR failed");
    done += n;
  }
  position_ += in.size();
}

std::vector<std::uint8_t> crypt_release_bytes(std::span<const std::uint8_t> data, const Key& key,
                                              std::span<const std::uint8_t> info, std::uint64_t offset) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  // Returns before any key is derived, so an unusable info throws only when there are bytes to
  // crypt.
  if (out.empty()) return out;
  StreamCipher cipher(key, info, offset);
  cipher.apply(out);
  return out;
}

std::string normalize_album_relative_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  // A path made only of slashes becomes empty.
  out.erase(0, out.find_first_not_of('/') == std::string::npos ? out.size() : out.find_first_not_of('/'));
  return out;
}

bool should_encrypt_album_relative_path(std::string_view path) {
  const std::string p = normalize_album_relative_path(path);
  // An empty path counts as encrypted, and so does an image in a subfolder: "cd1/cover.jpg" gives
  // true, "/cover.JPG" false.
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
