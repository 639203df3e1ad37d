/*
 * Builds the bytes of a type 2 transaction and signs them. One field list feeds both encodings, so
 * what is hashed and what is sent cannot drift apart; signing hashes the unsigned form, then
 * encodes the list again with the signature appended.
 */
#include "wallet/eth/tx1559.hpp"

#include "wallet/eth/rlp.hpp"

namespace eth {
namespace {
// Each item is already RLP-encoded, in the order the standard fixes; a changed order would change
// the signing hash.
std::vector<rlp::Bytes> fields(const Eip1559Tx& tx) {
  return {rlp::encode_uint(tx.chain_id),
          rlp::encode_uint(tx.nonce),
          rlp::encode_uint(tx.max_priority_fee_per_gas),
          rlp::encode_uint(tx.max_fee_per_gas),
          rlp::encode_uint(tx.gas_limit),
          rlp::encode_bytes(tx.to),
          rlp::encode_uint(tx.value),
          rlp::encode_bytes(tx.data),
          rlp::encode_list({})};
}

// The type byte stands in front of the RLP list, not inside it, and is part of what signing_hash
// covers.
std::vector<std::uint8_t> typed(const std::vector<rlp::Bytes>& items) {
  std::vector<std::uint8_t> out{0x02};
  const auto list = rlp::encode_list(items);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}
}  // namespace

std::vector<std::uint8_t> unsigned_encoding(const Eip1559Tx& tx) { return typed(fields(tx)); }

Hash32 signing_hash(const Eip1559Tx& tx) { return keccak256(unsigned_encoding(tx)); }

std::vector<std::uint8_t> signed_encoding(const Eip1559Tx& tx, const Signature& sig) {
  auto items = fields(tx);
  items.push_back(rlp::encode_uint(sig.recovery_id));
  // r and s go in as integers, not as 32-byte strings, because RLP integers carry no leading zero
  // bytes.
  items.push_back(rlp::encode_uint(U256::from_be_bytes(sig.r)));
  items.push_back(rlp::encode_uint(U256::from_be_bytes(sig.s)));
  return typed(items);
}

std::expected<std::vector<std::uint8_t>, std::string> sign_transaction(const Eip1559Tx& tx, const PrivateKey& key) {
  auto sig = key.sign_hash(signing_hash(tx));
  if (!sig) return std::unexpected(sig.error());
  return signed_encoding(tx, *sig);
}

}  // namespace eth
