/*
 * Builds RLP from the inside out: each encoder returns a finished item, and a list is one prefix
 * over the summed sizes of items that were encoded before it.
 */
#include "wallet/eth/rlp.hpp"

namespace eth::rlp {
namespace {
// The length prefix: offset + length below 56, else offset + 55 + the length's byte count, then the length.
void put_length(Bytes& out, std::size_t length, std::uint8_t offset) {
  if (length < 56) {
    out.push_back(static_cast<std::uint8_t>(offset + length));
    return;
  }
  Bytes len;
  // Inserting at the front makes the length big-endian: 1024 becomes 04 00, so a byte string of
  // that size starts b9 04 00.
  for (std::size_t l = length; l != 0; l >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(l & 0xff));
  out.push_back(static_cast<std::uint8_t>(offset + 55 + len.size()));
  out.insert(out.end(), len.begin(), len.end());
}
}  // namespace

Bytes encode_bytes(std::span<const std::uint8_t> bytes) {
  Bytes out;
  // Such a byte is its own encoding; 0x80 itself needs a prefix and becomes 81 80.
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return out;
  }
  put_length(out, bytes.size(), 0x80);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes encode_uint(const U256& value) { return encode_bytes(value.to_minimal_be()); }

Bytes encode_list(std::span<const Bytes> items) {
  std::size_t total = 0;
  for (const auto& i : items) total += i.size();
  Bytes out;
  put_length(out, total, 0xc0);
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

}  // namespace eth::rlp
