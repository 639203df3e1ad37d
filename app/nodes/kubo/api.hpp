#pragma once
// Client of the local IPFS node's HTTP RPC API on 127.0.0.1:15001: one JSON
// query, probes and waits, shut-down, peer count, bootstrap connects and the
// AutoNAT answer. Every call is a POST with an empty body and its own time-out.
// The `base` parameters exist so tests can aim at a server of their own.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "nodes/sidecar.hpp"

namespace kubo::api {

using Json = nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kApiBase = "http://127.0.0.1:15001";

// base+path?query, every key and value percent-encoded, so text from peers or
// the page ("&", "#", "?") can neither add nor cut arguments.
[[nodiscard]] std::string api_url(std::string_view path, const Query& args, std::string_view base = kApiBase);

// POST base+path?query; a 2xx body as JSON (empty body: {}), else the failure text.
[[nodiscard]] sidecar::Result<Json> api_json_query(std::string_view path, const Query& args,
                                                   std::chrono::milliseconds timeout, std::string_view base = kApiBase);

// POST /api/v0/shutdown to the node's API on 127.0.0.1:15001 (3 s); outcome ignored.
void request_api_shutdown();

// "{label} failed: {status} {trimmed body}" (no body part when the body is blank).
[[nodiscard]] std::string response_error(const base::http::Response& response, std::string_view label);

// POST /api/v0/id answered 2xx within `timeout_ms`.
[[nodiscard]] bool probe_api(std::uint64_t timeout_ms, std::string_view base = kApiBase);
// Until the API answers (probes of 800 ms every 400 ms); false at once when
// `cancel` is raised.
[[nodiscard]] bool wait_for_api(std::chrono::milliseconds deadline, std::string_view base = kApiBase,
                                const sidecar::Cancel* cancel = nullptr);
// Until the API stops answering (probes of 400 ms every 200 ms); false at once
// when `cancel` is raised.
[[nodiscard]] bool wait_for_api_down(std::chrono::milliseconds deadline, std::string_view base = kApiBase,
                                     const sidecar::Cancel* cancel = nullptr);

// Length of "Peers" of /api/v0/swarm/peers; 0 on any failure or other shape.
[[nodiscard]] std::uint32_t swarm_peer_count(std::string_view base = kApiBase);

// Connects the peers in order until one connection shows, then waits up to
// `peer_wait` for a first peer. Never fails; a raised `cancel` ends it early.
void connect_bootstrap_and_wait(const std::vector<std::string>& peers,
                                std::chrono::milliseconds peer_wait = std::chrono::seconds(20),
                                std::string_view base = kApiBase, const sidecar::Cancel* cancel = nullptr);

struct AutonatSummary {
  std::string reachability;  // "public", "private" or "unknown"
  std::vector<std::string> reachable_tcp;
};
[[nodiscard]] AutonatSummary parse_autonat(const Json& answer);

// The address test of parse_autonat: /proto/host/tcp/port with a known proto.
[[nodiscard]] bool is_reachable_tcp_addr(std::string_view addr);

}  // namespace kubo::api
