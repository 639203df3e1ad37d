/*
 * Creates a signing wallet from a private key, its hex text or a recovery phrase. Every route ends
 * in from_key, which derives the address, so key and address agree on creation, and sets chain id
 * 1. Errors from parsing, derivation and signing are passed on unchanged.
 */
#include "wallet/eth/wallet.hpp"

#include "wallet/eth/address.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/bip39.hpp"
#include "wallet/eth/eip191.hpp"

namespace eth {

LocalWallet LocalWallet::from_key(PrivateKey key) {
  // Taken before the key is moved into the wallet.
  const Address a = key.address();
  return LocalWallet{std::move(key), a, 1};
}

std::expected<LocalWallet, std::string> LocalWallet::from_private_key_hex(std::string_view text) {
  auto key = PrivateKey::from_hex(text);
  if (!key) return std::unexpected(key.error());
  return from_key(std::move(*key));
}

std::expected<LocalWallet, std::string> LocalWallet::from_mnemonic(std::string_view phrase, std::string_view passphrase,
                                                                   std::string_view path) {
  // The entropy itself is not used: this call only rejects a bad phrase, since mnemonic_to_seed
  // has no way to report one.
  if (auto entropy = bip39::mnemonic_to_entropy(phrase); !entropy) return std::unexpected(entropy.error());
  const Secret<64> seed = bip39::mnemonic_to_seed(phrase, passphrase);
  auto ext = bip32::derive_path(seed.bytes, path);
  if (!ext) return std::unexpected(ext.error());
  return from_key(std::move(ext->key));
}

// Qualified because the member of the same name would hide the free function.
std::string LocalWallet::checksum_address() const { return eth::checksum_address(address); }

std::expected<Signature, std::string> LocalWallet::sign_message(std::span<const std::uint8_t> message) const {
  return key.sign_hash(hash_personal_message(message));
}

}  // namespace eth
