// The provider's readers of page and endpoint input on hostile bytes: typed
// data (reader, encodeType, struct hashes), the JSON-RPC reply reader and the
// quantity reader. Typed data must hash the same from its own JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wallet/eth/eip712.hpp"
#include "wallet/rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A result goes back to the page as it came: it must write out whatever it holds.
  if (auto result = wallet::rpc::read_reply(text)) (void)shell::dump_json(*result);

  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;

  (void)wallet::rpc::normalize_hex_quantity(shell::Json(doc));
  (void)eth::eip712::read_integer(doc);

  if (auto td = eth::eip712::read(doc)) {
    auto h = eth::eip712::signing_hash(*td);
    auto again = eth::eip712::read(doc.dump());
    if (!again) std::abort();
    auto h2 = eth::eip712::signing_hash(*again);
    if (h.has_value() != h2.has_value() || (h && *h != *h2)) std::abort();
  }
  return 0;
}
