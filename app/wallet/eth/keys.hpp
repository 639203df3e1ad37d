#pragma once
// secp256k1 private keys, Ethereum addresses and recoverable signatures
// (RFC 6979 deterministic nonces, low-S, as libsecp256k1 makes them).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "wallet/eth/keccak.hpp"
#include "wallet/eth/secure.hpp"

namespace eth {

using Address = std::array<std::uint8_t, 20>;

struct Signature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  std::uint8_t recovery_id = 0;  // 0 or 1

  // r || s || (recovery id + v_offset): 27 for messages, 0 for y-parity uses.
  [[nodiscard]] std::array<std::uint8_t, 65> to_rsv(std::uint8_t v_offset = 27) const;
};

class PrivateKey {
 public:
  // Exactly 32 bytes forming a non-zero scalar below the curve order.
  [[nodiscard]] static std::expected<PrivateKey, std::string> from_bytes(std::span<const std::uint8_t> bytes);
  // 64 hex digits of either case, with or without one "0x" prefix.
  [[nodiscard]] static std::expected<PrivateKey, std::string> from_hex(std::string_view text);

  [[nodiscard]] const Secret<32>& secret() const { return key_; }
  [[nodiscard]] std::array<std::uint8_t, 65> public_key() const;             // uncompressed, 0x04 || x || y
  [[nodiscard]] std::array<std::uint8_t, 33> public_key_compressed() const;  // 0x02/0x03 || x
  [[nodiscard]] Address address() const;
  // Signs a 32-byte digest.
  [[nodiscard]] std::expected<Signature, std::string> sign_hash(const Hash32& digest) const;
  // (key + tweak) mod n, as BIP-32 child derivation needs; fails when the sum is
  // zero or the tweak is not below the order.
  [[nodiscard]] std::expected<PrivateKey, std::string> tweak_add(std::span<const std::uint8_t, 32> tweak) const;

 private:
  PrivateKey() = default;
  Secret<32> key_;
};

// The address whose key made the signature over digest.
[[nodiscard]] std::expected<Address, std::string> recover_address(const Hash32& digest, const Signature& sig);

// Address of an uncompressed public key: the last 20 bytes of Keccak-256(x || y).
[[nodiscard]] Address address_of_public_key(std::span<const std::uint8_t, 65> uncompressed);

}  // namespace eth
