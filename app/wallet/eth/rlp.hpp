#pragma once
// RLP encoding (the writer only: the wallet never reads RLP from outside).
#include <cstdint>
#include <span>
#include <vector>

#include "wallet/eth/uint256.hpp"

namespace eth::rlp {

using Bytes = std::vector<std::uint8_t>;

// A byte string item.
[[nodiscard]] Bytes encode_bytes(std::span<const std::uint8_t> bytes);
// An integer item: its big-endian bytes without leading zeros (zero is the empty string).
[[nodiscard]] Bytes encode_uint(const U256& value);
// A list of already encoded items.
[[nodiscard]] Bytes encode_list(std::span<const Bytes> items);

}  // namespace eth::rlp
