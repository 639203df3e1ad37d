#pragma once
// Base64 (RFC 4648) in its strict form: padding required, no white space, and
// the bits under the padding zero, so every byte string has exactly one text
// and every accepted text one byte string (stored keys and signatures are
// compared and re-encoded, so a second spelling must never pass).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::base64 {

enum class Alphabet { Standard, UrlSafe };  // "+/" or "-_" for the last two symbols

struct DecodeError {
  enum class Kind { Length, Symbol, Padding, NonCanonical };
  Kind kind;
  std::size_t offset = 0;  // of the offending symbol (Length: the text's length)
  char symbol = 0;         // Symbol only
};

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                                           Alphabet alphabet = Alphabet::Standard);

}  // namespace base::base64
