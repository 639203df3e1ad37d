#pragma once
// Encryption of release files: every file of an encrypted album except its
// top-level cover images is AES-256-CTR under a per-file key, HKDF-SHA256 of the
// release key with the file's album-relative path as info. The front end and
// the IPFS node apply the same scheme, so the bytes must match exactly.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace release_crypto {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kBadKeyText = "release key must be 32 bytes hex";

// 64 hex digits, optionally "0x"/"0X"-prefixed and surrounded by white space.
[[nodiscard]] std::expected<Key, std::string> parse_release_key(std::string_view text);

// Whether `info` can derive a file key (HKDF limits its length); the text is
// the one StreamCipher would throw with.
[[nodiscard]] std::expected<void, std::string> check_info(std::span<const std::uint8_t> info);

// The data enciphered (or deciphered: the same operation) as the bytes at stream
// positions offset .. offset + size - 1 of the file whose path bytes are `info`.
[[nodiscard]] std::vector<std::uint8_t> crypt_release_bytes(std::span<const std::uint8_t> data, const Key& key,
                                                            std::span<const std::uint8_t> info, std::uint64_t offset);

// '\' becomes '/', leading '/' removed.
[[nodiscard]] std::string normalize_album_relative_path(std::string_view path);

// False only for image files at the top level of the album (cover images).
[[nodiscard]] bool should_encrypt_album_relative_path(std::string_view path);

// The same keystream for a body that arrives in pieces: the per-file key is
// derived once, and each piece is crypted in place at the running position.
class StreamCipher {
 public:
  StreamCipher(const Key& key, std::span<const std::uint8_t> info, std::uint64_t offset);
  ~StreamCipher();
  StreamCipher(const StreamCipher&) = delete;
  StreamCipher& operator=(const StreamCipher&) = delete;

  void apply(std::span<std::uint8_t> data);
  // The same, from `in` into `out` (of the same size): saves a copy where the
  // bytes have to move anyway.
  void apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  [[nodiscard]] std::uint64_t position() const { return position_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t position_;
};

}  // namespace release_crypto
