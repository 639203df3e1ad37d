/*
 * Turns bytes into padded base64 text and back, in either of two alphabets that differ only in
 * symbols 62 and 63. Both directions work on groups of three bytes and four symbols through one
 * 24-bit number. Decoding is strict: white space, missing padding and stray low bits are errors,
 * reported with an offset into the text.
 */
#include "base/base64.hpp"

namespace base::base64 {
namespace {

const char* symbols(Alphabet a) {
  return a == Alphabet::Standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Gives -1 for "=" as well, so decode tells misplaced padding from a foreign symbol.
int value(char c, Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (a == Alphabet::Standard ? '+' : '-')) return 62;
  if (c == (a == Alphabet::Standard ? '/' : '_')) return 63;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
  const char* s = symbols(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = bytes[i], b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0,
                        b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    // Missing bytes count as zero: the single byte 0x4D gives v = 0x4D0000, indexes 19 and 16,
    // hence "TQ==".
    const std::uint32_t v = b0 << 16 | b1 << 8 | b2;
    out.push_back(s[v >> 18 & 63]);
    out.push_back(s[v >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? s[v >> 6 & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? s[v & 63] : '=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError{DecodeError::Kind::Length, text.size()});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding only closes the last group: one "=" or two.
    std::size_t pad = 0;
    if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const char c = text[i + k];
      const int d = value(c, alphabet);
      if (d < 0) {
        if (c == '=') return std::unexpected(DecodeError{DecodeError::Kind::Padding, i + k});
        return std::unexpected(DecodeError{DecodeError::Kind::Symbol, i + k, c});
      }
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    // Bits below the last whole byte must be zero, so each byte string has one spelling. "TR=="
    // gives v = 0x4D1000, whose low 16 bits are not zero, and is refused at offset 1, the "R".
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF)))
      return std::unexpected(DecodeError{DecodeError::Kind::NonCanonical, i + 3 - pad});
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace base::base64
