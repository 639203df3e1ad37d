#pragma once
// UTF-8 and white space, for every module that reads names, files or peers'
// text. Invalid bytes are judged the way web browsers and Rust do: a sequence
// is cut at the first byte that cannot continue it (its "maximal subpart"), so
// lossy decoding and trimming agree everywhere in the program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// One decoded code point and the bytes it took.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The code point that starts at s[i] (i < s.size()), or none when the bytes
// there are not a well-formed sequence (overlong forms, surrogates and values
// above U+10FFFF included).
[[nodiscard]] std::optional<CodePoint> decode(std::string_view s, std::size_t i);
// Bytes that make up the invalid sequence starting at s[i], which lossy
// decoding replaces by one U+FFFD (at least 1).
[[nodiscard]] std::size_t invalid_length(std::string_view s, std::size_t i);

// The whole text is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view s);
// Appends the UTF-8 form of a Unicode scalar value (others become U+FFFD).
void append_utf8(std::string& out, char32_t cp);
// Each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// Number of code points, an invalid sequence counting as one.
[[nodiscard]] std::size_t count_code_points(std::string_view s);

// The Unicode White_Space property.
[[nodiscard]] bool is_space(char32_t c);
// Unicode white space cut from both ends, or from one; an invalid sequence
// counts as a non-space character.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);
// ASCII white space (space, tab, LF, VT, FF, CR) cut from both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view s);

}  // namespace base::text
