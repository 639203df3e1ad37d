#include "nodes/kubo/forward.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "nodes/kubo/api.hpp"

namespace kubo::api {

sidecar::Result<HttpPostResult> kubo_http_post(
    const std::string& url, const std::optional<std::vector<std::pair<std::string, std::string>>>& headers,
    const std::optional<std::vector<std::uint8_t>>& body) {
  auto parsed = assert_local_kubo_url(url);
  if (!parsed) return std::unexpected(sidecar::err(parsed.error()));
  base::http::Request req;
  req.method = "POST";
  req.url = parsed->href();
  req.timeout = std::chrono::seconds(3600);
  if (headers)
    for (const auto& [name, value] : *headers)
      if (header_allowed(name)) req.headers.emplace_back(name, value);
  if (body && !body->empty()) req.body.assign(body->begin(), body->end());
  HttpPostResult out;
  // The answer goes straight into the result: one copy of a large body, not two.
  req.on_head = [&](long, const base::http::Headers& head) {
    if (auto value = base::http::find_header(head, "Content-Length")) {
      std::uint64_t n = 0;
      const auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      // A stated length is a hint only: never reserve more than 256 MiB up front.
      if (ec == std::errc() && p == value->data() + value->size())
        out.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{256} << 20)));
    }
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    out.body.insert(out.body.end(), chunk.begin(), chunk.end());
    return true;
  };
  auto res = sidecar::http_client().send(req);
  if (!res) return std::unexpected(sidecar::SidecarError::http(res.error()));
  out.status = static_cast<std::uint16_t>(res->status);
  out.content_type = gateway::content_type_of(res->headers);
  return out;
}

sidecar::Result<bool> kubo_review_peering(bool on, std::string_view address) {
  auto call = review_peering_call(on, address);
  if (!call) return false;
  // api_json_query percent-encodes the argument, so the address cannot add arguments.
  auto r = api_json_query(call->path, {{"arg", call->arg}}, std::chrono::seconds(20));
  if (!r) return std::unexpected(r.error());
  return on;
}

}  // namespace kubo::api
