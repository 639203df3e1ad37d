// The bounded reader against nlohmann's own on any text, for both JSON types:
// the same verdict and the same value (member order, number kinds, the last
// of two equal keys) wherever the text nests no deeper than the bound, and
// the parser's own text for a syntax error. A refusal as too deep stands only
// for text that really nests past the bound; a refusal of a repeated key only
// for an object that really holds one.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json_bound.hpp"

namespace {

int depth_of(const auto& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return v.is_structured() ? deepest + 1 : 0;
}

// Whether some object of the text repeats a key, read with the parser's callback.
template <class J>
bool repeats_a_key(std::string_view text) {
  bool repeated = false;
  std::vector<std::set<std::string>> keys;
  const auto watch = [&](int, typename J::parse_event_t ev, J& value) {
    if (ev == J::parse_event_t::object_start) keys.emplace_back();
    if (ev == J::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (ev == J::parse_event_t::key && !keys.empty() && !keys.back().insert(value.template get<std::string>()).second)
      repeated = true;
    return true;
  };
  (void)J::parse(text.begin(), text.end(), watch, false);
  return repeated;
}

template <class J>
void check(std::string_view text) {
  using base::json::ParseError;
  const auto ours = base::json::parse_bounded<J>(text);
  J theirs;
  std::string their_error;
  try {
    theirs = J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    their_error = e.what();
  }
  if (ours) {
    if (!their_error.empty() || *ours != theirs || ours->dump() != theirs.dump()) __builtin_trap();
    if (depth_of(*ours) > base::json::kMaxDepth) __builtin_trap();
  } else if (ours.error().kind == ParseError::Kind::TooDeep) {
    // Reading stopped early: a later syntax error is theirs alone.
    if (their_error.empty() && depth_of(theirs) <= base::json::kMaxDepth) __builtin_trap();
  } else if (ours.error().kind == ParseError::Kind::Syntax) {
    if (ours.error().what != their_error) __builtin_trap();
  } else {
    __builtin_trap();  // repeated keys are refused only when asked
  }

  const auto unique = base::json::parse_bounded<J>(text, {.refuse_duplicate_keys = true});
  if (unique && (!ours || *unique != *ours)) __builtin_trap();
  if (!unique && unique.error().kind == ParseError::Kind::DuplicateKey && !repeats_a_key<J>(text)) __builtin_trap();
  if (ours && !unique && (unique.error().kind != ParseError::Kind::DuplicateKey || !repeats_a_key<J>(text)))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<nlohmann::json>(text);
  check<nlohmann::ordered_json>(text);
  return 0;
}
