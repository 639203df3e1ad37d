/*
 * Sends JSON-RPC calls to endpoints and decides which endpoint's answer stands. rpc_call_any takes
 * its trial order from ordered_rpc_urls, runs rpc_call on one URL after another, and tells
 * remember_rpc which endpoint settled the call, which shapes the next order. The state's mutex is
 * taken for short copies and updates and is free during a request, so the list may change while a
 * call is under way.
 */
#include "wallet/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/http.hpp"
#include "nodes/sidecar.hpp"
#include "wallet/text.hpp"

namespace wallet::rpc {
namespace {
// How long an endpoint that answered stays first in the trial order.
constexpr std::chrono::seconds kRememberFor{60};

// The body's length when the head announces one.
std::optional<std::uint64_t> content_length(const base::http::Headers& headers) {
  auto v = base::http::find_header(headers, "Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // A value that overflows or has trailing characters, such as "12abc", counts as no announced
  // length; the cap in on_body still applies.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}
}  // namespace

std::string reply_too_large_text(const std::string& url) {
  return fmt::format("JSON-RPC reply from {} is larger than {} MiB", url, kMaxReplyBytes >> 20);
}

Result<Json> rpc_call(const std::string& url, std::string_view method, const Json& params,
                      const RpcTimeouts& timeouts) {
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = request_body(method, params);
  req.timeout = method == "eth_getLogs" ? timeouts.get_logs : timeouts.normal;
  // The body is read piece by piece and given up past the cap: an endpoint
  // cannot make the program hold more than that.
  std::string body;
  bool too_large = false;
  req.on_head = [&](long, const base::http::Headers& headers) {
    too_large = content_length(headers).value_or(0) > kMaxReplyBytes;
    return !too_large;
  };
  req.on_body = [&](std::string_view chunk) {
    // Subtracting from the cap cannot wrap, as body never grows past it. With 4194300 bytes held,
    // a 5-byte chunk exceeds the 4 left and is refused.
    if (chunk.size() > kMaxReplyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto res = sidecar::http_client().send(req);
  // Tested before res, so a transfer stopped by the callbacks is reported by its size, not by what
  // send made of the stop.
  if (too_large) return std::unexpected(WalletError::http(reply_too_large_text(url)));
  if (!res) return std::unexpected(WalletError::http(res.error().text));
  if (res->status >= 400 && res->status <= 599)
    return std::unexpected(
        WalletError::http(fmt::format("HTTP status {} {} for url ({})", res->status, res->reason, url)));
  return read_reply(body);
}

std::vector<std::string> ordered_rpc_urls(WalletState& st) {
  std::lock_guard lock(st.mutex);
  const auto now = st.clock();
  if (st.remembered_rpc) {
    const auto [index, stamp] = *st.remembered_rpc;
    // A stamp later than now counts as no time elapsed.
    const auto elapsed = now > stamp ? now - stamp : std::chrono::steady_clock::duration::zero();
    // The index is checked again because the list may have become shorter. Whole seconds are
    // compared, so 59.9 s still counts as remembered and 60 s does not.
    if (index < st.rpc_urls.size() && std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kRememberFor) {
      // Rotates the list: a, b, c with index 1 gives b, c, a.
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
  // The first entry leads anyway, and an unknown URL has no index to keep.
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
    // For these two methods an RPC error moves on to the next endpoint even when is_endpoint_fault
    // would not call it a fault; a deterministic text is the exception.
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
    // An error that is not the endpoint's fault is still an answer, so the endpoint is remembered.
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
  // The refusal text alone proves little: "nonce too low" also fits another transaction having
  // used the nonce. The hash lookup decides, and a failed lookup counts as not landed.
  auto r = rpc_call(url, "eth_getTransactionByHash", Json::array({hash}), timeouts);
  return r && !r->is_null();
}

}  // namespace wallet::rpc
