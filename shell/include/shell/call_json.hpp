#pragma once
// Parsing of call messages: the page's, and the harness's lines, so that both
// reach the commands in the same form. Large arguments (a 10 MiB byte array is
// 37 MB of JSON) made the general parser the main cost of a call, so the value
// is built directly, and only a string with escapes or non-ASCII text, or a
// number beyond a short integer, is read by nlohmann's parser, token by token:
// values are always exactly nlohmann's, and a text nlohmann refuses is
// refused with its error. A long list of byte values comes out packed (see
// shell::kPackedByteListMin). Nesting deeper than kMaxJsonDepth is refused
// before it is built.
#include <expected>
#include <string_view>

#include "shell/json.hpp"

namespace shell {

[[nodiscard]] std::expected<Json, JsonError> parse_call_json(std::string_view text);

}  // namespace shell
