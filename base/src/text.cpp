/*
 * Walks byte strings as UTF-8 to validate, repair, count, decode, encode and trim them. One
 * classifier, step, looks at the bytes at an index, and its signed result drives the decoding and
 * scanning: positive for a valid sequence, negative for a malformed one. In both cases the
 * magnitude is the distance to advance, and it is at least 1, so the scanning loops end on any
 * input. Code that passes an index itself must keep it below the size of the view.
 */
#include "base/text.hpp"

namespace base::text {
namespace {

// Length of the valid sequence at s[i], or minus the length of the maximal
// invalid subpart there.
int step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  // Only the second byte has a narrowed range: E0 and F0 raise its floor to shut out overlong
  // forms, ED lowers its ceiling to shut out surrogates, and F4 lowers it to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0)
    need = 2, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    need = 2;
  else if (c == 0xED)
    need = 2, hi = 0x9F;
  else if (c == 0xF0)
    need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4)
    need = 3, hi = 0x8F;
  else
    return -1;
  for (int k = 1; k <= need; ++k) {
    // A cut-off sequence and a wrong byte both report the k bytes accepted so far: E2 82 41 gives
    // -2, so 41 is read afresh as its own character.
    if (i + k >= s.size()) return -k;
    const unsigned char d = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}

// The code point at s[i], or a non-space stand-in for one invalid sequence.
CodePoint unit_at(std::string_view s, std::size_t i) {
  if (auto cp = decode(s, i)) return *cp;
  return {0xFFFD, invalid_length(s, i)};
}

}  // namespace

std::optional<CodePoint> decode(std::string_view s, std::size_t i) {
  const int n = step(s, i);
  if (n <= 0) return std::nullopt;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // For E2 82 AC this is 0x2000 | 0x80 | 0x2C, which is U+20AC.
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  return CodePoint{cp, static_cast<std::size_t>(n)};
}

std::size_t invalid_length(std::string_view s, std::size_t i) {
  const int n = step(s, i);
  return n < 0 ? static_cast<std::size_t>(-n) : static_cast<std::size_t>(n);
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const int n = step(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so the output stays valid for any cp.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Enough for valid input; each replacement takes three bytes, so malformed input can outgrow it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = step(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t count = 0;
  // A malformed sequence counts as one, matching the replacements lossy_utf8 would write.
  for (std::size_t i = 0; i < s.size(); ++count) i += unit_at(s, i).length;
  return count;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const CodePoint u = unit_at(s, start);
    if (!is_space(u.value)) break;
    start += u.length;
  }
  return s.substr(start);
}

std::string_view trim_end(std::string_view s) {
  // Scanning forward keeps invalid sequences whole, so a trailing byte that
  // looks like the end of a space is never cut on its own.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint u = unit_at(s, i);
    i += u.length;
    // Inner spaces are kept because a later non-space moves end past them; all-space input leaves
    // end at 0.
    if (!is_space(u.value)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  // Without this return, npos would reach substr as a start position and throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace base::text
