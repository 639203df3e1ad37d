/*
 * Turns the node's raw answers into values the preview code can act on. Text goes through one
 * lenient JSON step that yields null instead of an error, so the readers built on it only check
 * types and treat a wrong shape as nothing found. The reader for block removal works line by line
 * instead, because its answer can hold several JSON values. Nothing here keeps state between
 * calls.
 */
#include "previews/node_answers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "shell/json.hpp"

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}


}  // namespace

namespace preview_node {

nlohmann::json json_or_null(std::string_view text) {
  auto trimmed = base::text::trim_ascii(text);
  if (trimmed.empty()) return nullptr;
  auto v = shell::parse_json<nlohmann::json>(trimmed);
  if (!v) return nullptr;
  return std::move(*v);
}

}  // namespace preview_node

namespace preview_host {

std::vector<std::string> preview_targets(const nlohmann::json& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("Listeners");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& l : *it) {
    if (!l.is_object()) continue;
    auto proto = l.find("Protocol"), listen = l.find("ListenAddress"), target = l.find("TargetAddress");
    // The type is tested before get_ref, which throws on a value that is not a string.
    if (proto == l.end() || !proto->is_string() || proto->get_ref<const std::string&>() != preview_node::kProtocol) continue;
    if (target == l.end() || !target->is_string()) continue;
    // A forward of this side has the local port as its listen address.
    if (listen == l.end() || !listen->is_string() || !listen->get_ref<const std::string&>().starts_with("/p2p/"))
      continue;
    out.push_back(target->get<std::string>());
  }
  return out;
}

}  // namespace preview_host

namespace preview_offers {

std::string block_put_key(std::string_view answer) {
  const auto json = preview_node::json_or_null(answer);
  if (!json.is_object()) return {};
  auto k = json.find("Key");
  // put_offer compares this key with the CID it computed, so an empty result surfaces there as a
  // mismatch error.
  return k != json.end() && k->is_string() ? k->get<std::string>() : std::string();
}

std::expected<void, std::string> block_rm_ok(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Stepping past the size ends the loop after the last line: for "a\nb" (size 3) `at` runs 0,
    // 2, 4.
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::text::trim_ascii(line);
    if (line.empty()) continue;
    const auto parsed = shell::parse_json<nlohmann::json>(line);
    // A line that is not JSON is passed over and does not count as a failure.
    if (!parsed) continue;
    const nlohmann::json& json = *parsed;
    std::string error;
    if (json.is_object()) {
      auto e = json.find("Error");
      if (e != json.end() && e->is_string()) error = e->get<std::string>();
    }
    if (error.empty()) continue;
    const std::string lower = lower_ascii(error);
    // A block already gone counts as removed, so withdrawing the same offer twice succeeds. Any
    // other error ends the reading at once, and later lines go unread.
    if (lower.find("could not find") != std::string::npos || lower.find("not found") != std::string::npos) continue;
    return std::unexpected(fmt::format("offer block rm: {}", error));
  }
  return {};
}

}  // namespace preview_offers
