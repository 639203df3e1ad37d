#pragma once
// One JSON type for everything that crosses the bridge: member order is kept,
// so records serialise with their keys in declaration order.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects taken from outside (the page, the
// harness). Copying, comparing, writing and freeing a value recurse once per
// level, so deeper text could exhaust the stack of whoever touches it.
inline constexpr int kMaxJsonDepth = 256;

struct JsonError {
  enum class Kind { Syntax, TooDeep };
  Kind kind;
  std::string message;  // nlohmann's text, or json_too_deep_text()
};

// "JSON nested deeper than 256 levels"
[[nodiscard]] std::string json_too_deep_text();

// nlohmann's parser with the nesting bound: a deeper text is refused while it
// is read, before anything below the bound is built.
[[nodiscard]] std::expected<Json, JsonError> parse_json(std::string_view text);

}  // namespace shell
