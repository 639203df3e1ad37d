// libFuzzer target for the node subsystem's readers of outside text: the
// forwarded URL rule and peering call (page input), the node's line-by-line
// answers, the pin-name rule and the repository config's peer key.
// The first byte picks the reader; the rest is its input. The node's lines
// are also tried wrapped in up to 100,000 arrays, far past the nesting bound,
// which a short input could not reach on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nodes/kubo/adds.hpp"
#include "nodes/kubo/car_import.hpp"
#include "nodes/kubo/forward.hpp"
#include "nodes/pinner_bind.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view cid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
  switch (data[0] % 7) {
    case 0:
      if (auto url = kubo::api::assert_local_kubo_url(text)) (void)url->href();
      (void)kubo::api::header_allowed(text);
      break;
    case 1:
      (void)kubo::api::review_peering_call(true, text);
      (void)kubo::api::review_peering_call(false, text);
      break;
    case 2: (void)kubo::api::import_output_has_root(text, cid); break;
    case 3: (void)kubo::api::verify_output_has_ok_root(text, cid); break;
    case 4: (void)kubo::effective_pin_name(text); break;
    case 5: (void)pinner_bind::payload_from_config(text, "0xabc", 1); break;
    case 6: {
      if (text.empty()) break;
      const std::size_t levels = static_cast<std::uint8_t>(text[0]) * 400u;
      const std::string line = std::string(levels, '[') + std::string(text.substr(1)) + std::string(levels, ']');
      (void)kubo::api::import_output_has_root(line, cid);
      (void)kubo::api::verify_output_has_ok_root(line, cid);
      break;
    }
  }
  return 0;
}
