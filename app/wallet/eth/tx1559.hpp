#pragma once
// EIP-1559 (type 2) transactions: the unsigned encoding and its signing hash,
// the signed encoding and the transaction hash. The access list is always empty.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "wallet/eth/keccak.hpp"
#include "wallet/eth/keys.hpp"
#include "wallet/eth/uint256.hpp"

namespace eth {

struct Eip1559Tx {
  std::uint64_t chain_id = 1;
  U256 nonce;
  U256 max_priority_fee_per_gas;
  U256 max_fee_per_gas;
  U256 gas_limit;
  Address to{};
  U256 value;
  std::vector<std::uint8_t> data;
};

// 0x02 followed by rlp([chainId, nonce, maxPriorityFee, maxFee, gas, to, value, data, []]).
[[nodiscard]] std::vector<std::uint8_t> unsigned_encoding(const Eip1559Tx& tx);
[[nodiscard]] Hash32 signing_hash(const Eip1559Tx& tx);
// The same list ending with yParity, r and s.
[[nodiscard]] std::vector<std::uint8_t> signed_encoding(const Eip1559Tx& tx, const Signature& sig);
// Signs with key and answers the signed encoding.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> sign_transaction(const Eip1559Tx& tx,
                                                                                     const PrivateKey& key);

}  // namespace eth
