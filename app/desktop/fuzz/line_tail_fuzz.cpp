// Any bytes, split anywhere: the tail holds at most its line count, each line
// valid UTF-8 and within the cut, and the split does not change the result.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "desktop/line_tail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keep = data[0] % 8;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  diagnostics::LineTail whole(keep), split(keep);
  whole.feed(bytes);
  const std::size_t cut = bytes.empty() ? 0 : data[0] % bytes.size();
  split.feed(bytes.substr(0, cut));
  split.feed(bytes.substr(cut));
  auto a = whole.finish();
  auto b = split.finish();
  if (a != b || a.size() > keep) std::abort();
  for (const auto& line : a)
    if (!base::text::is_utf8(line) || line.find('\n') != std::string::npos) std::abort();
  return 0;
}
