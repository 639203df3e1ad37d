#pragma once
// EIP-55 mixed-case checksum addresses.
#include <string>

#include "wallet/eth/keys.hpp"

namespace eth {

// "0x" and 40 hex digits, letters upper-cased where the hash of the lower-case
// text has a nibble of 8 or more.
[[nodiscard]] std::string checksum_address(const Address& address);

}  // namespace eth
