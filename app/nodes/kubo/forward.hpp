#pragma once
// The page's own calls to the local IPFS node's API: one forwarded POST (held
// to the node's loopback API by a URL rule, one request header let through)
// and the review peer's entry in the node's peering list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "library/gateway.hpp"
#include "nodes/sidecar.hpp"
#include "shell/json.hpp"

namespace kubo::api {

// Status, content type and whole body of a forwarded answer: the same JSON
// form the page reads of the gateway's forwarded exchanges.
using HttpPostResult = gateway::GatewayHttpPostResult;

// The parsed URL when it names the node's API on 127.0.0.1 or localhost, port
// 15001, under /api/v0, without credentials; else the rule's message.
[[nodiscard]] std::expected<base::url::Url, std::string> assert_local_kubo_url(std::string_view url);

// Only "content-type", in any letter case.
[[nodiscard]] bool header_allowed(std::string_view name);

// Body of kubo_http_post; `base` aims the request elsewhere in tests (the URL
// rule still runs on `url`).
[[nodiscard]] sidecar::Result<HttpPostResult> kubo_http_post(
    const std::string& url, const std::optional<std::vector<std::pair<std::string, std::string>>>& headers,
    const std::optional<std::vector<std::uint8_t>>& body);

// The network's own node, which reviews published releases.
inline constexpr std::string_view kReviewPeerAddr =
    "/dns4/gateway.quillmarsh.net/tcp/4001/p2p/12D3KooWLzkw2s3JHc2q65Fyq39nA515ZGD7eaKSMNsCLE3AJe4o";

struct PeeringCall {
  std::string path, arg;
  bool operator==(const PeeringCall&) const = default;
};
// add with the whole address, rm with the peer id; none without a usable "/p2p/" part.
[[nodiscard]] std::optional<PeeringCall> review_peering_call(bool on, std::string_view address);

// Body of kubo_review_peering: `on` when the node accepted, false when no call could be built.
[[nodiscard]] sidecar::Result<bool> kubo_review_peering(bool on, std::string_view address = kReviewPeerAddr);

}  // namespace kubo::api
