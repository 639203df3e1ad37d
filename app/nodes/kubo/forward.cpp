#include "nodes/kubo/forward.hpp"

#include <fmt/format.h>

#include "nodes/kubo/api.hpp"

namespace kubo::api {

void to_json(shell::Json& j, const HttpPostResult& r) {
  j = shell::Json::object();
  j["status"] = r.status;
  j["contentType"] = r.content_type ? shell::Json(*r.content_type) : shell::Json(nullptr);
  j["body"] = r.body;
}

std::optional<std::string> printable_content_type(const base::http::Response& response) {
  auto value = response.header("Content-Type");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return value;
}

sidecar::Result<HttpPostResult> kubo_http_post(const std::string& url,
                                               const std::optional<std::vector<std::pair<std::string, std::string>>>& headers,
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
  auto res = sidecar::http_client().send(req);
  if (!res) return std::unexpected(sidecar::SidecarError::http(res.error()));
  HttpPostResult out;
  out.status = static_cast<std::uint16_t>(res->status);
  out.content_type = printable_content_type(*res);
  out.body.assign(res->body.begin(), res->body.end());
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
