#pragma once
// The page's JSON-RPC provider: account and chain queries answered from the
// state, personal-message and typed-data signatures with the unlocked key, the
// chain switch that only accepts the configured chain, EIP-1559 sends with
// failover, and a fixed list of read methods forwarded to the endpoints.
// Nothing of the wallet is logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "shell/runtime.hpp"
#include "wallet/error.hpp"
#include "wallet/eth/keys.hpp"
#include "wallet/state.hpp"

namespace wallet::provider {

using Json = shell::Json;

// null becomes [], an array stays, anything else becomes a one-element list.
[[nodiscard]] Json normalize_params(const Json& params);

// Whether a method is answered from the state alone (chain and account
// queries, signatures, the chain switch, refusals): it waits on no endpoint
// and on no other send.
[[nodiscard]] bool answers_locally(std::string_view method);

using Done = std::function<void(Result<Json>)>;

// The command. A local method answers on the calling thread; a forwarded read
// runs on the blocking pool beside the others, in a lane that bounds how many
// wait on endpoints at once; a send waits for the send lock holding no thread.
// `done` is called once, with the answer.
void wallet_provider_request(std::shared_ptr<WalletState> state, shell::Runtime& runtime, std::string method,
                             Json params, Done done);

// The same on the calling thread, which waits for endpoints and for the send
// lock: for callers outside the runtime (tools, tests).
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
// eth_sendTransaction: one send at a time in the process, build and broadcast
// with failover. A send waiting for its turn holds no thread.
void send_transaction(std::shared_ptr<WalletState> state, shell::Runtime& runtime, Json tx, Done done);
// The same, waiting for its turn on the calling thread.
[[nodiscard]] Result<Json> send_transaction(WalletState& state, const Json& tx);

}  // namespace wallet::provider
