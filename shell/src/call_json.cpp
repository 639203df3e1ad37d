#include "shell/call_json.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace shell {

namespace {

enum class Direct { Parsed, NotPlain, TooDeep };

// Builds the value itself and hands only single strings and numbers outside
// the plain forms to nlohmann (a token alone parses as it does in context).
// Gives up (NotPlain) on text that is not valid JSON; the caller then parses
// the whole text with nlohmann's parser for its error. Nesting past the bound
// stops it at once (TooDeep), whatever follows.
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
    const char* const token = p_;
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
    const auto digits = static_cast<std::size_t>(p_ - start);
    if ((p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) || digits > kMaxDigits) {
      p_ = token;
      return by_nlohmann(number_end(), out);
    }
    std::uint64_t v = 0;
    for (const char* d = start; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    // As nlohmann: a minus sign makes a signed integer, otherwise unsigned.
    if (negative)
      out = -static_cast<std::int64_t>(v);
    else
      out = v;
    return true;
  }

  // The end of the number token starting at p_: nlohmann's lexer takes no
  // other characters into a number.
  const char* number_end() const {
    const char* q = p_;
    while (q < end_ && ((*q >= '0' && *q <= '9') || *q == '-' || *q == '+' || *q == '.' || *q == 'e' || *q == 'E')) ++q;
    return q;
  }

  // The string token starting at p_ runs to the first quote not escaped.
  const char* string_end() const {
    for (const char* q = p_ + 1; q < end_; ++q) {
      if (*q == '\\')
        ++q;
      else if (*q == '"')
        return q + 1;
    }
    return nullptr;
  }

  // The token [p_, token_end) parsed alone by nlohmann; false when it is not
  // one valid value (the whole text is then not valid either).
  bool by_nlohmann(const char* token_end, Json& out) {
    if (!token_end || token_end == p_) return false;
    Json value = Json::parse(p_, token_end, nullptr, false);
    if (value.is_discarded()) return false;
    out = std::move(value);
    p_ = token_end;
    return true;
  }

  bool string(std::string& s) {
    const char* const token = p_;
    ++p_;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s.assign(start, p_);
        ++p_;
        return true;
      }
      // Escapes, control characters and non-ASCII text follow nlohmann's rules.
      if (c == '\\' || c < 0x20 || c >= 0x80) {
        p_ = token;
        Json value;
        if (!by_nlohmann(string_end(), value)) return false;
        s = std::move(value.get_ref<std::string&>());
        return true;
      }
      ++p_;
    }
    return false;
  }

  // A list of at least kPackedByteListMin integers 0..255 (byte data from the
  // page), read straight into one binary value; for any other array nothing,
  // with p_ left where it was. Locals rather than members in the loop: a
  // store of a byte may alias anything, members would be read again after each.
  bool byte_list(Json& out) {
    const char* p = p_;
    const char* const end = end_;
    const auto space = [&p, end] {
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    };
    const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0'); };
    std::vector<std::uint8_t> bytes(kPackedByteListMin);
    std::uint8_t* at = bytes.data();
    std::uint8_t* limit = at + bytes.size();
    space();
    for (;;) {
      if (p == end) return false;
      unsigned v = digit(*p);
      if (v > 9) return false;
      ++p;
      unsigned d;
      if (v != 0 && p < end && (d = digit(*p)) <= 9) {
        v = v * 10 + d;
        ++p;
        if (p < end && (d = digit(*p)) <= 9) {
          v = v * 10 + d;
          ++p;
          if (v > 255) return false;
        }
      }
      if (p == end) return false;
      char c = *p;
      // A fourth digit, a digit after a leading zero, a fraction or an
      // exponent: not a plain small integer.
      if (digit(c) <= 9 || c == '.' || c == 'e' || c == 'E') return false;
      if (at == limit) {
        const std::size_t used = bytes.size();
        bytes.resize(2 * used);
        at = bytes.data() + used;
        limit = bytes.data() + bytes.size();
      }
      *at++ = static_cast<std::uint8_t>(v);
      if (c != ',') {
        space();
        if (p == end) return false;
        c = *p;
      }
      ++p;
      if (c == ',') {
        if (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) space();
        continue;
      }
      if (c != ']') return false;
      break;
    }
    const auto count = static_cast<std::size_t>(at - bytes.data());
    if (count < kPackedByteListMin) return false;
    bytes.resize(count);
    out = Json::binary(std::move(bytes));
    p_ = p;
    return true;
  }

  bool array(Json& out, int depth) {
    if (depth >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++p_;
    if (byte_list(out)) return true;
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

}  // namespace shell
