/*
 * Defines the process-wide cells and derives an offer block's CID text by putting a two-byte
 * prefix before its multihash and encoding both in base32.
 */
#include "previews/cells.hpp"

#include <vector>

#include "preview/offer.hpp"

namespace preview_listen {
CurrentCell CURRENT;
std::atomic<std::uint64_t> NEXT_SESSION{1};
}  // namespace preview_listen

namespace preview_host {
preview_cells::SetOnce<Running> RUNNING;
preview_cells::SetOnce<Cpu> CPU;
}  // namespace preview_host

namespace preview_offers {

std::string offer_cid(std::string_view content_hash) {
  const auto mh = preview::offer::multihash(content_hash);
  std::vector<std::uint8_t> cid = {0x01, 0x55};  // CIDv1, raw
  cid.insert(cid.end(), mh.begin(), mh.end());
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "b";
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : cid) {
    // Stale bits stay above the pending ones (at most 12) until the mask drops them. The bytes
    // 0x01, 0x55 give "afk" with one bit left.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace preview_offers
