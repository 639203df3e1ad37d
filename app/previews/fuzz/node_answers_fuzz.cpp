// libFuzzer target for what the IPFS node answers the preview service: the
// listener list, the block/put key and the block/rm lines. The first byte
// picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "previews/node_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: (void)preview_host::preview_targets(preview_node::json_or_null(text)); break;
    case 1: (void)preview_offers::block_put_key(text); break;
    default: (void)preview_offers::block_rm_ok(text); break;
  }
  return 0;
}
