#pragma once
// The page's JSON-RPC provider: account and chain queries answered from the
// state, personal-message and typed-data signatures with the unlocked key, the
// chain switch that only accepts the configured chain, EIP-1559 sends with
// failover, and a fixed list of read methods forwarded to the endpoints.
// Nothing of the wallet is logged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "wallet/error.hpp"
#include "wallet/eth/keys.hpp"
#include "wallet/state.hpp"

namespace wallet::provider {

using Json = shell::Json;

// null becomes [], an array stays, anything else becomes a one-element list.
[[nodiscard]] Json normalize_params(const Json& params);

[[nodiscard]] Result<Json> wallet_provider_request(WalletState& state, std::string_view method, const Json& params);

// "0x" and the 65-byte r || s || v signature (v 27 or 28) over the typed data at position 1.
[[nodiscard]] Result<std::string> sign_typed_data_v4(const eth::PrivateKey& key, const std::string& address,
                                                     std::uint64_t chain_id, const Json& params);

// What a send works with, copied under the state's lock; the key copy wipes itself.
struct Snapshot {
  std::string address;
  eth::PrivateKey key;
  std::uint64_t chain_id;
  RpcTimeouts timeouts;
};

// Completes the transaction object from url (nonce, gas, fees), signs it for the snapshot's chain.
[[nodiscard]] Result<std::vector<std::uint8_t>> build_signed_tx(const std::string& url, const Json& tx,
                                                                const Snapshot& snapshot);
// eth_sendTransaction: one send at a time in the process, build and broadcast with failover.
[[nodiscard]] Result<Json> send_transaction(WalletState& state, const Json& tx);

}  // namespace wallet::provider
