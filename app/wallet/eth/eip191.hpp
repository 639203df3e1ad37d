#pragma once
// EIP-191 personal messages: Keccak-256 of "\x19Ethereum Signed Message:\n",
// the byte count in decimal, then the bytes.
#include <cstdint>
#include <span>

#include "wallet/eth/keccak.hpp"

namespace eth {

[[nodiscard]] Hash32 hash_personal_message(std::span<const std::uint8_t> message);

}  // namespace eth
