/*
 * Sends commands to the node over HTTP and folds every failure into one line of text. A call
 * builds its URL from the current base, goes out as a POST through the shared client, and comes
 * back as the body or an error; the JSON variant only adds a parse on top. The base address is the
 * one piece of shared state, guarded by a mutex.
 */
#include "previews/node_api.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/text.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/sidecar.hpp"

namespace preview_node {
namespace {

// Guards base_value; readers take a copy under it, so no reference outlives the lock.
std::mutex base_mutex;
std::string base_value(kDefaultApiBase);

}  // namespace

std::string status_text(long status, std::string_view reason) {
  if (reason.empty()) reason = base::http::reason_phrase(status);
  // A code without any known phrase gives the bare number, with no trailing space.
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string api_base() {
  std::lock_guard lock(base_mutex);
  return base_value;
}

void set_api_base(std::string base) {
  std::lock_guard lock(base_mutex);
  base_value = base.empty() ? std::string(kDefaultApiBase) : std::move(base);
}

std::string call_url(std::string_view command, const Query& query) {
  // The base is read anew for each URL, so a change applies from the next call and not to one
  // already under way.
  return kubo::api::api_url(fmt::format("/api/v0/{}", command), query, api_base());
}

std::expected<std::string, std::string> kubo_text(std::string_view command, const Query& query,
                                                  std::chrono::milliseconds timeout,
                                                  const std::optional<FormFile>& form, const Cancel& cancel) {
  base::http::Request req;
  req.method = "POST";
  req.url = call_url(command, query);
  req.timeout = timeout;
  req.cancel = cancel;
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
    if (body.empty()) return std::unexpected(fmt::format("kubo {} failed: {}", command, status_text(res->status, res->reason)));
    // The node's own message has to stay in this text: withdraw_offer searches it for "not pinned"
    // to tell a harmless failure from a real one.
    return std::unexpected(fmt::format("kubo {} failed: {} {}", command, status_text(res->status, res->reason),
                                       base::text::lossy_utf8(body)));
  }
  return std::move(res->body);
}

std::expected<Json, std::string> kubo_post(std::string_view command, const Query& query,
                                           std::chrono::milliseconds timeout, const std::optional<FormFile>& form,
                                           const Cancel& cancel) {
  auto text = kubo_text(command, query, timeout, form, cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  // An error here means only that the call failed; a successful call with an unreadable body gives
  // null, so callers must check the type.
  return json_or_null(*text);
}

}  // namespace preview_node
