// The byte answers of the HTTP commands (status, content type, body as a list
// of byte values), written straight from the bytes: for any body and content
// type they must be the text the tree form writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/gateway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Two bytes of status; a content type of the next (first byte) bytes when
  // that byte is odd, none otherwise; the rest is the body.
  gateway::GatewayHttpPostResult r;
  r.status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (data[2] & 1) {
    const std::size_t n = std::min<std::size_t>(data[2] >> 1, rest.size());
    r.content_type = std::string(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  r.body = std::string(rest);
  const std::string text = gateway::json_text(r);
  // Byte for byte what writing the tree form gives, and valid JSON.
  if (text != shell::dump_json(shell::Json(r))) std::abort();
  const auto back = shell::Json::parse(text, nullptr, false);
  if (back.is_discarded() || back["body"].size() != r.body.size()) std::abort();
  return 0;
}
