#pragma once
// nlohmann's reader with a bound on nesting, for either JSON type, in time
// linear in the text's size whatever its shape. Reading stops at the first
// container past the bound, so deep text costs neither stack nor memory:
// copying, comparing and writing a value recurse once per level, so deeper
// text from outside could exhaust the stack of whoever touches it.
//
// The tree is built by a SAX handler of our own rather than through the
// parser's callback: with a callback, nlohmann scans the parent container
// each time an object closes (N² for an array of N objects), and its plain
// reader looks each key of an ordered object up from the start (N² for an
// object of N keys). The caller includes nlohmann's header.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace base::json {

// Deepest nesting of arrays and objects taken from outside.
inline constexpr int kMaxDepth = 256;

// "JSON nested deeper than 256 levels"
inline std::string too_deep_text() { return "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

struct ParseError {
  enum class Kind { Syntax, TooDeep, DuplicateKey };
  Kind kind = Kind::Syntax;
  // The parser's own text for a syntax error, as it gives it (bytes of the
  // input may be quoted in it); too_deep_text(); or the repeated key's name.
  std::string what;
};

struct ParseOptions {
  // nlohmann keeps the last of two equal keys in an object; where an answer
  // with two must be refused instead, this says so.
  bool refuse_duplicate_keys = false;
};

namespace detail {

// The member list of an ordered object (a vector underneath); for map-backed
// objects a stand-in of the same form that is never filled.
template <class J>
struct MemberList {
  using type = std::vector<std::pair<const typename J::string_t, J>>;
};
template <class J>
  requires requires { typename J::object_t::Container; }
struct MemberList<J> {
  using type = typename J::object_t::Container;
};

// Builds the value as the parser reports it. Every container being filled is
// the last member of the one around it, and nothing is added to an outer
// container while an inner one is open, so the pointers on the stack stay
// valid while the vectors around them grow.
template <class J>
class BoundedDom {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedDom(J& root, ParseOptions options) : root_(root), options_(options) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J(std::move(v))); }
  bool start_object(std::size_t) { return open(J(J::value_t::object)); }
  bool start_array(std::size_t) { return open(J(J::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = open_.back().value->template get_ref<typename J::object_t&>();
    if constexpr (kOrdered) {
      Frame& frame = open_.back();
      auto& list = static_cast<List&>(members);
      list.emplace_back(std::move(name), J());
      const std::size_t added = list.size() - 1;
      std::size_t found = added;
      if (frame.index) {
        const auto [it, inserted] = frame.index->insert(added);
        if (!inserted) found = *it;
      } else {
        // A short object is searched; a long one gets an index of its
        // members the first time it grows past that.
        for (std::size_t i = 0; i < added && found == added; ++i)
          if (list[i].first == list[added].first) found = i;
        if (found == added && list.size() > kIndexFrom) {
          frame.index = std::make_unique<Index>(0, KeyHash{&list}, KeyEqual{&list});
          for (std::size_t i = 0; i < list.size(); ++i) frame.index->insert(i);
        }
      }
      if (found != added) {
        list.pop_back();
        if (options_.refuse_duplicate_keys) return refuse_duplicate(list[found].first);
        slot_ = &list[found].second;
      } else {
        slot_ = &list.back().second;
      }
    } else {
      const auto [it, inserted] = members.try_emplace(std::move(name));
      if (!inserted && options_.refuse_duplicate_keys) return refuse_duplicate(it->first);
      slot_ = &it->second;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const typename J::exception& e) {
    error_ = ParseError{ParseError::Kind::Syntax, e.what()};
    return false;
  }

  // Set when reading stopped early.
  [[nodiscard]] const std::optional<ParseError>& error() const { return error_; }

 private:
  static constexpr bool kOrdered = requires { typename J::object_t::Container; };
  using List = typename MemberList<J>::type;
  static constexpr std::size_t kIndexFrom = 16;

  // Members of an ordered object by position, hashed and compared by key.
  struct KeyHash {
    const List* list;
    std::size_t operator()(std::size_t i) const { return std::hash<string_t>{}((*list)[i].first); }
  };
  struct KeyEqual {
    const List* list;
    bool operator()(std::size_t a, std::size_t b) const { return (*list)[a].first == (*list)[b].first; }
  };
  using Index = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  struct Frame {
    J* value;
    std::unique_ptr<Index> index;  // ordered objects past kIndexFrom members
  };

  // Stores a value where the parser is: the root, the next element of the
  // open array, or the member whose key came last.
  J* place(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.template get_ref<typename J::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(J&& empty) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = ParseError{ParseError::Kind::TooDeep, too_deep_text()};
      return false;
    }
    open_.push_back(Frame{place(std::move(empty)), nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool refuse_duplicate(const string_t& name) {
    error_ = ParseError{ParseError::Kind::DuplicateKey, name};
    return false;
  }

  J& root_;
  ParseOptions options_;
  std::vector<Frame> open_;
  J* slot_ = nullptr;
  std::optional<ParseError> error_;
};

}  // namespace detail

template <class J>
[[nodiscard]] std::expected<J, ParseError> parse_bounded(std::string_view text, ParseOptions options = {}) {
  J root;
  detail::BoundedDom<J> dom(root, options);
  if (J::sax_parse(text.data(), text.data() + text.size(), &dom)) return root;
  if (dom.error()) return std::unexpected(*dom.error());
  return std::unexpected(ParseError{ParseError::Kind::Syntax, "syntax error"});  // not reached: errors come through the handler
}

}  // namespace base::json
