/*
 * Answers the JSON-RPC requests a page makes of the wallet. wallet_provider_request turns the
 * parameters into a list and picks one of three routes: an answer from WalletState, a read passed
 * on to the RPC endpoints, or a transaction that is built, signed and broadcast. The state mutex
 * guards reads of the state and local signing, and the code here releases it before it calls an
 * endpoint. A send also holds the process-wide send lock from the nonce lookup to the broadcast,
 * and takes it before the state mutex. The overloads with Done hand their result to it, the others
 * return it.
 */
#include "wallet/provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "wallet/eth/eip191.hpp"
#include "wallet/eth/eip712.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/keccak.hpp"
#include "wallet/eth/tx1559.hpp"
#include "wallet/rpc.hpp"
#include "wallet/text.hpp"

namespace wallet::provider {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Being in this list is what lets a read method reach the endpoints; a name in no route is refused
// by answer_locally. Keep the array size equal to the number of names: a larger size would leave
// empty entries at the end, and is_forwarded would then accept an empty method name.
constexpr std::array<std::string_view, 18> kForwarded = {"eth_call",
                                                         "eth_getCode",
                                                         "eth_getLogs",
                                                         "eth_syncing",
                                                         "eth_gasPrice",
                                                         "net_listening",
                                                         "eth_getBalance",
                                                         "eth_feeHistory",
                                                         "eth_estimateGas",
                                                         "eth_blockNumber",
                                                         "eth_getStorageAt",
                                                         "eth_getBlockByHash",
                                                         "web3_clientVersion",
                                                         "eth_getBlockByNumber",
                                                         "eth_getTransactionCount",
                                                         "eth_getTransactionByHash",
                                                         "eth_maxPriorityFeePerGas",
                                                         "eth_getTransactionReceipt"};

// Used when the endpoint cannot suggest a priority fee.
const eth::U256 kPriorityFeeFallback{1'000'000};

// A missing parameter reads as null, so callers test the type and need no length check. The list
// must be an array, as normalize_params makes it, and must outlive the returned reference.
const Json& at(const Json& list, std::size_t i) {
  static const Json kNull;
  return i < list.size() ? list[i] : kNull;
}

// switch_chain compares this text with a lower-cased request, so a change of its form changes
// which requests match.
std::string chain_hex(std::uint64_t chain_id) { return "0x" + eth::U256(chain_id).to_hex(); }

// With 27 as the base, the last byte is 27 or 28, the form Ethereum message signatures use.
std::string signature_text(const eth::Signature& sig) { return "0x" + eth::to_hex(sig.to_rsv(27)); }

// The mutex is held from the locked check to the signature, so the address that was checked and
// the key that signs belong to the same unlocked wallet.
Result<Json> personal_sign(WalletState& st, const Json& message, const Json& address) {
  Lock lock(st.mutex);
  if (!st.unlocked) return std::unexpected(err("Wallet is locked"));
  if (address.is_string() && !text::ascii_iequals(address.get_ref<const std::string&>(), st.unlocked->address))
    return std::unexpected(err("Requested address does not match unlocked wallet"));
  if (!message.is_string()) return std::unexpected(err("sign message must be a string"));
  std::string_view text = message.get_ref<const std::string&>();
  std::vector<std::uint8_t> bytes;
  // A 0x prefix marks the message as hex bytes, anything else is signed as its own text. "0x6869"
  // and "hi" both give the bytes 68 69 and so the same signature. Prefixed text that is not hex is
  // an error and does not fall back to text.
  if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    while (text.starts_with("0X")) text.remove_prefix(2);
    auto decoded = eth::from_hex(text);
    if (!decoded) return std::unexpected(WalletError::hex(decoded.error()));
    bytes = std::move(*decoded);
  } else {
    const auto b = eth::as_bytes(text);
    bytes.assign(b.begin(), b.end());
  }
  // The EIP-191 hash covers a fixed prefix and the length as well as the bytes, so the result does
  // not fit a raw transaction.
  auto sig = st.unlocked->wallet.sign_hash(eth::hash_personal_message(bytes));
  if (!sig) return std::unexpected(err(fmt::format("sign failed: {}", sig.error())));
  return Json(signature_text(*sig));
}

