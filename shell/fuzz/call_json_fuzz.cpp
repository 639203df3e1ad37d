// The page's call parser against nlohmann's on any text: the same verdict, and
// the same values with the same number kinds, a packed byte list standing for
// the array of numbers it replaced. Nesting past the bound is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/call_json.hpp"

namespace {

using shell::Json;

bool same(const Json& a, const Json& b) {
  if (a.is_binary()) return a.get_binary().size() >= shell::kPackedByteListMin && same(shell::unpack_bytes(a), b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = shell::parse_call_json(text);
  if (!ours && ours.error().kind == shell::JsonError::Kind::TooDeep) return 0;  // nlohmann has no bound
  const Json theirs = Json::parse(text.begin(), text.end(), nullptr, false);
  if (ours.has_value() == theirs.is_discarded()) __builtin_trap();
  if (ours && !same(*ours, theirs)) __builtin_trap();
  return 0;
}
