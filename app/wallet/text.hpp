#pragma once
// Text rules of the wallet: splitting a phrase at Unicode white space, and
// password length in Unicode scalar values. Input is valid UTF-8 (it came
// through the JSON reader); trimming is base::text::trim.
#include <cstddef>
#include <string>
#include <string_view>

#include "wallet/eth/secure.hpp"

namespace wallet::text {

// The words of s (split at runs of white space) joined by single spaces.
[[nodiscard]] eth::SecretString join_words(std::string_view s);
// Count of Unicode scalar values.
[[nodiscard]] std::size_t char_count(std::string_view s);
// ASCII letters lower-cased, every other byte kept (error messages, addresses, chain ids).
[[nodiscard]] std::string ascii_lower(std::string_view s);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace wallet::text
