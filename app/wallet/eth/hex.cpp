/*
 * Turns bytes into lower-case hex and hex of either case back into bytes. Both decoders run one
 * shared check over the whole text before they write anything, so their loops can join digit pairs
 * without testing them, and a refused text leaves the caller's buffer as it was.
 */
#include "wallet/eth/hex.hpp"

#include <fmt/format.h>

namespace eth {
namespace {
constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character scan comes before the length test, so "abz" is reported as 'z' at position 2 and
// not as an odd count. Empty text passes.
std::expected<void, std::string> check(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (nibble(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Printable ASCII is quoted as it stands; control and non-ASCII bytes are shown by value so
      // that the message stays plain text.
      if (c >= 0x20 && c < 0x7f)
        return std::unexpected(fmt::format("Invalid character '{}' at position {}", text[i], i));
      return std::unexpected(fmt::format("Invalid character 0x{:02x} at position {}", c, i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  return {};
}
}  // namespace

std::optional<std::string> hex_error(std::string_view text) {
  auto ok = check(text);
  if (ok) return std::nullopt;
  return ok.error();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

SecretString to_hex_secret(std::span<const std::uint8_t> bytes) {
  SecretString out;
  // When out outgrows its block, the wiping allocator clears the old one, so no digits remain in
  // freed memory.
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text) {
  if (auto ok = check(text); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return out;
}

std::expected<void, std::string> from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (auto ok = check(text); !ok) return std::unexpected(ok.error());
  if (text.size() != out.size() * 2)
    return std::unexpected(fmt::format("expected {} hex digits, got {}", out.size() * 2, text.size()));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return {};
}

}  // namespace eth
