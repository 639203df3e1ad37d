#include "wallet/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/http.hpp"
#include "base/text.hpp"
#include "nodes/sidecar.hpp"

namespace wallet::rpc {
namespace {

constexpr std::array<std::string_view, 12> kDeterministic = {
    "revert", "out of gas", "insufficient funds", "nonce too low", "already known", "known transaction",
    "replacement transaction", "intrinsic gas", "gas required exceeds", "invalid argument", "invalid params",
    "invalid sender"};

constexpr std::array<std::int64_t, 8> kFaultCodes = {429, -32005, -32029, -32062, -32090, -32098, -32099, -32601};

constexpr std::array<std::string_view, 31> kFaultPhrases = {
    "rate limit", "too many requests", "limit exceeded", "request limit", "block range", "range is too",
    "query returned more than", "try again", "temporar", "unavailable", "timeout", "timed out",
    "header not found", "unknown block", "missing trie node", "upstream", "backend", "capacity", "quota",
    "api key", "unauthorized", "internal error", "ranges over", "range over", "not supported",
    "not available", "free plan", "current plan", "archive", "personal token", "authenticate"};

// How long an endpoint that answered stays first in the trial order.
constexpr std::chrono::seconds kRememberFor{60};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return lowered.find(p) != std::string_view::npos; });
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> normalize_rpc_list(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    const std::string_view url = base::text::trim(raw);
    if (!url.starts_with("https://") && !url.starts_with("http://")) continue;
    if (std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.emplace_back(url);
  }
  return out;
}

std::string request_body(std::string_view method, const Json& params) {
  Json body = Json::object();
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = params;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> read_reply(std::string_view body) {
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded()) return std::unexpected(WalletError::http("error decoding response body: not JSON"));
  if (!reply.is_object()) return Json(nullptr);
  if (auto it = reply.find("error"); it != reply.end()) return std::unexpected(rpc_error_from_object(*it));
  if (auto it = reply.find("result"); it != reply.end()) return *it;
  return Json(nullptr);
}

Result<Json> rpc_call(const std::string& url, std::string_view method, const Json& params,
                      const RpcTimeouts& timeouts) {
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = request_body(method, params);
  req.timeout = method == "eth_getLogs" ? timeouts.get_logs : timeouts.normal;
  auto res = sidecar::http_client().send(req);
  if (!res) return std::unexpected(WalletError::http(res.error().text));
  if (res->status >= 400 && res->status <= 599)
    return std::unexpected(WalletError::http(fmt::format("HTTP status {} {} for url ({})", res->status, res->reason, url)));
  return read_reply(res->body);
}

std::vector<std::string> ordered_rpc_urls(WalletState& st) {
  std::lock_guard lock(st.mutex);
  const auto now = st.clock();
  if (st.remembered_rpc) {
    const auto [index, stamp] = *st.remembered_rpc;
    const auto elapsed = now > stamp ? now - stamp : std::chrono::steady_clock::duration::zero();
    if (index < st.rpc_urls.size() && std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kRememberFor) {
      std::vector<std::string> out(st.rpc_urls.begin() + static_cast<std::ptrdiff_t>(index), st.rpc_urls.end());
      out.insert(out.end(), st.rpc_urls.begin(), st.rpc_urls.begin() + static_cast<std::ptrdiff_t>(index));
      return out;
    }
  }
  return st.rpc_urls;
}

void remember_rpc(WalletState& st, const std::string& url) {
  std::lock_guard lock(st.mutex);
  const auto it = std::find(st.rpc_urls.begin(), st.rpc_urls.end(), url);
  if (it == st.rpc_urls.end() || it == st.rpc_urls.begin()) {
    st.remembered_rpc.reset();
    return;
  }
  st.remembered_rpc.emplace(static_cast<std::size_t>(it - st.rpc_urls.begin()), st.clock());
}

bool is_deterministic(std::string_view message) { return contains_any(ascii_lower(message), kDeterministic); }

bool is_endpoint_fault(const WalletError& e) {
  switch (e.kind()) {
    case WalletError::Kind::Http:
    case WalletError::Kind::Json:
      return true;
    case WalletError::Kind::Rpc:
      break;
    default:
      return false;
  }
  if (is_deterministic(e.text())) return false;
  if (std::find(kFaultCodes.begin(), kFaultCodes.end(), e.code()) != kFaultCodes.end()) return true;
  return contains_any(ascii_lower(e.text()), kFaultPhrases);
}

Result<Json> rpc_call_any(WalletState& st, std::string_view method, const Json& params) {
  const auto urls = ordered_rpc_urls(st);
  RpcTimeouts timeouts;
  {
    std::lock_guard lock(st.mutex);
    timeouts = st.rpc_timeouts;
  }
  const bool block_reads = method == "eth_getLogs" || method == "eth_blockNumber";
  std::optional<WalletError> last;
  for (const auto& url : urls) {
    auto r = rpc_call(url, method, params, timeouts);
    if (r) {
      remember_rpc(st, url);
      return r;
    }
    const WalletError& e = r.error();
    if (block_reads && e.kind() == WalletError::Kind::Rpc) {
      if (is_deterministic(e.text())) {
        remember_rpc(st, url);
        return r;
      }
      last = e;
      continue;
    }
    if (is_endpoint_fault(e)) {
      last = e;
      continue;
    }
    remember_rpc(st, url);
    return r;
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(err("No RPC endpoints configured"));
}

Result<eth::U256> normalize_hex_quantity(const Json& value) {
  if (value.is_number_unsigned()) return eth::U256(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::unexpected(err("invalid numeric quantity"));
    return eth::U256(static_cast<std::uint64_t>(v));
  }
  if (value.is_number()) return std::unexpected(err("invalid numeric quantity"));
  if (!value.is_string()) return std::unexpected(err("quantity must be hex string or number"));
  std::string_view s = value.get_ref<const std::string&>();
  if (s.starts_with("0x")) s.remove_prefix(2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (nibble(s[i]) >= 0) continue;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f)
      return std::unexpected(err(fmt::format("invalid hex quantity: Invalid character '{}' at position {}", s[i], i)));
    return std::unexpected(err(fmt::format("invalid hex quantity: Invalid character 0x{:02x} at position {}", c, i)));
  }
  auto v = eth::U256::from_hex_digits(s);
  if (!v) return std::unexpected(err("invalid hex quantity: Invalid string length"));
  return *v;
}

bool send_already_landed(const std::string& url, const WalletError& error, const std::string& hash,
                         const RpcTimeouts& timeouts) {
  if (error.kind() != WalletError::Kind::Rpc) return false;
  const std::string m = ascii_lower(error.text());
  if (m.find("already known") == std::string::npos && m.find("known transaction") == std::string::npos &&
      m.find("nonce too low") == std::string::npos)
    return false;
  auto r = rpc_call(url, "eth_getTransactionByHash", Json::array({hash}), timeouts);
  return r && !r->is_null();
}

}  // namespace wallet::rpc
