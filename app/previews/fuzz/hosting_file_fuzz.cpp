// The hosting state file's reader: any bytes give a state or none, never a
// crash; a state that was read writes out and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "previews/preview_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = preview_map::parse_state(text);
  if (!state) return 0;
  auto bytes = preview_map::encode_state(*state);
  if (!bytes) std::abort();  // everything read was valid UTF-8
  auto again = preview_map::parse_state(*bytes);
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
