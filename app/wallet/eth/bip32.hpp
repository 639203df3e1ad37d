#pragma once
// BIP-32 hierarchical derivation of private keys (the private branch only: the
// wallet never derives from an extended public key).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/eth/keys.hpp"
#include "wallet/eth/secure.hpp"

namespace eth::bip32 {

inline constexpr std::uint32_t kHardened = 0x80000000u;

// The Ethereum account path of BIP-44: coin 60, account 0, external chain, index 0.
inline constexpr std::string_view kEthereumPath = "m/44'/60'/0'/0/0";

struct ExtendedKey {
  PrivateKey key;
  Secret<32> chain_code;
  std::uint8_t depth = 0;
  std::uint32_t child_number = 0;
};

[[nodiscard]] std::expected<ExtendedKey, std::string> master_from_seed(std::span<const std::uint8_t> seed);
[[nodiscard]] std::expected<ExtendedKey, std::string> derive_child(const ExtendedKey& parent, std::uint32_t index);
// "m" followed by "/N" or "/N'" (also "/Nh") steps.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> parse_path(std::string_view path);
[[nodiscard]] std::expected<ExtendedKey, std::string> derive_path(std::span<const std::uint8_t> seed,
                                                                  std::string_view path);

}  // namespace eth::bip32
