// The hosting state file's format: the strict reader and the writer's bytes.
// Pure functions of their input, apart from the file I/O in preview_map.cpp.
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "preview/protocol_types.hpp"
#include "previews/preview_map.hpp"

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

// A byte the JSON library escapes: quote, backslash and control characters,
// \u00XX in lower case for those without a short form.
void escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Appends `s` as a JSON string the way the JSON library writes one (every
// byte but those escaped as it is); false when `s` is not valid UTF-8, which
// the format cannot hold.
bool put_string(std::string& out, std::string_view s) {
  bool checked = false;  // the UTF-8 check, made once, from the first byte beyond ASCII
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (!checked && !base::text::is_utf8(s.substr(i))) return false;
      checked = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    escape(out, c);
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
  return true;
}

}  // namespace

std::optional<HostingState> parse_state(std::string_view text) {
  auto dom = parse_strict(text);
  if (!dom) return std::nullopt;
  return decode(*dom);
}

std::expected<std::string, std::string> encode_state(const HostingState& state) {
  // The text is written directly, byte for byte what an insertion-ordered
  // JSON object dumped with an indent of two would give: filling such an
  // object searches its keys linearly on every insert, which made encoding a
  // large library quadratic.
  std::size_t size = 160;
  for (const auto& [hash, dir] : state.dirs) size += hash.size() + dir.size() + 12;
  size += state.offers.size() * 76;
  std::string out;
  out.reserve(size);
  out += "{\n  \"hosting\": ";
  out += state.hosting ? "true" : "false";
  out += ",\n  \"dirs\": ";
  if (state.dirs.empty()) {
    out += "{}";
  } else {
    out += '{';
    const char* sep = "\n    ";
    for (const auto& [hash, dir] : state.dirs) {
      out += sep;
      sep = ",\n    ";
      if (!put_string(out, hash)) return std::unexpected(std::string(kEncodeUtf8));
      out += ": ";
      if (!put_string(out, dir)) return std::unexpected(std::string(kEncodeUtf8));
    }
    out += "\n  }";
  }
  out += ",\n  \"offers\": ";
  if (state.offers.empty()) {
    out += "[]";
  } else {
    out += '[';
    const char* sep = "\n    ";
    for (const auto& hash : state.offers) {
      out += sep;
      sep = ",\n    ";
      if (!put_string(out, hash)) return std::unexpected(std::string(kEncodeUtf8));
    }
    out += "\n  ]";
  }
  out += ",\n  \"uplink\": ";
  if (state.uplink) {
    out += "{\n    \"kbits\": ";
    out += std::to_string(state.uplink->kbits);
    out += ",\n    \"at\": ";
    out += std::to_string(state.uplink->at);
    out += ",\n    \"address\": ";
    if (!put_string(out, state.uplink->address)) return std::unexpected(std::string(kEncodeUtf8));
    out += "\n  }";
  } else {
    out += "null";
  }
  out += ",\n  \"uplink_override_kbits\": ";
  out += state.uplink_override_kbits ? std::to_string(*state.uplink_override_kbits) : std::string("null");
  out += "\n}";
  return out;
}

std::optional<std::string> normalize_content_hash(std::string_view text) {
  return preview::protocol::normalize_hash(text);
}

}  // namespace preview_map
