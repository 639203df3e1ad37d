#pragma once
// EIP-712 typed data (version 4, as the page's signing libraries encode it):
// the reader of the {types, primaryType, domain, message} document, encodeType
// with its dependencies sorted, struct hashes over nested structs and arrays of
// every kind, and the signing hash. Anything the standard leaves undefined
// (unknown or circular types, values of the wrong kind or out of range, fixed
// arrays of the wrong length) is refused rather than guessed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wallet/eth/keccak.hpp"
#include "wallet/eth/uint256.hpp"

namespace eth::eip712 {

struct TypedData {
  nlohmann::json types;  // object: type name -> array of {name, type}
  std::string primary_type;
  nlohmann::json domain;   // object
  nlohmann::json message;  // object
};

// The document as an object, or a JSON string holding its text.
[[nodiscard]] std::expected<TypedData, std::string> read(const nlohmann::json& value);

// "Primary(type name,...)" followed by the referenced struct types in name order.
[[nodiscard]] std::expected<std::string, std::string> encode_type(const TypedData& td, std::string_view type);
[[nodiscard]] std::expected<Hash32, std::string> hash_struct(const TypedData& td, std::string_view type,
                                                             const nlohmann::json& data);
[[nodiscard]] std::expected<Hash32, std::string> domain_separator(const TypedData& td);
// Keccak-256 of 0x19 0x01, the domain separator and the primary message's struct hash.
[[nodiscard]] std::expected<Hash32, std::string> signing_hash(const TypedData& td);

// An integer as the page's libraries take it: a JSON number (a safe integer),
// a decimal text or a 0x-hex text, each with an optional leading minus.
struct Integer {
  bool negative = false;
  U256 magnitude;
};
[[nodiscard]] std::expected<Integer, std::string> read_integer(const nlohmann::json& value);

}  // namespace eth::eip712
