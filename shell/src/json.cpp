#include "shell/json.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace shell {

std::string json_too_deep_text() { return fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth); }

namespace {
// Thrown from the parser's callback to stop reading at once.
struct TooDeep {};
}  // namespace

template <class J>
std::expected<J, JsonError> parse_json(std::string_view text) {
  // The callback sees each container before it is made. Letting the parser go
  // on past the bound (it keeps its own stack, not the call stack) would still
  // cost a pointer a level, 64 MB for 8 MB of "[", so it is stopped there.
  typename J::parser_callback_t bound = [](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return J::parse(text.data(), text.data() + text.size(), bound);
  } catch (const TooDeep&) {
    return std::unexpected(JsonError{JsonError::Kind::TooDeep, json_too_deep_text()});
  } catch (const typename J::exception& e) {
    // nlohmann quotes the bytes it last read, which may be anything.
    return std::unexpected(JsonError{JsonError::Kind::Syntax, base::text::lossy_utf8(e.what())});
  }
}

template std::expected<Json, JsonError> parse_json<Json>(std::string_view);
template std::expected<nlohmann::json, JsonError> parse_json<nlohmann::json>(std::string_view);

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
    for (std::uint8_t b : v.get_binary()) items.emplace_back(static_cast<std::uint64_t>(b));
    return out;
  }
  if (v.is_structured() && has_packed_bytes(v))
    for (auto& item : v) item = unpack_bytes(std::move(item));
  return v;
}

}  // namespace shell
