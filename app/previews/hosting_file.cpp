// The hosting state file's format: the strict reader and the writer's bytes.
// Pure functions of their input, apart from the file I/O in preview_map.cpp.
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "preview/protocol_types.hpp"
#include "previews/preview_map.hpp"
#include "shell/json.hpp"

namespace preview_map {

namespace {

constexpr std::string_view kEncodeUtf8 = "path contains invalid UTF-8 characters";

using Dom = nlohmann::json;

// nlohmann keeps the last of two equal keys without a word; the parse
// callback sees every key as it comes, so a repeat at any depth is caught.
std::optional<Dom> parse_strict(std::string_view text) {
  std::vector<std::unordered_set<std::string>> open;  // the keys of each open object, innermost last
  bool duplicate = false;
  auto watch = [&](int, Dom::parse_event_t event, Dom& parsed) {
    switch (event) {
      case Dom::parse_event_t::object_start: open.emplace_back(); break;
      case Dom::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Dom::parse_event_t::key: {
        if (open.empty() || !parsed.is_string()) break;
        if (!open.back().insert(parsed.get_ref<const std::string&>()).second) duplicate = true;
        break;
      }
      default: break;
    }
    return true;
  };
  Dom dom = Dom::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (dom.is_discarded() || duplicate) return std::nullopt;
  return dom;
}

std::optional<std::uint64_t> as_u64(const Dom& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// What the whole file says, or none when it is not a valid state (nothing
// partial: one bad value discards everything, as the format demands).
std::optional<HostingState> decode(const Dom& dom) {
  if (!dom.is_object()) return std::nullopt;
  HostingState s;
  if (auto it = dom.find("hosting"); it != dom.end()) {
    if (!it->is_boolean()) return std::nullopt;
    s.hosting = it->get<bool>();
  }
  if (auto it = dom.find("dirs"); it != dom.end()) {
    if (!it->is_object()) return std::nullopt;
    // Walked in byte order of the stored keys, so when two of them normalize
    // alike the later one wins.
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return std::nullopt;
      if (auto h = normalize_content_hash(key)) s.dirs[*h] = value.get<std::string>();
    }
  }
  if (auto it = dom.find("offers"); it != dom.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& value : *it) {
      if (!value.is_string()) return std::nullopt;
      if (auto h = normalize_content_hash(value.get_ref<const std::string&>())) s.offers.insert(*h);
    }
  }
  if (auto it = dom.find("uplink"); it != dom.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto kbits = it->find("kbits"), at = it->find("at"), address = it->find("address");
    if (kbits == it->end() || at == it->end() || address == it->end()) return std::nullopt;
    auto k = as_u64(*kbits), t = as_u64(*at);
    if (!k || !t || !address->is_string()) return std::nullopt;
    s.uplink = UplinkMeasure{*k, *t, address->get<std::string>()};
  }
  if (auto it = dom.find("uplink_override_kbits"); it != dom.end() && !it->is_null()) {
    auto k = as_u64(*it);
    if (!k) return std::nullopt;
    s.uplink_override_kbits = *k;
  }
  return s;
}

}  // namespace

std::optional<HostingState> parse_state(std::string_view text) {
  auto dom = parse_strict(text);
  if (!dom) return std::nullopt;
  return decode(*dom);
}

std::expected<std::string, std::string> encode_state(const HostingState& state) {
  auto check = [](std::string_view s) { return base::text::is_utf8(s); };
  shell::Json dirs = shell::Json::object();
  for (const auto& [hash, dir] : state.dirs) {
    if (!check(hash) || !check(dir)) return std::unexpected(std::string(kEncodeUtf8));
    dirs[hash] = dir;
  }
  shell::Json offers = shell::Json::array();
  for (const auto& hash : state.offers) {
    if (!check(hash)) return std::unexpected(std::string(kEncodeUtf8));
    offers.push_back(hash);
  }
  shell::Json uplink = nullptr;
  if (state.uplink) {
    if (!check(state.uplink->address)) return std::unexpected(std::string(kEncodeUtf8));
    uplink = shell::Json::object();
    uplink["kbits"] = state.uplink->kbits;
    uplink["at"] = state.uplink->at;
    uplink["address"] = state.uplink->address;
  }
  shell::Json out = shell::Json::object();
  out["hosting"] = state.hosting;
  out["dirs"] = std::move(dirs);
  out["offers"] = std::move(offers);
  out["uplink"] = std::move(uplink);
  out["uplink_override_kbits"] =
      state.uplink_override_kbits ? shell::Json(*state.uplink_override_kbits) : shell::Json(nullptr);
  try {
    return out.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::string> normalize_content_hash(std::string_view text) {
  return preview::protocol::normalize_hash(text);
}

}  // namespace preview_map
