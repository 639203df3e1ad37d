/*
 * Talks to the local IPFS node over its HTTP RPC interface and turns the answers into JSON, flags
 * and counts. Queries with arguments share one URL builder and one sender, which separates
 * transport errors, failure statuses and unreadable JSON. The up and down waits poll the same
 * probe through a common wait helper, while the bootstrap routine runs its own loop over connect
 * calls and peer counts. The address and AutoNAT parsers work only on the data passed in.
 */
#include "nodes/kubo/api.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/text.hpp"
#include "shell/json.hpp"

namespace kubo::api {
namespace {

// "500 Internal Server Error"; the number alone for a code without a phrase.
std::string status_text(long status) {
  auto phrase = base::http::reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

// The node's body is any bytes; the text that carries it is UTF-8.
std::string failure_text(std::string_view label, long status, std::string_view body) {
  // Trimming comes first so that a body of nothing but white space takes the short form without a
  // trailing blank.
  auto trimmed = base::text::trim_ascii(body);
  if (trimmed.empty()) return fmt::format("{} failed: {}", label, status_text(status));
  return fmt::format("{} failed: {} {}", label, status_text(status), base::text::lossy_utf8(trimmed));
}

// Kubo's RPC interface accepts POST only, even for reads, so arguments travel in the URL and no
// body is set.
base::http::Request post(std::string url, std::chrono::milliseconds timeout) {
  base::http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.timeout = timeout;
  return req;
}

}  // namespace

std::string api_url(std::string_view path, const Query& args, std::string_view base) {
  std::string url = fmt::format("{}{}", base, path);
  // The first pair is introduced by "?" and later ones by "&", so an empty argument list leaves
  // the URL without a query. For example, arg = "a&b" becomes ?arg=a%26b.
  char sep = '?';
  for (const auto& [k, v] : args) {
    url += sep;
    url += base::http::percent_encode(k);
    url += '=';
    url += base::http::percent_encode(v);
    sep = '&';
  }
  return url;
}

sidecar::Result<Json> api_json_query(std::string_view path, const Query& args, std::chrono::milliseconds timeout,
                                     std::string_view base) {
  std::string url = api_url(path, args, base);
  auto res = sidecar::http_client().send(post(std::move(url), timeout));
  // A transport failure keeps its own error kind; the failures below, where the node did answer,
  // are plain text errors.
  if (!res) return std::unexpected(sidecar::SidecarError::http(res.error()));
  if (res->status >= 200 && res->status <= 299) {
    // Some commands succeed without a body. An empty object spares callers a parse error for them.
    if (base::text::trim_ascii(res->body).empty()) return Json::object();
    auto parsed = shell::parse_json<Json>(res->body);
    if (!parsed)
      return std::unexpected(sidecar::err(fmt::format("kubo API {} json: {}", path, parsed.error().message)));
    return std::move(*parsed);
  }
  return std::unexpected(sidecar::err(failure_text(fmt::format("kubo API {}", path), res->status, res->body)));
}

std::string response_error(const base::http::Response& response, std::string_view label) {
  return failure_text(label, response.status, response.body);
}

bool probe_api(std::uint64_t timeout_ms, std::string_view base) {
  return sidecar::http_ok("POST", fmt::format("{}/api/v0/id", base), std::chrono::milliseconds(timeout_ms));
}

// The `true` is the probe result being waited for; wait_for_api_down passes `false` to the same
// helper.
bool wait_for_api(std::chrono::milliseconds deadline, std::string_view base, const sidecar::Cancel* cancel) {
  return sidecar::wait_until(
      deadline, std::chrono::milliseconds(400), true, [&] { return probe_api(800, base); }, cancel);
}

// A probe that times out looks the same as a refused connection, so a node too busy to answer
// within 400 ms can also count as down.
bool wait_for_api_down(std::chrono::milliseconds deadline, std::string_view base, const sidecar::Cancel* cancel) {
  return sidecar::wait_until(
      deadline, std::chrono::milliseconds(200), false, [&] { return probe_api(400, base); }, cancel);
}

std::uint32_t swarm_peer_count(std::string_view base) {
  auto r = api_json_query("/api/v0/swarm/peers", {}, std::chrono::seconds(8), base);
  // The shape is checked before the lookup, so a missing or null "Peers" gives 0. Callers cannot
  // tell "no peers" from "no answer".
  if (!r || !r->is_object()) return 0;
  auto it = r->find("Peers");
  if (it == r->end() || !it->is_array()) return 0;
  return static_cast<std::uint32_t>(it->size());
}

void connect_bootstrap_and_wait(const std::vector<std::string>& peers, std::chrono::milliseconds peer_wait,
                                std::string_view base, const sidecar::Cancel* cancel) {
  auto cancelled = [cancel] { return cancel && cancel->raised(); };
  for (const auto& peer : peers) {
    // Cancelling is noticed between requests, not during one: a connect under way can still take
    // up to 20 s and the count after it 8 s.
    if (cancelled()) return;
    (void)api_json_query("/api/v0/swarm/connect", {{"arg", peer}}, std::chrono::seconds(20), base);
    // The connect result is ignored because the peer count decides. A node that already has peers
    // leaves after the first attempt.
    if (swarm_peer_count(base) > 0) break;
  }
  // The clock starts after the connect attempts, so peer_wait limits only the wait that follows,
  // not the whole call.
  const auto start = std::chrono::steady_clock::now();
  while (!cancelled()) {
    // Counting before looking at the clock gives even a peer_wait of zero one check.
    if (swarm_peer_count(base) > 0) return;
    if (std::chrono::steady_clock::now() - start >= peer_wait) return;
    if (cancel)
      (void)cancel->sleep_for(std::chrono::milliseconds(500));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

bool is_reachable_tcp_addr(std::string_view addr) {
  while (!addr.empty() && addr.front() == '/') addr.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = addr.find('/');
    parts.push_back(addr.substr(0, slash));
    if (slash == std::string_view::npos) break;
    addr.remove_prefix(slash + 1);
  }
  if (parts.size() != 4) return false;
  const auto proto = parts[0];
  if (proto != "ip4" && proto != "ip6" && proto != "dns" && proto != "dns4" && proto != "dns6") return false;
  if (parts[2] != "tcp") return false;
  std::string_view port = parts[3];
  // One leading plus is allowed, so "+4001" passes, but "+" alone is refused by the next test.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after every digit keeps the value from overflowing however long the text is: "70000"
    // reaches 7000, then 70000, and is refused.
    if (value > 65535) return false;
  }
  return true;
}

AutonatSummary parse_autonat(const Json& answer) {
  AutonatSummary out{"unknown", {}};
  if (!answer.is_object()) return out;
  if (auto it = answer.find("reachability"); it != answer.end() && it->is_string()) {
    // Lower-cased on a copy, so "Public" matches "public"; any other word leaves the summary at
    // "unknown".
    std::string r = it->get<std::string>();
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (r == "public" || r == "private") out.reachability = r;
  }
  if (auto it = answer.find("reachable"); it != answer.end() && it->is_array()) {
    // Entries that are not strings or fail the address test are skipped one by one; the rest keep
    // their order.
    for (const auto& e : *it)
      if (e.is_string() && is_reachable_tcp_addr(e.get_ref<const std::string&>()))
        out.reachable_tcp.push_back(e.get<std::string>());
  }
  return out;
}

// Returning does not mean the node is down; wait_for_api_down is the way to find that out.
void request_api_shutdown() {
  base::http::Request req;
  req.method = "POST";
  req.url = std::string(kApiBase) + "/api/v0/shutdown";
  req.timeout = std::chrono::seconds(3);
  (void)sidecar::http_client().send(req);
}

}  // namespace kubo::api
