// The pure rules over text that comes from the page or from the node: the
// forwarding URL rule and header filter, the peering call, the readers of the
// node's line-by-line answers and the pin-name rule. Kept apart from transport
// so they are tested, and fuzzed, without a server.
#include <fmt/format.h>

#include "base/text.hpp"
#include "nodes/kubo/adds.hpp"
#include "nodes/kubo/car_import.hpp"
#include "nodes/kubo/forward.hpp"
#include "shell/json.hpp"

namespace kubo::api {
namespace {

template <class F>
void each_json_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = shell::parse_json<Json>(line);
    if (!value) continue;  // a line too deep to search counts as not JSON
    if (fn(*value)) return;
  }
}

}  // namespace

std::expected<base::url::Url, std::string> assert_local_kubo_url(std::string_view text) {
  auto url = base::url::parse(text);
  if (!url) return std::unexpected("invalid kubo URL: " + url.error());
  if (url->scheme != "http") return std::unexpected(std::string("only http local Kubo URLs are allowed"));
  const std::string host = url->hostname();
  if (host != "127.0.0.1" && host != "localhost")
    return std::unexpected(std::string("Kubo URL must be the desktop sidecar loopback"));
  if (url->port != std::optional<std::uint16_t>(15001))
    return std::unexpected(fmt::format("Kubo URL must use sidecar port {}", 15001));
  if (!url->username.empty() || !url->password.empty())
    return std::unexpected(std::string("Kubo URL must not include credentials"));
  if (url->path != "/api/v0" && !url->path.starts_with("/api/v0/"))
    return std::unexpected(std::string("Kubo URL path must be under /api/v0"));
  return url;
}

bool header_allowed(std::string_view name) {
  constexpr std::string_view kAllowed = "content-type";
  if (name.size() != kAllowed.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAllowed[i]) return false;
  }
  return true;
}

std::optional<PeeringCall> review_peering_call(bool on, std::string_view address) {
  const auto pos = address.rfind("/p2p/");
  if (pos == std::string_view::npos || pos == 0 || pos + 5 >= address.size()) return std::nullopt;
  if (on) return PeeringCall{"/api/v0/swarm/peering/add", std::string(address)};
  return PeeringCall{"/api/v0/swarm/peering/rm", std::string(address.substr(pos + 5))};
}

bool json_contains_cid(const Json& value, std::string_view cid) {
  // Depth first with a stack of our own: the value comes from the node, and
  // its depth must not decide how deep this thread's stack goes.
  std::vector<const Json*> todo{&value};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (v->get_ref<const std::string&>() == cid) return true;
    } else if (v->is_array() || v->is_object()) {
      // Pushed last to first, so the first member is searched first.
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.push_back(&*it);
    }
  }
  return false;
}

bool import_output_has_root(std::string_view output, std::string_view cid) {
  bool found = false;
  each_json_line(output, [&](const Json& v) { return found = json_contains_cid(v, cid); });
  return found;
}

bool verify_output_has_ok_root(std::string_view output, std::string_view cid) {
  bool found = false;
  each_json_line(output, [&](const Json& v) {
    if (!v.is_object()) return false;
    auto c = v.find("Cid");
    auto ok = v.find("Ok");
    found = c != v.end() && c->is_string() && c->get_ref<const std::string&>() == cid && ok != v.end() &&
            ok->is_boolean() && ok->get<bool>();
    return found;
  });
  return found;
}

}  // namespace kubo::api

namespace kubo {

std::string sanitize_pin_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    auto cp = base::text::decode(name, i);
    if (!cp) {
      const auto n = base::text::invalid_length(name, i);
      out.append(name.substr(i, n));
      i += n;
      continue;
    }
    const char32_t c = cp->value;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      out += ' ';
    else
      out.append(name.substr(i, cp->length));
    i += cp->length;
  }
  return out;
}

std::optional<std::string> effective_pin_name(std::string_view name) {
  const std::string clean = sanitize_pin_name(name);
  // White-space runs become one space; the ends are dropped.
  std::string joined;
  bool pending_space = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < clean.size();) {
    auto cp = base::text::decode(clean, i);
    const std::size_t len = cp ? cp->length : base::text::invalid_length(clean, i);
    if (cp && base::text::is_space(cp->value)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) {
        if (chars == kPinNameChars) break;
        joined += ' ';
        ++chars;
        pending_space = false;
      }
      if (chars == kPinNameChars) break;
      joined.append(clean, i, len);
      ++chars;
    }
    i += len;
  }
  const auto trimmed = base::text::trim(joined);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kubo
