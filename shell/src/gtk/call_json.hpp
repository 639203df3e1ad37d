#pragma once
// Parsing of the page's call messages. Large arguments (a 10 MiB byte array is
// 37 MB of JSON) made the general parser the main cost of a call, so the plain
// forms the page sends (objects, arrays, short integers, ASCII strings without
// escapes, literals) take a direct path; any other text goes to nlohmann's
// parser, so results and failures are always exactly nlohmann's. Both refuse
// nesting deeper than kMaxJsonDepth before building it.
#include <expected>
#include <string_view>

#include "shell/json.hpp"

namespace shell::gtk {

[[nodiscard]] std::expected<Json, JsonError> parse_call_json(std::string_view text);

}  // namespace shell::gtk
