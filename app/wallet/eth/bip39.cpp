/*
 * Converts between entropy and recovery phrases and stretches a phrase into a seed. Both
 * directions treat the phrase as a bit string, 11 bits per word with the most significant first,
 * made of the entropy followed by checksum bits from its SHA-256. The seed is computed from the
 * phrase text rather than from the entropy, and that step does not check the words or the
 * checksum, so a caller that needs a valid phrase has to run mnemonic_to_entropy first.
 */
#include "wallet/eth/bip39.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace eth::bip39 {
namespace {

int bit_at(std::span<const std::uint8_t> bytes, std::size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

int word_index(std::string_view word) {
  // The list is sorted, which a test checks.
  auto it = std::lower_bound(kEnglish.begin(), kEnglish.end(), word);
  // lower_bound gives the first entry not below the word, so an unlisted word lands on a neighbour
  // and needs the equality test.
  if (it == kEnglish.end() || *it != word) return -1;
  return static_cast<int>(it - kEnglish.begin());
}

}  // namespace

std::expected<SecretString, std::string> entropy_to_mnemonic(std::span<const std::uint8_t> entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0)
    return std::unexpected(fmt::format("entropy must be 16 to 32 bytes in steps of 4, got {}", n));
  Secret<32> digest;
  SHA256(entropy.data(), n, digest.data());
  // Entropy bits followed by the first n*8/32 bits of its SHA-256.
  SecureBytes bits_src(entropy.begin(), entropy.end());
  // One digest byte is enough, as the longest entropy, 32 bytes, takes 8 checksum bits.
  bits_src.push_back(digest.bytes[0]);
  // 16 bytes give 128 + 4 = 132 bits, or 12 words; 32 bytes give 256 + 8 = 264 bits, or 24 words.
  // The accepted sizes all divide evenly by 11.
  const std::size_t total_bits = n * 8 + n / 4;
  SecretString out;
  for (std::size_t w = 0; w < total_bits / 11; ++w) {
    int idx = 0;
    for (std::size_t b = 0; b < 11; ++b) idx = idx << 1 | bit_at(bits_src, w * 11 + b);
    if (w) out.push_back(' ');
    out.append(kEnglish[static_cast<std::size_t>(idx)]);
  }
  return out;
}

std::expected<SecureBytes, std::string> mnemonic_to_entropy(std::string_view phrase) {
  SecureBytes indexes_bits;  // 11 bits per word, packed MSB first
  std::size_t words = 0, bitpos = 0;
  std::size_t start = 0;
  // 24 words of 11 bits fill 33 bytes, the most this buffer can hold, so it does not reallocate
  // while the phrase is read.
  indexes_bits.reserve(33);
  while (true) {
    const std::size_t sp = phrase.find(' ', start);
    const std::string_view word = phrase.substr(start, sp == std::string_view::npos ? sp : sp - start);
    ++words;
    // A leading, trailing or doubled space and an empty phrase all end up here; positions count
    // from 1.
    if (word.empty()) return std::unexpected(fmt::format("empty word at position {}", words));
    const int idx = word_index(word);
    // The word is part of a secret phrase: name its position only.
    if (idx < 0) return std::unexpected(fmt::format("unknown word at position {}", words));
    if (words > 24) return std::unexpected(std::string("too many words (at most 24)"));
    for (int b = 10; b >= 0; --b, ++bitpos) {
      if (bitpos / 8 >= indexes_bits.size()) indexes_bits.push_back(0);
      if ((idx >> b) & 1) indexes_bits[bitpos / 8] |= static_cast<std::uint8_t>(0x80 >> (bitpos % 8));
    }
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (words < 12 || words % 3 != 0)
    return std::unexpected(fmt::format("invalid word count {} (12, 15, 18, 21 or 24)", words));
  // 32 of every 33 bits are entropy: 12 words are 132 bits, of which 128 make 16 bytes, and the
  // remaining 4 are checksum.
  const std::size_t ent_bytes = words * 11 * 32 / 33 / 8;
  const std::size_t cs_bits = ent_bytes / 4;
  SecureBytes entropy(indexes_bits.begin(), indexes_bits.begin() + static_cast<std::ptrdiff_t>(ent_bytes));
  Secret<32> digest;
  SHA256(entropy.data(), entropy.size(), digest.data());
  for (std::size_t i = 0; i < cs_bits; ++i) {
    if (bit_at(indexes_bits, ent_bytes * 8 + i) != bit_at(digest.bytes, i))
      return std::unexpected(std::string("invalid checksum"));
  }
  return entropy;
}

Secret<64> mnemonic_to_seed(std::string_view phrase, std::string_view passphrase) {
  SecretString salt("mnemonic");
  salt.append(passphrase);
  Secret<64> seed;
  // A failure throws, so a seed that was not derived is not handed back as if it were one.
  if (PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                        EVP_sha512(), 64, seed.data()) != 1)
    throw std::runtime_error("PBKDF2-HMAC-SHA512 failed");
  return seed;
}

}  // namespace eth::bip39
