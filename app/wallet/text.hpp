#pragma once
// Text rules of the wallet: splitting a phrase at Unicode white space, and
// password length in Unicode scalar values. Input is valid UTF-8 (it came
// through the JSON reader); trimming is base::text::trim.
#include <cstddef>
#include <string_view>

#include "wallet/eth/secure.hpp"

namespace wallet::text {

// The words of s (split at runs of white space) joined by single spaces.
[[nodiscard]] eth::SecretString join_words(std::string_view s);
// Count of Unicode scalar values.
[[nodiscard]] std::size_t char_count(std::string_view s);

}  // namespace wallet::text
