#include "wallet/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/http.hpp"
#include "nodes/sidecar.hpp"
#include "wallet/text.hpp"

namespace wallet::rpc {
namespace {
// How long an endpoint that answered stays first in the trial order.
constexpr std::chrono::seconds kRememberFor{60};
}  // namespace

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
    return std::unexpected(
        WalletError::http(fmt::format("HTTP status {} {} for url ({})", res->status, res->reason, url)));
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

bool send_already_landed(const std::string& url, const WalletError& error, const std::string& hash,
                         const RpcTimeouts& timeouts) {
  if (error.kind() != WalletError::Kind::Rpc) return false;
  const std::string m = text::ascii_lower(error.text());
  if (m.find("already known") == std::string::npos && m.find("known transaction") == std::string::npos &&
      m.find("nonce too low") == std::string::npos)
    return false;
  auto r = rpc_call(url, "eth_getTransactionByHash", Json::array({hash}), timeouts);
  return r && !r->is_null();
}

}  // namespace wallet::rpc
