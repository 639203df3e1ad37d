#include "shell/json.hpp"

#include <fmt/format.h>

namespace shell {

std::string json_too_deep_text() { return fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth); }

std::expected<Json, JsonError> parse_json(std::string_view text) {
  bool too_deep = false;
  // The callback sees each container before it is made; a refused one is
  // skipped by the parser (which keeps its own stack, not the call stack), and
  // nothing is kept once the bound was crossed.
  Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      too_deep = true;
    return !too_deep;
  };
  try {
    Json out = Json::parse(text.data(), text.data() + text.size(), bound);
    if (too_deep) return std::unexpected(JsonError{JsonError::Kind::TooDeep, json_too_deep_text()});
    return out;
  } catch (const Json::exception& e) {
    if (too_deep) return std::unexpected(JsonError{JsonError::Kind::TooDeep, json_too_deep_text()});
    return std::unexpected(JsonError{JsonError::Kind::Syntax, e.what()});
  }
}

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
    for (std::uint8_t b : v.get_binary()) items.emplace_back(static_cast<std::uint64_t>(b));
    return out;
  }
  if (v.is_structured() && has_packed_bytes(v))
    for (auto& item : v) item = unpack_bytes(std::move(item));
  return v;
}

}  // namespace shell
