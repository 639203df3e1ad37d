#pragma once
// BIP-39 English recovery phrases: entropy to words with checksum, the reverse
// check, and the seed (PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "wallet/eth/secure.hpp"

namespace eth::bip39 {

// The standard English list (generated at build time from the packaged file).
extern const std::array<std::string_view, 2048> kEnglish;

// 16, 20, 24, 28 or 32 bytes of entropy give 12 to 24 words joined by single spaces.
[[nodiscard]] std::expected<SecretString, std::string> entropy_to_mnemonic(std::span<const std::uint8_t> entropy);

// Checks a phrase of words separated by single spaces (12, 15, 18, 21 or 24
// words from the list, valid checksum) and gives back its entropy.
[[nodiscard]] std::expected<SecureBytes, std::string> mnemonic_to_entropy(std::string_view phrase);

// The 64-byte seed. Both texts are taken as given (callers pass NFKD text; the
// English words and ASCII passphrases already are).
[[nodiscard]] Secret<64> mnemonic_to_seed(std::string_view phrase, std::string_view passphrase);

}  // namespace eth::bip39
