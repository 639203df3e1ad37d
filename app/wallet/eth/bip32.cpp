/*
 * Derives private keys from a seed along a textual path. derive_path parses the whole path first,
 * makes the master key from the seed, then feeds each result into derive_child for the next step.
 * Both kinds of derivation run HMAC-SHA512 and divide its 64 bytes: the left half leads to the
 * key, the right half becomes the chain code that keys the next HMAC. Failures come back as error
 * text and end the derivation.
 */
#include "wallet/eth/bip32.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>

namespace eth::bip32 {
namespace {

// Used for the master key only, where the left 32 bytes are the key itself; a child instead adds
// them to its parent's key. Bytes that PrivateKey refuses give an error, not another attempt.
std::expected<ExtendedKey, std::string> split(const Secret<64>& i, std::uint8_t depth, std::uint32_t child) {
  auto key = PrivateKey::from_bytes(std::span(i.bytes).first<32>());
  if (!key) return std::unexpected(fmt::format("derived key is invalid: {}", key.error()));
  ExtendedKey out{std::move(*key), {}, depth, child};
  std::copy(i.bytes.begin() + 32, i.bytes.end(), out.chain_code.bytes.begin());
  return out;
}

bool hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, Secret<64>& out) {
  unsigned int len = 64;
  return HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) !=
             nullptr &&
         len == 64;
}

}  // namespace

std::expected<ExtendedKey, std::string> master_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() < 16 || seed.size() > 64)
    return std::unexpected(fmt::format("seed must be 16 to 64 bytes, got {}", seed.size()));
  static constexpr std::string_view kCurveKey = "Bitcoin seed";
  Secret<64> i;
  if (!hmac_sha512(as_bytes(kCurveKey), seed, i)) return std::unexpected(std::string("HMAC-SHA512 failed"));
  return split(i, 0, 0);
}

std::expected<ExtendedKey, std::string> derive_child(const ExtendedKey& parent, std::uint32_t index) {
  if (parent.depth == 255) return std::unexpected(std::string("derivation depth exceeds 255"));
  Secret<37> data;
  // Both branches fill exactly 33 bytes, a zero byte plus the 32-byte private key or the
  // compressed public key, so the index starts at offset 33 either way.
  if (index & kHardened) {
    data.bytes[0] = 0;
    std::copy(parent.key.secret().bytes.begin(), parent.key.secret().bytes.end(), data.bytes.begin() + 1);
  } else {
    const auto pub = parent.key.public_key_compressed();
    std::copy(pub.begin(), pub.end(), data.bytes.begin());
  }
  // The index goes in big-endian with its hardened bit: 44' is 0x8000002C and is stored as 80 00
  // 00 2C.
  for (int b = 0; b < 4; ++b) data.bytes[33 + b] = static_cast<std::uint8_t>(index >> (24 - 8 * b));
  Secret<64> i;
  if (!hmac_sha512(parent.chain_code.bytes, data.bytes, i)) return std::unexpected(std::string("HMAC-SHA512 failed"));
  // A tweak not below the order, or a zero sum, makes this index invalid (BIP-32
  // says to go on with the next one; the caller's fixed path cannot, so it fails).
  auto child = parent.key.tweak_add(std::span(i.bytes).first<32>());
  if (!child) return std::unexpected(fmt::format("child {} is invalid", index & ~kHardened));
  // The cast cannot wrap, because a parent at depth 255 was refused above.
  ExtendedKey out{std::move(*child), {}, static_cast<std::uint8_t>(parent.depth + 1), index};
  std::copy(i.bytes.begin() + 32, i.bytes.end(), out.chain_code.bytes.begin());
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_path(std::string_view path) {
  if (path != "m" && !path.starts_with("m/")) return std::unexpected(fmt::format("invalid derivation path: {}", path));
  std::vector<std::uint32_t> steps;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    // Here rest starts with '/', since the prefix check and the cut at the next slash both leave
    // it in front.
    rest.remove_prefix(1);  // the '/'
    const std::size_t end = std::min(rest.find('/'), rest.size());
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end);
    bool hardened = false;
    if (!part.empty() && (part.back() == '\'' || part.back() == 'h')) {
      hardened = true;
      part.remove_suffix(1);
    }
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops quietly at the first non-digit, so p must reach the end: "4x" fails. The
    // empty part left by "m/" or "m//0" fails too. Numbers from 2^31 up are refused because the
    // top bit is the hardened mark.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n >= kHardened)
      return std::unexpected(fmt::format("invalid derivation path: {}", path));
    steps.push_back(hardened ? n | kHardened : n);
  }
  return steps;
}

std::expected<ExtendedKey, std::string> derive_path(std::span<const std::uint8_t> seed, std::string_view path) {
  auto steps = parse_path(path);
  if (!steps) return std::unexpected(steps.error());
  auto key = master_from_seed(seed);
  if (!key) return key;
  // The path "m" has no steps, so the master key itself is returned.
  for (auto step : *steps) {
    key = derive_child(*key, step);
    if (!key) return key;
  }
  return key;
}

}  // namespace eth::bip32
