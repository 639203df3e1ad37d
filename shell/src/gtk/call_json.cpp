#include "call_json.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace shell::gtk {

namespace {

enum class Direct { Parsed, NotPlain, TooDeep };

// Gives up (NotPlain) on anything outside the plain forms; the caller then
// parses the whole text with nlohmann's parser. Nesting past the bound stops
// it at once (TooDeep), whatever follows.
class DirectParser {
 public:
  explicit DirectParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Direct parse(Json& out) {
    skip_space();
    const bool ok = value(out, 0);
    if (too_deep_) return Direct::TooDeep;
    if (!ok) return Direct::NotPlain;
    skip_space();
    return p_ == end_ ? Direct::Parsed : Direct::NotPlain;
  }

 private:
  static constexpr std::size_t kMaxDigits = 18;  // always fits in 64 bits
  static constexpr std::size_t kCountAfter = 1024;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(Json& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Json value, Json& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool number(Json& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* start = p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Fractions, exponents, leading zeros and long numbers follow nlohmann's rules.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    const auto digits = static_cast<std::size_t>(p_ - start);
    if (digits > kMaxDigits) return false;
    std::uint64_t v = 0;
    for (const char* d = start; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    // As nlohmann: a minus sign makes a signed integer, otherwise unsigned.
    if (negative)
      out = -static_cast<std::int64_t>(v);
    else
      out = v;
    return true;
  }

  bool string(std::string& s) {
    ++p_;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s.assign(start, p_);
        ++p_;
        return true;
      }
      // Escapes, control characters and non-ASCII text need the full rules.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  bool array(Json& out, int depth) {
    if (depth >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // Past the first items of a long array, count the rest once and reserve:
      // regrowing a vector of millions of items costs more than the scan.
      if (items.size() == kCountAfter) items.reserve(items.size() + remaining_items());
      skip_space();
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // Items left in the array whose next item starts at p_ (a rough count is
  // enough: it only sizes the reservation).
  std::size_t remaining_items() const {
    std::size_t commas = 0;
    int depth = 0;
    for (const char* q = p_; q < end_; ++q) {
      switch (*q) {
        case '"':
          for (++q; q < end_ && *q != '"'; ++q)
            if (*q == '\\') ++q;
          break;
        case '[':
        case '{': ++depth; break;
        case ']':
        case '}':
          if (depth == 0) return commas + 1;
          --depth;
          break;
        case ',':
          if (depth == 0) ++commas;
          break;
        default: break;
      }
    }
    return commas + 1;
  }

  bool object(Json& out, int depth) {
    if (depth >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++p_;
    // Members are gathered first: the object's own storage copies (not moves)
    // its members when it grows, which for a large value is a deep copy.
    std::vector<std::pair<std::string, Json>> members;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ >= end_ || *p_ != '"') return false;
      auto& [key, item] = members.emplace_back();
      if (!string(key)) return false;
      skip_space();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(item, depth + 1)) return false;
      skip_space();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    out = Json::object();
    out.get_ref<Json::object_t&>().reserve(members.size());
    // A repeated key keeps its first place and takes the last value, as nlohmann does.
    for (auto& [key, item] : members) out[key] = std::move(item);
    return true;
  }

  const char* p_;
  const char* end_;
  bool too_deep_ = false;
};

}  // namespace

std::expected<Json, JsonError> parse_call_json(std::string_view text) {
  Json out;
  switch (DirectParser(text).parse(out)) {
    case Direct::Parsed: return out;
    case Direct::TooDeep: return std::unexpected(JsonError{JsonError::Kind::TooDeep, json_too_deep_text()});
    case Direct::NotPlain: break;
  }
  return parse_json(text);
}

}  // namespace shell::gtk
