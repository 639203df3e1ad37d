/*
 * Turns a content hash into a 34-byte multihash: two prefix bytes, then the SHA-256 of a fixed
 * line with the hash text appended exactly as passed.
 */
#include "preview/offer.hpp"

#include <openssl/sha.h>

namespace preview::offer {

std::string payload(std::string_view content_hash) {
  std::string out = "quillmarsh-preview-v1\n";
  out += content_hash;
  return out;
}

std::array<std::uint8_t, 34> multihash(std::string_view content_hash) {
  const std::string p = payload(content_hash);
  std::array<std::uint8_t, 34> out{};
  out[0] = 0x12;  // sha2-256
  out[1] = 0x20;  // 32-byte digest
  SHA256(reinterpret_cast<const unsigned char*>(p.data()), p.size(), out.data() + 2);
  return out;
}

}  // namespace preview::offer
