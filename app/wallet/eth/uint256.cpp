/*
 * Implements a 256-bit unsigned integer on four 64-bit limbs, least significant first, so bit n
 * lives in limb n / 64 at position n % 64. Parsers build the limbs up from text or bytes and
 * report bad or oversized text as nullopt; the writers walk them back down. Sums and products go
 * through 128-bit intermediates whose upper half is the carry into the next limb.
 */
#include "wallet/eth/uint256.hpp"

#include <algorithm>

namespace eth {
namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Walks from the last digit, the lowest, adding 4 to the shift each time. For "1f", f lands at bit
// 0 and 1 at bit 4, giving 31; the 17th digit from the right has shift 64 and starts limb 1.
std::optional<U256> U256::from_hex_digits(std::string_view digits) {
  if (digits.size() > 64) return std::nullopt;
  U256 v;
  unsigned shift = 0;
  for (std::size_t i = digits.size(); i-- > 0; shift += 4) {
    const int n = nibble(digits[i]);
    if (n < 0) return std::nullopt;
    v.limbs_[shift / 64] |= static_cast<std::uint64_t>(n) << (shift % 64);
  }
  return v;
}

std::optional<U256> U256::from_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  U256 v;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // v = v * 10 + digit, failing on a carry out of the top limb.
    unsigned __int128 carry = static_cast<unsigned>(c - '0');
    for (auto& limb : v.limbs_) {
      // Cannot overflow 128 bits, as the carry stays below 10. A limb of 2^63 times 10 is 5 *
      // 2^64, so it leaves 0 here and carries 5.
      const unsigned __int128 t = static_cast<unsigned __int128>(limb) * 10 + carry;
      limb = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    if (carry != 0) return std::nullopt;
  }
  return v;
}

// bytes[0] is the most significant: it goes to limb 3 shifted by 56, while bytes[31] becomes the
// low byte of limb 0.
U256 U256::from_be_bytes(const std::array<std::uint8_t, 32>& bytes) {
  U256 v;
  for (std::size_t i = 0; i < 32; ++i)
    v.limbs_[(31 - i) / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * ((31 - i) % 8));
  return v;
}

// pow2(70) sets bit 6 of limb 1. From 256 up the result is zero, which also keeps the index inside
// the array.
U256 U256::pow2(unsigned bits) {
  U256 v;
  if (bits < 256) v.limbs_[bits / 64] = 1ull << (bits % 64);
  return v;
}

std::array<std::uint8_t, 32> U256::to_be_bytes() const {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[31 - i] = static_cast<std::uint8_t>(limbs_[i / 8] >> (8 * (i % 8)));
  return out;
}

// 1024 gives the two bytes 04 00: only zeros before the first non-zero byte are dropped.
std::vector<std::uint8_t> U256::to_minimal_be() const {
  const auto b = to_be_bytes();
  auto first = std::find_if(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; });
  return {first, b.end()};
}

std::string U256::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 63; i >= 0; --i) {
    const unsigned n = static_cast<unsigned>(limbs_[i / 16] >> (4 * (i % 16))) & 15;
    // Skips zeros only until the first digit is written; later ones count.
    if (n == 0 && out.empty()) continue;
    out.push_back(kDigits[n]);
  }
  return out.empty() ? "0" : out;
}

std::string U256::to_decimal() const {
  if (is_zero()) return "0";
  U256 v = *this;
  std::string out;
  while (!v.is_zero()) {
    unsigned __int128 rem = 0;
    // One long division by 10 from the top limb down. The remainder passed on is below 10, so each
    // quotient fits its 64-bit limb; the final remainder is the next digit, lowest first, hence
    // the reverse at the end.
    for (int i = 3; i >= 0; --i) {
      const unsigned __int128 cur = (rem << 64) | v.limbs_[i];
      v.limbs_[i] = static_cast<std::uint64_t>(cur / 10);
      rem = cur % 10;
    }
    out.push_back(static_cast<char>('0' + static_cast<int>(rem)));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

U256 U256::saturating_add(const U256& o) const {
  U256 r;
  unsigned __int128 carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned __int128 t = static_cast<unsigned __int128>(limbs_[i]) + o.limbs_[i] + carry;
    r.limbs_[i] = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  // A carry out of the top limb means the sum passed 2^256 - 1, so max() + 1 stays max().
  return carry ? max() : r;
}

// Inverts the bits and adds 1, starting as the carry. One becomes all ones; zero wraps back to
// zero as the last carry is dropped.
U256 U256::negate() const {
  U256 r;
  unsigned __int128 carry = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned __int128 t = static_cast<unsigned __int128>(~limbs_[i]) + carry;
    r.limbs_[i] = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  return r;
}

}  // namespace eth
