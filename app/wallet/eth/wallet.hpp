#pragma once
// A local signing wallet: one secp256k1 key, its address and a chain id.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "wallet/eth/keys.hpp"

namespace eth {

struct LocalWallet {
  PrivateKey key;
  Address address;
  std::uint64_t chain_id = 1;

  [[nodiscard]] static LocalWallet from_key(PrivateKey key);
  // Hex text, with or without "0x" (see PrivateKey::from_hex).
  [[nodiscard]] static std::expected<LocalWallet, std::string> from_private_key_hex(std::string_view text);
  // A BIP-39 phrase (words separated by single spaces), its passphrase and a
  // BIP-32 path; checks the phrase against the English list and its checksum.
  [[nodiscard]] static std::expected<LocalWallet, std::string> from_mnemonic(std::string_view phrase,
                                                                             std::string_view passphrase,
                                                                             std::string_view path);

  // EIP-55 form of the address.
  [[nodiscard]] std::string checksum_address() const;
  [[nodiscard]] std::expected<Signature, std::string> sign_hash(const Hash32& digest) const {
    return key.sign_hash(digest);
  }
  // EIP-191 personal-message signature.
  [[nodiscard]] std::expected<Signature, std::string> sign_message(std::span<const std::uint8_t> message) const;
};

}  // namespace eth