// The chain id in the state is not changed here. The request succeeds with null when it names the
// current chain or carries no chainId text, and fails for another chain.
Result<Json> switch_chain(WalletState& st, const Json& list) {
  std::uint64_t chain_id;
  {
    Lock lock(st.mutex);
    chain_id = st.chain_id;
  }
  std::string requested;
  if (const Json& p = at(list, 0); p.is_object()) {
    if (auto it = p.find("chainId"); it != p.end() && it->is_string()) requested = it->get<std::string>();
  }
  // The match is on text, not on numeric value: " 0X2A " becomes "0x2a" before the comparison,
  // while a decimal "42" cannot match.
  const std::string t = text::ascii_lower(base::text::trim(requested));
  if (t.empty() || t == chain_hex(chain_id)) return Json(nullptr);
  return std::unexpected(
      err(fmt::format("This wallet only supports chain {} (configured target).", chain_hex(chain_id))));
}

// The send lock: one send at a time in the whole process. A send waiting for
// it holds no thread.
shell::AsyncLock& send_lock() {
  // Built on first use and shared by both send_transaction overloads, so blocking and waiting
  // sends exclude each other.
  static shell::AsyncLock lock;
  return lock;
}

// Forwarded reads wait on endpoints for up to 8 s each (24 s for logs),
// side by side; the lane bounds how many hold a pooled thread at once, the
// rest wait their turn holding none.
constexpr unsigned kForwardLane = 64;
shell::Lane& forward_lane() {
  static shell::Lane lane(kForwardLane);
  return lane;
}

bool is_forwarded(std::string_view method) {
  return std::find(kForwarded.begin(), kForwarded.end(), method) != kForwarded.end();
}

// A member read as a quantity when present (null included, which then fails).
Result<std::optional<eth::U256>> member_quantity(const Json& tx, const char* key) {
  // The result has two layers: the outer one fails on a malformed value, the inner one is empty
  // when the member is absent. Callers check the outer layer first, then use the inner one to
  // choose between the page's value and a default.
  if (!tx.is_object()) return std::optional<eth::U256>{};
  auto it = tx.find(key);
  if (it == tx.end()) return std::optional<eth::U256>{};
  auto q = rpc::normalize_hex_quantity(*it);
  if (!q) return std::unexpected(q.error());
  return std::optional<eth::U256>{*q};
}

// The error of a failed call is passed on unchanged, because send_locked inspects it to decide
// whether another endpoint is worth trying.
Result<eth::U256> request_quantity(const std::string& url, std::string_view method, const Json& params,
                                   const RpcTimeouts& timeouts) {
  auto r = rpc::rpc_call(url, method, params, timeouts);
  if (!r) return std::unexpected(r.error());
  return rpc::normalize_hex_quantity(*r);
}

}  // namespace

// Null becomes [], an array stays as it is, and a single value is wrapped, so a bare transaction
// object {..} becomes [{..}].
Json normalize_params(const Json& params) {
  if (params.is_null()) return Json::array();
  if (params.is_array()) return params;
  return Json::array({params});
}

// Takes no lock itself. A caller that passes the key and address out of WalletState must hold its
// mutex until this returns, as answer_locally does.
Result<std::string> sign_typed_data_v4(const eth::PrivateKey& key, const std::string& address, std::uint64_t chain_id,
                                       const Json& list) {
  const Json& who = at(list, 0);
  if (!who.is_string() || !text::ascii_iequals(who.get_ref<const std::string&>(), address))
    return std::unexpected(err("Requested address does not match unlocked wallet"));
  const Json& data = at(list, 1);
  if (!data.is_string() && !data.is_object()) return std::unexpected(err("eth_signTypedData_v4 requires typed data"));
  auto td = eth::eip712::read(nlohmann::json(data));
  if (!td) return std::unexpected(err(fmt::format("invalid typed data: {}", td.error())));
  // A domain without a chainId, or with null, is accepted. Otherwise the number must equal the
  // wallet's chain. The sign is tested apart from the magnitude: on chain 1, a chainId of -1 has
  // magnitude 1 and would otherwise match.
  if (auto it = td->domain.find("chainId"); it != td->domain.end() && !it->is_null()) {
    auto c = eth::eip712::read_integer(*it);
    if (!c) return std::unexpected(err(fmt::format("invalid typed data: {} for domain field chainId", c.error())));
    if (c->negative || c->magnitude != eth::U256(chain_id))
      return std::unexpected(err(fmt::format("Typed data is for chain {}{}, this wallet signs for chain {}.",
                                             c->negative ? "-" : "", c->magnitude.to_decimal(), chain_id)));
  }
  auto hash = eth::eip712::signing_hash(*td);
  if (!hash) return std::unexpected(err(fmt::format("invalid typed data: {}", hash.error())));
  auto sig = key.sign_hash(*hash);
  if (!sig) return std::unexpected(err(fmt::format("sign failed: {}", sig.error())));
  return signature_text(*sig);
}

