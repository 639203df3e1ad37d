#include "wallet/text.hpp"

namespace wallet::text {
namespace {

// Decodes the code point at s[i] and its length; invalid bytes count as one
// non-space unit.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

// The White_Space property of Unicode.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0, len = 0;
  while (start < s.size() && is_space(decode(s, start, len))) start += len;
  std::size_t end = start, last_non_space_end = start;
  while (end < s.size()) {
    const bool sp = is_space(decode(s, end, len));
    end += len;
    if (!sp) last_non_space_end = end;
  }
  return s.substr(start, last_non_space_end - start);
}

eth::SecretString join_words(std::string_view s) {
  eth::SecretString out;
  std::size_t i = 0, len = 0;
  bool in_word = false, any = false;
  while (i < s.size()) {
    const bool sp = is_space(decode(s, i, len));
    if (!sp) {
      if (!in_word && any) out.push_back(' ');
      out.append(s.substr(i, len));
      any = true;
    }
    in_word = !sp;
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace wallet::text
