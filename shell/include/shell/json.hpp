#pragma once
// One JSON type for everything that crosses the bridge: member order is kept,
// so records serialise with their keys in declaration order.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects taken from outside (the page, the
// harness, and every answer of a node, a gateway, a web site, a JSON-RPC
// endpoint or a peer). Copying, comparing, writing and searching a value
// recurse once per level, so deeper text could exhaust the stack of whoever
// touches it.
inline constexpr int kMaxJsonDepth = 256;

struct JsonError {
  enum class Kind { Syntax, TooDeep };
  Kind kind;
  std::string message;  // nlohmann's text made valid UTF-8, or json_too_deep_text()
};

// "JSON nested deeper than 256 levels"
[[nodiscard]] std::string json_too_deep_text();

// nlohmann's parser with the nesting bound: reading stops at the first
// container past the bound, so a deep text costs neither stack nor memory.
// J is Json or nlohmann::json (for modules that keep the plain type).
template <class J = Json>
[[nodiscard]] std::expected<J, JsonError> parse_json(std::string_view text);

// A value as compact JSON text. Never throws: a string that is not valid
// UTF-8 (a byte of an outside answer that slipped through) is written with
// each invalid sequence as U+FFFD, rather than ending the program.
[[nodiscard]] std::string dump_json(const Json& value);

// The page sends byte data as arrays of numbers. In a call from the page an
// array of at least this many integers 0..255 arrives packed: one binary value
// of those bytes, not a tree with a JSON value per byte (for 10 MiB, seconds
// of building and freeing). Code that reads arguments as JSON of any shape
// unpacks them first.
inline constexpr std::size_t kPackedByteListMin = 1024;

// Whether v holds a packed byte list anywhere.
[[nodiscard]] bool has_packed_bytes(const Json& v);
// v with every packed byte list written out as the array of numbers it was.
[[nodiscard]] Json unpack_bytes(Json v);

}  // namespace shell
