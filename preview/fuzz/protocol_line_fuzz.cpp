// Feeds arbitrary bytes to the request and answer line parsers and the peer
// line check. Beyond not crashing: whatever parses must write back to a line
// that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "preview/protocol_types.hpp"

using namespace preview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto request = protocol::parse_request(line)) {
    const std::string again = request->to_line();
    auto back = protocol::parse_request(std::string_view(again).substr(0, again.size() - 1));
    if (!back || !(*back == *request)) std::abort();
  }

  Answer answer;
  std::string error;
  if (protocol::read_answer_json(line, answer, error)) {
    const std::string again = answer.to_line();
    Answer back;
    if (!protocol::read_answer_json(std::string_view(again).substr(0, again.size() - 1), back, error)) std::abort();
    if (!(back == answer)) std::abort();
  } else if (error.empty()) {
    std::abort();  // every refusal names its reason
  }

  if (auto peer = protocol::valid_peer_id(line)) {
    if (peer->empty() || peer->size() > 100) std::abort();
  }
  if (auto hash = protocol::normalize_hash(line)) {
    if (hash->size() != 66 || protocol::normalize_hash(*hash) != hash) std::abort();
  }
  return 0;
}
