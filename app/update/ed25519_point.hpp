#pragma once
#include <array>
#include <cstdint>

namespace desktop_update {
// True when the 32 bytes decompress to a point of the Ed25519 curve. OpenSSL
// accepts any 32 bytes as a raw public key, so the key is checked here first.
[[nodiscard]] bool ed25519_point_valid(const std::array<std::uint8_t, 32>& key);
}  // namespace desktop_update
