#pragma once
// An unsigned 256-bit integer for quantities (gas, fees, nonces, values, chain
// ids) and EIP-712 integer fields. Arithmetic is only what those need: compare,
// saturating add, wrapping negation (two's complement), text in and out.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eth {

class U256 {
 public:
  constexpr U256() = default;
  constexpr U256(std::uint64_t v) : limbs_{v, 0, 0, 0} {}  // NOLINT: implicit on purpose

  // Hex digits of either case, no prefix, at most 64; "" reads as 0.
  [[nodiscard]] static std::optional<U256> from_hex_digits(std::string_view digits);
  // Decimal digits only, at least one; nothing when the value needs more than 256 bits.
  [[nodiscard]] static std::optional<U256> from_decimal(std::string_view digits);
  [[nodiscard]] static U256 from_be_bytes(const std::array<std::uint8_t, 32>& bytes);
  [[nodiscard]] static constexpr U256 max() {
    U256 v;
    v.limbs_ = {~0ull, ~0ull, ~0ull, ~0ull};
    return v;
  }
  // 2^bits (bits below 256).
  [[nodiscard]] static U256 pow2(unsigned bits);

  [[nodiscard]] std::array<std::uint8_t, 32> to_be_bytes() const;
  // Big-endian without leading zero bytes (zero gives no bytes), as RLP wants.
  [[nodiscard]] std::vector<std::uint8_t> to_minimal_be() const;
  // Lower-case hex without leading zeros and without prefix ("0" for zero).
  [[nodiscard]] std::string to_hex() const;
  [[nodiscard]] std::string to_decimal() const;

  [[nodiscard]] bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
  [[nodiscard]] bool fits_u64() const { return (limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
  [[nodiscard]] std::uint64_t low_u64() const { return limbs_[0]; }

  [[nodiscard]] U256 saturating_add(const U256& o) const;
  // 2^256 - this (mod 2^256).
  [[nodiscard]] U256 negate() const;

  friend bool operator==(const U256&, const U256&) = default;
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    return std::strong_ordering::equal;
  }

 private:
  std::array<std::uint64_t, 4> limbs_{};  // least significant first
};

}  // namespace eth
