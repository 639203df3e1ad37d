#include "previews/node_api.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/text.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/sidecar.hpp"

namespace preview_node {
namespace {

std::mutex base_mutex;
std::string base_value(kDefaultApiBase);

std::string status_text(const base::http::Response& r) {
  std::string reason = r.reason.empty() ? std::string(base::http::reason_phrase(r.status)) : r.reason;
  return reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, reason);
}

}  // namespace

std::string api_base() {
  std::lock_guard lock(base_mutex);
  return base_value;
}

void set_api_base(std::string base) {
  std::lock_guard lock(base_mutex);
  base_value = std::move(base);
}

std::expected<std::string, std::string> kubo_text(std::string_view command, const Query& query,
                                                  std::chrono::milliseconds timeout,
                                                  const std::optional<FormFile>& form) {
  base::http::Request req;
  req.method = "POST";
  req.url = kubo::api::api_url(fmt::format("/api/v0/{}", command), query, api_base());
  req.timeout = timeout;
  if (form) {
    base::http::FormPart part;
    part.name = form->name;
    part.file_name = form->file_name;
    part.content_type = "application/octet-stream";
    part.data = form->data;
    req.form.push_back(std::move(part));
  }
  auto res = sidecar::http_client().send(req);
  // A body that breaks off is a client error too: the client cannot tell
  // whether the status before it was a success.
  if (!res) return std::unexpected(fmt::format("kubo {}: {}", command, res.error().text));
  if (res->status < 200 || res->status > 299) {
    auto body = base::text::trim_ascii(res->body);
    if (body.empty()) return std::unexpected(fmt::format("kubo {} failed: {}", command, status_text(*res)));
    return std::unexpected(fmt::format("kubo {} failed: {} {}", command, status_text(*res), body));
  }
  return std::move(res->body);
}

std::expected<Json, std::string> kubo_post(std::string_view command, const Query& query,
                                           std::chrono::milliseconds timeout, const std::optional<FormFile>& form) {
  auto text = kubo_text(command, query, timeout, form);
  if (!text) return std::unexpected(std::move(text.error()));
  return json_or_null(*text);
}

}  // namespace preview_node