// Values given in the transaction are used, and a missing nonce, gas limit or fee is asked of this
// one endpoint. It works from the snapshot and needs no state mutex. Errors from the endpoint keep
// their kind, so the caller can tell them from a bad transaction.
Result<std::vector<std::uint8_t>> build_signed_tx(const std::string& url, const Json& tx, const Snapshot& snap) {
  // A value that is not an object is treated as an empty one and so ends in "tx.to required". The
  // empty object needs a name because obj is a reference to it.
  const Json empty = Json::object();
  const Json& obj = tx.is_object() ? tx : empty;
  if (auto it = obj.find("from");
      it != obj.end() && it->is_string() && !text::ascii_iequals(it->get_ref<const std::string&>(), snap.address))
    return std::unexpected(err("Transaction from address does not match unlocked wallet"));

  auto to_it = obj.find("to");
  // The recipient is mandatory, so contract creation, which has none, cannot be sent through here.
  if (to_it == obj.end() || !to_it->is_string()) return std::unexpected(err("tx.to required"));
  const std::string& to_text = to_it->get_ref<const std::string&>();
  eth::Address to{};
  {
    std::string_view digits = to_text;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    if (digits.size() != 40)
      return std::unexpected(err(fmt::format("invalid to: expected 40 hex digits, got {}", digits.size())));
    if (auto ok = eth::from_hex_into(digits, to); !ok)
      return std::unexpected(err(fmt::format("invalid to: {}", ok.error())));
  }

  std::vector<std::uint8_t> data;
  // Missing or empty data leaves the payload empty, as in a plain transfer.
  if (auto it = obj.find("data"); it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    std::string_view d = it->get_ref<const std::string&>();
    while (d.starts_with("0x")) d.remove_prefix(2);
    auto bytes = eth::from_hex(d);
    if (!bytes) return std::unexpected(WalletError::hex(bytes.error()));
    data = std::move(*bytes);
  }

  auto value = member_quantity(obj, "value");
  if (!value) return std::unexpected(value.error());
  eth::Eip1559Tx t;
  t.chain_id = snap.chain_id;
  t.to = to;
  t.value = value->value_or(0);
  t.data = std::move(data);

  auto nonce = member_quantity(obj, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  if (*nonce) {
    t.nonce = **nonce;
  } else {
    // "pending" also counts transactions that are not yet mined: with nonces 0 to 4 mined and 5
    // waiting, the answer is 6. The send lock keeps a second send in this process from reading the
    // same count before this one is broadcast.
    auto n = request_quantity(url, "eth_getTransactionCount", Json::array({snap.address, "pending"}), snap.timeouts);
    if (!n) return std::unexpected(n.error());
    t.nonce = *n;
  }

  auto gas = member_quantity(obj, "gas");
  if (!gas) return std::unexpected(gas.error());
  // "gas" takes precedence, and "gasLimit" is read when "gas" is absent. A malformed "gas" has
  // already failed above, even if "gasLimit" is good.
  if (!*gas) {
    gas = member_quantity(obj, "gasLimit");
    if (!gas) return std::unexpected(gas.error());
  }
  if (*gas) {
    t.gas_limit = **gas;
  } else {
    // The estimate is made for the same sender, recipient, value and data that will be signed,
    // since a different call could need a different amount of gas.
    Json call = Json::object();
    call["data"] = "0x" + eth::to_hex(t.data);
    call["from"] = snap.address;
    call["to"] = to_text;
    call["value"] = "0x" + t.value.to_hex();
    auto g = request_quantity(url, "eth_estimateGas", Json::array({call}), snap.timeouts);
    if (!g) return std::unexpected(g.error());
    t.gas_limit = *g;
  }

  auto max_fee = member_quantity(obj, "maxFeePerGas");
  if (!max_fee) return std::unexpected(max_fee.error());
  auto priority = member_quantity(obj, "maxPriorityFeePerGas");
  if (!priority) return std::unexpected(priority.error());
  if (*max_fee && *priority) {
    // Both supplied: taken as they are, even when the priority fee is the larger.
    t.max_fee_per_gas = **max_fee;
    t.max_priority_fee_per_gas = **priority;
  } else {
    // At least one fee is missing, so a gas price is needed as the base: the transaction's own
    // gasPrice if given, else the endpoint's.
    auto gas_price = member_quantity(obj, "gasPrice");
    if (!gas_price) return std::unexpected(gas_price.error());
    if (!*gas_price) {
      auto p = request_quantity(url, "eth_gasPrice", Json::array(), snap.timeouts);
      if (!p) return std::unexpected(p.error());
      *gas_price = *p;
    }
    eth::U256 prio;
    if (*priority) {
      prio = **priority;
    } else {
      // Unlike the gas price, a failure here does not stop the send, as the fallback takes its
      // place.
      auto p = request_quantity(url, "eth_maxPriorityFeePerGas", Json::array(), snap.timeouts);
      prio = p ? *p : kPriorityFeeFallback;
    }
    const eth::U256 price = **gas_price;
    // With price 10 and priority 3 the cap is max(20, 13) = 20; with priority 15 it is max(20, 25)
    // = 25. The saturating sums stop at the largest value, where a wrapped sum would give a tiny
    // fee.
    const eth::U256 fee = *max_fee ? **max_fee : std::max(price.saturating_add(price), price.saturating_add(prio));
    t.max_fee_per_gas = fee;
    // The priority fee may not exceed the cap: a supplied maxFeePerGas of 8 with priority 15 gives
    // 8 for both.
    t.max_priority_fee_per_gas = std::min(prio, fee);
  }

  auto raw = eth::sign_transaction(t, snap.key);
  if (!raw) return std::unexpected(err(fmt::format("sign tx failed: {}", raw.error())));
  return std::move(*raw);
}

namespace {

// One send; the caller holds the send lock.
Result<Json> send_locked(WalletState& st, const Json& tx) {
  std::optional<Snapshot> snap;
  {
    Lock lock(st.mutex);
    if (!st.unlocked) return std::unexpected(err("Wallet is locked"));
    // Address, key, chain id and timeouts are taken under one lock, so they belong together, and
    // the mutex is free during the network calls that follow.
    snap.emplace(Snapshot{st.unlocked->address, st.unlocked->wallet.key, st.chain_id, st.rpc_timeouts});
  }
  const auto urls = rpc::ordered_rpc_urls(st);

  std::optional<std::vector<std::uint8_t>> raw;
  std::size_t built_at = 0;
  std::optional<WalletError> last;
  // Tries the endpoints in order until one yields a signed transaction. An endpoint fault moves on
  // to the next; another error, such as a malformed field, would recur everywhere and ends the
  // send at once.
  for (std::size_t i = 0; i < urls.size() && !raw; ++i) {
    auto r = build_signed_tx(urls[i], tx, *snap);
    if (r) {
      raw = std::move(*r);
      built_at = i;
    } else if (rpc::is_endpoint_fault(r.error())) {
      last = r.error();
    } else {
      return std::unexpected(r.error());
    }
  }
  if (!raw) return std::unexpected(last ? *last : err("No RPC endpoints configured"));

  const std::string raw_text = "0x" + eth::to_hex(*raw);
  // The transaction hash is the Keccak-256 of the signed bytes, so it is known before any endpoint
  // replies.
  const std::string hash_text = "0x" + eth::to_hex(eth::keccak256(*raw));
  bool faulted = false;
  last.reset();
  // Starts with the endpoint that supplied the values and wraps round: with three endpoints and
  // built_at 2, the order is 2, 0, 1. Each gets the same signed bytes, so a retry repeats one
  // transaction with one nonce and cannot pay twice. Building again between attempts would lose
  // that.
  for (std::size_t k = 0; k < urls.size(); ++k) {
    const std::string& url = urls[(built_at + k) % urls.size()];
    auto r = rpc::rpc_call(url, "eth_sendRawTransaction", Json::array({raw_text}), snap->timeouts);
    if (r) {
      rpc::remember_rpc(st, url);
      return r;
    }
    if (rpc::is_endpoint_fault(r.error())) {
      faulted = true;
      last = r.error();
      continue;
    }
    // With no earlier fault, a refusal is the real answer. After a fault, the earlier endpoint may
    // have accepted the transaction and lost its reply, so this refusal may just mean that it is
    // already known. It then counts as success if the transaction proves to have landed.
    if (!faulted) return r;
    if (rpc::send_already_landed(url, r.error(), hash_text, snap->timeouts)) {
      rpc::remember_rpc(st, url);
      return Json(hash_text);
    }
    return r;
  }
  // Reached when every endpoint faulted. The list is not empty, because one of its endpoints built
  // the transaction, so last is set.
  return std::unexpected(*last);
}

// A method answered from the state alone; list is the normalised parameter list.
Result<Json> answer_locally(WalletState& st, std::string_view method, const Json& list) {
  // The same chain id in two forms: prefixed hex for eth_chainId, decimal text for net_version.
  if (method == "eth_chainId" || method == "net_version") {
    std::uint64_t chain_id;
    {
      Lock lock(st.mutex);
      chain_id = st.chain_id;
    }
    return Json(method == "eth_chainId" ? chain_hex(chain_id) : std::to_string(chain_id));
  }
  if (method == "eth_accounts" || method == "eth_requestAccounts") {
    std::optional<std::string> address;
    {
      Lock lock(st.mutex);
      if (st.unlocked) address = st.unlocked->address;
    }
    // While the wallet is locked, eth_requestAccounts is an error, but eth_accounts gives an empty
    // list.
    if (!address && method == "eth_requestAccounts") return std::unexpected(err("Wallet is locked. Unlock it first."));
    return address ? Json::array({*address}) : Json::array();
  }
  if (method == "personal_sign") return personal_sign(st, at(list, 0), at(list, 1));
  // eth_sign puts the address first and personal_sign the message first, hence the swapped
  // positions. Both sign the same prefixed hash.
  if (method == "eth_sign") return personal_sign(st, at(list, 1), at(list, 0));
  if (method == "eth_signTypedData_v4") {
    Lock lock(st.mutex);
    if (!st.unlocked) return std::unexpected(err("Wallet is locked"));
    auto sig = sign_typed_data_v4(st.unlocked->wallet.key, st.unlocked->address, st.chain_id, list);
    if (!sig) return std::unexpected(sig.error());
    return Json(*sig);
  }
  if (method == "wallet_switchEthereumChain" || method == "wallet_addEthereumChain") return switch_chain(st, list);
  // -32601 is the JSON-RPC code for a method that does not exist.
  return std::unexpected(WalletError::rpc(-32601, fmt::format("Unsupported method: {}", method), std::nullopt));
}

// Calls done with what fn gives, or with the text of an exception it throws:
// the page gets exactly one answer either way.
template <class F>
void answer_with(const Done& done, F&& fn) {
  Result<Json> r;
  try {
    r = fn();
  } catch (const std::exception& e) {
    r = std::unexpected(err(fmt::format("wallet provider: {}", e.what())));
  }
  // Called outside the try block, so an exception from done itself cannot lead to a second answer.
  done(std::move(r));
}

}  // namespace

// Also true for unknown methods, which answer_locally then refuses without any network call.
bool answers_locally(std::string_view method) { return method != "eth_sendTransaction" && !is_forwarded(method); }

void send_transaction(std::shared_ptr<WalletState> st, shell::Runtime& runtime, Json tx, Done done) {
  // The callback may run after this function has returned, so it owns the state, the transaction
  // and done.
  send_lock().lock(runtime, [st = std::move(st), tx = std::move(tx),
                             done = std::move(done)](shell::AsyncLock::Guard guard) {
    answer_with(done, [&] { return send_locked(*st, tx); });
    // Released after the answer: the next send's answer never comes first.
    guard.unlock();
  });
}

Result<Json> send_transaction(WalletState& st, const Json& tx) {
  // Blocks the calling thread until the send lock is free, unlike the overload above.
  std::lock_guard send(send_lock());
  return send_locked(st, tx);
}

void wallet_provider_request(std::shared_ptr<WalletState> st, shell::Runtime& runtime, std::string method,
                             Json params, Done done) {
  Json list = normalize_params(params);
  // Runs on the caller's thread, and done is called before this returns, which is why capturing by
  // reference is enough here.
  if (answers_locally(method)) return answer_with(done, [&] { return answer_locally(*st, method, list); });
  if (method == "eth_sendTransaction") {
    if (list.empty()) return done(std::unexpected(err("eth_sendTransaction requires tx object")));
    return send_transaction(std::move(st), runtime, std::move(list[0]), std::move(done));
  }
  // The job outlives this call, so everything it uses is moved into it.
  runtime.spawn_blocking(forward_lane(), [st = std::move(st), method = std::move(method), list = std::move(list),
                                          done = std::move(done)] {
    answer_with(done, [&] { return rpc::rpc_call_any(*st, method, list); });
  });
}

// The same routing, but on the calling thread throughout; an exception reaches the caller and is
// not turned into an error result.
Result<Json> wallet_provider_request(WalletState& st, std::string_view method, const Json& params) {
  const Json list = normalize_params(params);
  if (answers_locally(method)) return answer_locally(st, method, list);
  if (method == "eth_sendTransaction") {
    if (list.empty()) return std::unexpected(err("eth_sendTransaction requires tx object"));
    return send_transaction(st, list[0]);
  }
  return rpc::rpc_call_any(st, method, list);
}

}  // namespace wallet::provider
