#pragma once
// Text rules of the wallet: Unicode white space (trimming, splitting) and
// password length in Unicode scalar values. Input is valid UTF-8 (it came
// through the JSON reader).
#include <cstddef>
#include <string_view>

#include "wallet/eth/secure.hpp"

namespace wallet::text {

std::string_view trim(std::string_view s);
// The words of s (split at runs of white space) joined by single spaces.
eth::SecretString join_words(std::string_view s);
// Count of Unicode scalar values.
std::size_t char_count(std::string_view s);

}  // namespace wallet::text
