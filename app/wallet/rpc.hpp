#pragma once
// JSON-RPC 2.0 over HTTP to the configured endpoints: one request, failover
// over the list with a short memory of the endpoint that last answered, the
// classifiers that decide whether an error is worth another endpoint, the
// endpoint list clean-up and the quantity reader.
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "wallet/error.hpp"
#include "wallet/eth/uint256.hpp"
#include "wallet/state.hpp"

namespace wallet::rpc {

using Json = shell::Json;

// Entries trimmed; only "https://" and "http://" URLs (lower-case scheme) kept;
// exact duplicates dropped; first-seen order kept.
[[nodiscard]] std::vector<std::string> normalize_rpc_list(const std::vector<std::string>& urls);

// {"id":1,"jsonrpc":"2.0","method":...,"params":...} as compact text.
[[nodiscard]] std::string request_body(std::string_view method, const Json& params);
// A reply body: its "error" member as WalletError::Rpc, else its "result"
// (null when absent); a body that is not JSON is WalletError::Http.
[[nodiscard]] Result<Json> read_reply(std::string_view body);

// Largest reply body read from an endpoint. Chain reads answer in kilobytes;
// even a wide eth_getLogs page stays well under this.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;
// The WalletError::Http text of a reply over the cap (an endpoint fault, so
// the next endpoint is tried).
[[nodiscard]] std::string reply_too_large_text(const std::string& url);

// One request to one endpoint.
[[nodiscard]] Result<Json> rpc_call(const std::string& url, std::string_view method, const Json& params,
                                    const RpcTimeouts& timeouts = {});
// The request over the endpoints in trial order, moving on only after endpoint faults.
[[nodiscard]] Result<Json> rpc_call_any(WalletState& state, std::string_view method, const Json& params);

// The endpoint list in trial order: from the remembered endpoint (for 60 s) round to the start.
[[nodiscard]] std::vector<std::string> ordered_rpc_urls(WalletState& state);
// Remembers url when it is a list entry after the first; otherwise forgets.
void remember_rpc(WalletState& state, const std::string& url);

[[nodiscard]] bool is_deterministic(std::string_view message);
[[nodiscard]] bool is_endpoint_fault(const WalletError& error);

// A JSON-RPC quantity: a non-negative integer number within 64 bits, or a
// string that is always read as hex (one optional "0x", at most 64 digits).
[[nodiscard]] Result<eth::U256> normalize_hex_quantity(const Json& value);

// After a refused broadcast: whether url already knows the transaction hash.
[[nodiscard]] bool send_already_landed(const std::string& url, const WalletError& error, const std::string& hash,
                                       const RpcTimeouts& timeouts = {});

}  // namespace wallet::rpc
