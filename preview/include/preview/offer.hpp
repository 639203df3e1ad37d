// The offer key: the IPFS block whose providers are the peers offering
// previews of an album. Both sides derive it from the content hash alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace preview::offer {

// "quillmarsh-preview-v1\n" followed by the hash. The hash is used unchanged:
// callers normalize it first.
[[nodiscard]] std::string payload(std::string_view content_hash);

// 0x12 0x20 then the SHA-256 of the payload.
std::array<std::uint8_t, 34> multihash(std::string_view content_hash);

}  // namespace preview::offer
