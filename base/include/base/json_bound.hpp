#pragma once
// nlohmann's parser with a bound on nesting, for either JSON type: reading
// stops at the first container past the bound, so deep text costs neither
// stack nor memory. Copying, comparing and writing a value recurse once per
// level, so deeper text from outside could exhaust the stack of whoever
// touches it. The caller includes nlohmann's header.
#include <expected>
#include <string>
#include <string_view>

namespace base::json {

// Deepest nesting of arrays and objects taken from outside.
inline constexpr int kMaxDepth = 256;

// "JSON nested deeper than 256 levels"
inline std::string too_deep_text() { return "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

struct ParseError {
  bool too_deep = false;
  std::string what;  // the parser's own text for a syntax error, as it gives it
};

template <class J>
[[nodiscard]] std::expected<J, ParseError> parse_bounded(std::string_view text) {
  // Thrown from the parser's callback to stop reading at once: letting it go
  // on past the bound (it keeps its own stack, not the call stack) would
  // still cost a pointer a level, 64 MB for 8 MB of "[".
  struct TooDeep {};
  typename J::parser_callback_t bound = [](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && depth >= kMaxDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return J::parse(text.data(), text.data() + text.size(), bound);
  } catch (const TooDeep&) {
    return std::unexpected(ParseError{true, too_deep_text()});
  } catch (const typename J::exception& e) {
    return std::unexpected(ParseError{false, e.what()});
  }
}

}  // namespace base::json
