/*
 * Writes an address as mixed-case hex: the lower-case digits are hashed, and the hash nibble at a
 * letter's position decides its case.
 */
#include "wallet/eth/address.hpp"

#include "wallet/eth/hex.hpp"
#include "wallet/eth/keccak.hpp"

namespace eth {

std::string checksum_address(const Address& address) {
  const std::string lower = to_hex(address);
  const Hash32 h = keccak256(std::string_view(lower));
  std::string out = "0x";
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // Two digits share a hash byte: digit 4 reads the high half of h[2], digit 5 the low half.
    const int nib = (i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 15;
    char c = lower[i];
    if (c >= 'a' && c <= 'f' && nib >= 8) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

}  // namespace eth
