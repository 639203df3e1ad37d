/*
 * Parses JSON text under a nesting bound, writes it back out, and turns binary values into plain
 * number arrays. Parse failures come back as a JsonError, with too-deep input kept apart from bad
 * syntax.
 */
#include "shell/json.hpp"


#include "base/json_bound.hpp"
#include "base/text.hpp"

namespace shell {

static_assert(kMaxJsonDepth == base::json::kMaxDepth, "one bound for all JSON from outside");

std::string json_too_deep_text() { return base::json::too_deep_text(); }

template <class J>
std::expected<J, JsonError> parse_json(std::string_view text) {
  auto parsed = base::json::parse_bounded<J>(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error().kind == base::json::ParseError::Kind::TooDeep) return std::unexpected(JsonError{JsonError::Kind::TooDeep, json_too_deep_text()});
  // nlohmann quotes the bytes it last read, which may be anything.
  return std::unexpected(JsonError{JsonError::Kind::Syntax, base::text::lossy_utf8(parsed.error().what)});
}

// The template body lives in this file, so other files can link only against the types
// instantiated here.
template std::expected<Json, JsonError> parse_json<Json>(std::string_view);
template std::expected<nlohmann::json, JsonError> parse_json<nlohmann::json>(std::string_view);

// Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw instead. An indent of
// -1 keeps the output on one line.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool has_packed_bytes(const Json& v) {
  if (v.is_binary()) return true;
  if (!v.is_structured()) return false;
  for (const auto& item : v)
    if (has_packed_bytes(item)) return true;
  return false;
}

Json unpack_bytes(Json v) {
  if (v.is_binary()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(v.get_binary().size());
    // Bytes 0x01 0xFF become [1,255].
    for (std::uint8_t b : v.get_binary()) items.emplace_back(static_cast<std::uint64_t>(b));
    return out;
  }
  // Trees without binary values skip the rebuild and come back as they are.
  if (v.is_structured() && has_packed_bytes(v))
    for (auto& item : v) item = unpack_bytes(std::move(item));
  return v;
}

}  // namespace shell
