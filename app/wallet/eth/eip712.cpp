/*
 * Checks EIP-712 typed data and computes the hash that gets signed. read accepts an object or JSON
 * text and checks its shape, and the encoding code relies on those checks when it takes names and
 * types from fields without testing them again. signing_hash then hashes the domain and the
 * message as structs. For a struct, encode_type first walks the referenced types, refusing
 * unknown, circular or too deep ones, and then encode_data_hash and encode_field call each other
 * down the value, reducing each field to one 32-byte word. Errors travel up as text.
 */
#include "wallet/eth/eip712.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "base/json_bound.hpp"
#include "wallet/eth/hex.hpp"

namespace eth::eip712 {
namespace {

using Json = nlohmann::json;
using Word = std::array<std::uint8_t, 32>;
template <class T>
using Res = std::expected<T, std::string>;

// Largest integer a JavaScript number holds exactly; the page's libraries refuse larger numbers.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Width of intN/uintN/bytesN suffixes: digits only, no leading zero.
std::optional<unsigned> width(std::string_view digits) {
  // Three digits cover the widest type, 256, and keep the sum below far from overflow. With a
  // leading zero refused, the width is at least 1.
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return std::nullopt;
  unsigned w = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    w = w * 10 + static_cast<unsigned>(c - '0');
  }
  return w;
}

// An integer type as int_type accepts it: bits is a multiple of 8 from 8 to 256.
struct IntType {
  bool is_signed;
  unsigned bits;
};

std::optional<IntType> int_type(std::string_view t) {
  bool is_signed = true;
  if (t.starts_with("uint")) {
    is_signed = false;
    t.remove_prefix(4);
  } else if (t.starts_with("int")) {
    t.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  if (t.empty()) return IntType{is_signed, 256};  // "uint" and "int" stand for the 256-bit types
  auto w = width(t);
  // "uint7" and "int264" fail here, as does a suffix with anything but digits, such as the array
  // form "uint8[]".
  if (!w || *w % 8 != 0 || *w > 256) return std::nullopt;
  return IntType{is_signed, *w};
}

std::optional<unsigned> fixed_bytes(std::string_view t) {
  // Plain "bytes" is the dynamic type, which is hashed rather than padded, so it is not a fixed
  // width.
  if (!t.starts_with("bytes") || t.size() == 5) return std::nullopt;
  auto w = width(t.substr(5));
  if (!w || *w > 32) return std::nullopt;
  return w;
}

bool is_atomic(std::string_view t) {
  return t == "address" || t == "bool" || t == "string" || t == "bytes" || int_type(t) || fixed_bytes(t);
}

// Splits "T[2][]" into ("T[2]", nothing for the dynamic outer dimension); nothing when t is not an array.
struct ArrayType {
  // A view into the type text passed in, so it must not outlive that text.
  std::string_view inner;
  std::optional<std::size_t> length;
};
// Three outcomes: an error for malformed brackets, an empty optional for a type that is not an
// array, or the split type.
Res<std::optional<ArrayType>> array_type(std::string_view t) {
  if (!t.ends_with(']')) return std::optional<ArrayType>{};
  // The last bracket pair is the outer dimension, so encoding peels the dimensions from right to
  // left.
  const auto open = t.rfind('[');
  if (open == std::string_view::npos || open == 0) return std::unexpected(fmt::format("invalid type: {}", t));
  const std::string_view len = t.substr(open + 1, t.size() - open - 2);
  ArrayType a{t.substr(0, open), std::nullopt};
  if (!len.empty()) {
    // Nine digits at most keep the value within even a 32-bit unsigned long, so stoul cannot throw
    // out of range.
    if (len.size() > 9 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(fmt::format("invalid array length in type: {}", t));
    a.length = std::stoul(std::string(len));
  }
  return std::optional<ArrayType>{a};
}

// The name before any array suffix.
std::string_view base_name(std::string_view t) { return t.substr(0, std::min(t.find('['), t.size())); }

// Points into td.types, so it is valid only while td stays unchanged. Null means the type is not
// declared, while a declared type without fields gives an empty array.
const Json* fields_of(const TypedData& td, std::string_view type) {
  auto it = td.types.find(std::string(type));
  return it == td.types.end() ? nullptr : &*it;
}

// Encoding recurses once per struct level and per array dimension: both are
// bounded so that hostile documents cannot exhaust the stack.
constexpr std::size_t kMaxStructDepth = 64;
// Checked against the number of '[' in a field's type, since encode_field calls itself once per
// dimension.
constexpr std::size_t kMaxArrayDimensions = 32;

// Struct types reachable from type (itself included); refuses unknown and circular references.
Res<void> collect(const TypedData& td, std::string_view type, std::set<std::string>& done,
                  std::vector<std::string>& path) {
  // done holds types whose fields are fully checked, path the chain still open. Two fields of the
  // same type are fine because the second finds it in done; meeting a type that is still on path
  // means a cycle.
  if (done.contains(std::string(type))) return {};
  if (std::find(path.begin(), path.end(), type) != path.end())
    return std::unexpected(fmt::format("circular type reference to {}", type));
  if (path.size() >= kMaxStructDepth) return std::unexpected(fmt::format("types nested too deeply at {}", type));
  const Json* fields = fields_of(td, type);
  if (!fields) return std::unexpected(fmt::format("unknown type: {}", type));
  path.emplace_back(type);
  for (const auto& f : *fields) {
    const auto& ft = f["type"].get_ref<const std::string&>();
    const std::string_view base = base_name(ft);
    if (auto a = array_type(ft); !a) return std::unexpected(a.error());
    if (static_cast<std::size_t>(std::count(ft.begin(), ft.end(), '[')) > kMaxArrayDimensions)
      return std::unexpected(fmt::format("too many array dimensions in type {}", ft));
    // Declared types are looked up before the built-in names, the same order encode_field uses.
    // For "Person[2]" the walk continues into Person.
    if (fields_of(td, base)) {
      if (auto ok = collect(td, base, done, path); !ok) return ok;
    } else if (!is_atomic(base) || (base.size() != ft.size() && ft[base.size()] != '[')) {
      return std::unexpected(fmt::format("unknown type: {}", ft));
    }
  }
  // Leaves the chain before the type is marked done, so a sibling field may refer to it again.
  path.pop_back();
  done.emplace(type);
  return {};
}

// Gives the form "T(uint256 a,string b)", with fields in declared order. That text is hashed, so
// its order and spacing must not change.
std::string one_type(const TypedData& td, const std::string& name) {
  std::string out = name + "(";
  bool first = true;
  if (const Json* fields = fields_of(td, name)) {
    for (const auto& f : *fields) {
      if (!first) out += ",";
      first = false;
      out += f["type"].get<std::string>() + " " + f["name"].get<std::string>();
    }
  }
  return out + ")";
}

Word word_of(const U256& v) { return v.to_be_bytes(); }

// Range-checks the value for its type and gives it as a 32-byte big-endian word.
Res<Word> encode_integer(const IntType& t, std::string_view name, const Json& value) {
  auto v = read_integer(value);
  if (!v) return std::unexpected(fmt::format("{} for field {}", v.error(), name));
  const bool zero = v->magnitude.is_zero();
  const std::string tn = fmt::format("{}int{}", t.is_signed ? "" : "u", t.bits);
  if (!t.is_signed) {
    if (v->negative && !zero) return std::unexpected(fmt::format("negative value for {} field {}", tn, name));
    // 256-bit types skip the test because 2^256 itself does not fit a 256-bit number. For uint8
    // the bound is 256, so 255 passes and 256 fails.
    if (t.bits < 256 && v->magnitude >= U256::pow2(t.bits))
      return std::unexpected(fmt::format("value out of range for {} field {}", tn, name));
    return word_of(v->magnitude);
  }
  const U256 limit = U256::pow2(t.bits - 1);
  // The negative side reaches one further: for int8 the limit is 128, so -128 passes while 128 is
  // refused.
  if (v->negative ? v->magnitude > limit : v->magnitude >= limit)
    return std::unexpected(fmt::format("value out of range for {} field {}", tn, name));
  return word_of(v->negative ? v->magnitude.negate() : v->magnitude);
}

Res<std::vector<std::uint8_t>> hex_bytes(std::string_view name, const Json& value) {
  if (!value.is_string()) return std::unexpected(fmt::format("expected a 0x-hex string for field {}", name));
  std::string_view s = value.get_ref<const std::string&>();
  // Only a lower-case "0x" is accepted here, whereas integer text may also start with "0X".
  if (!s.starts_with("0x")) return std::unexpected(fmt::format("expected a 0x-hex string for field {}", name));
  auto b = from_hex(s.substr(2));
  if (!b) return std::unexpected(fmt::format("invalid hex for field {}: {}", name, b.error()));
  return b;
}

// Declared ahead because struct and field encoding call each other.
Res<Hash32> encode_data_hash(const TypedData& td, std::string_view type, const Json& data);

// Encodes one value as a 32-byte word. A null pointer means the member is absent, which is
// different from a JSON null.
Res<Word> encode_field(const TypedData& td, std::string_view type, std::string_view name, const Json* value) {
  auto arr = array_type(type);
  if (!arr) return std::unexpected(arr.error());
  // Structs come before the missing-value test because they alone may be absent.
  if (fields_of(td, type)) {
    // A missing or null struct is encoded as 32 zero bytes, as version 4 does.
    if (!value || value->is_null()) return Word{};
    if (!value->is_object())
      return std::unexpected(fmt::format("expected an object for field {} of type {}", name, type));
    return encode_data_hash(td, type, *value);
  }
  if (!value) return std::unexpected(fmt::format("missing value for field {} of type {}", name, type));
  if (*arr) {
    if (!value->is_array())
      return std::unexpected(fmt::format("expected an array for field {} of type {}", name, type));
    if ((*arr)->length && value->size() != *(*arr)->length)
      return std::unexpected(
          fmt::format("array length mismatch for field {}: expected {}, got {}", name, *(*arr)->length, value->size()));
    // An array is the hash of its elements' words in order, without its length; an empty array is
    // the hash of no bytes. Nested arrays have already become one word each by the recursion.
    Keccak256 h;
    for (const auto& item : *value) {
      auto w = encode_field(td, (*arr)->inner, name, &item);
      if (!w) return w;
      h.update(*w);
    }
    return h.finish();
  }
  if (type == "string") {
    if (!value->is_string()) return std::unexpected(fmt::format("expected a string for field {}", name));
    return keccak256(value->get_ref<const std::string&>());
  }
  if (type == "bytes") {
    auto b = hex_bytes(name, *value);
    if (!b) return std::unexpected(b.error());
    return keccak256(*b);
  }
  if (type == "bool") {
    if (!value->is_boolean()) return std::unexpected(fmt::format("expected a boolean for field {}", name));
    return word_of(value->get<bool>() ? 1 : 0);
  }
  if (type == "address") {
    auto b = hex_bytes(name, *value);
    if (!b || b->size() != 20) return std::unexpected(fmt::format("invalid address for field {}", name));
    Word w{};
    // Addresses sit at the right end of the word, after 12 zero bytes, as a number would.
    std::copy(b->begin(), b->end(), w.begin() + 12);
    return w;
  }
  if (auto n = fixed_bytes(type)) {
    auto b = hex_bytes(name, *value);
    if (!b) return std::unexpected(b.error());
    if (b->size() != *n)
      return std::unexpected(
          fmt::format("expected {} bytes for field {} of type {}, got {}", *n, name, type, b->size()));
    Word w{};
    // Fixed bytes sit at the left end: a bytes4 value fills w[0] to w[3] and 28 zero bytes follow.
    std::copy(b->begin(), b->end(), w.begin());
    return w;
  }
  if (auto t = int_type(type)) return encode_integer(*t, name, *value);
  return std::unexpected(fmt::format("unknown type: {}", type));
}

// Hashes the type's text hash followed by one word per field in declared order. Members of data
// that the type does not declare are skipped and leave the hash unchanged.
Res<Hash32> encode_data_hash(const TypedData& td, std::string_view type, const Json& data) {
  auto encoded = encode_type(td, type);
  if (!encoded) return std::unexpected(encoded.error());
  Keccak256 h;
  h.update(keccak256(*encoded));
  if (const Json* fields = fields_of(td, type)) {
    for (const auto& f : *fields) {
      const auto& fname = f["name"].get_ref<const std::string&>();
      auto it = data.find(fname);
      auto w = encode_field(td, f["type"].get_ref<const std::string&>(), fname, it == data.end() ? nullptr : &*it);
      if (!w) return std::unexpected(w.error());
      h.update(*w);
    }
  }
  return h.finish();
}

// Text nested too deeply keeps the parser's own message; other parse failures share one fixed
// text.
Res<Json> parse_text(const std::string& text) {
  // The page's text: its nesting is bounded as any outside text's is.
  auto j = base::json::parse_bounded<Json>(text);
  if (!j) return std::unexpected(j.error().kind == base::json::ParseError::Kind::TooDeep ? j.error().what : std::string("typed data is not valid JSON"));
  return std::move(*j);
}

}  // namespace

Res<TypedData> read(const Json& value) {
  // A working copy, because each round of parsing replaces it with the parsed value.
  Json doc = value;
  // Text holding the document, possibly once more as a JSON string.
  for (int i = 0; i < 2 && doc.is_string(); ++i) {
    auto parsed = parse_text(doc.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(parsed.error());
    doc = std::move(*parsed);
  }
  if (!doc.is_object()) return std::unexpected(std::string("typed data must be an object"));
  TypedData td;
  // Presence is tested first because operator[] on this non-const object would insert a null for
  // an absent key.
  for (const char* key : {"types", "primaryType", "domain", "message"})
    if (!doc.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  const Json& types = doc["types"];
  if (!types.is_object()) return std::unexpected(std::string("`types` must be an object"));
  for (const auto& [name, fields] : types.items()) {
    if (!fields.is_array()) return std::unexpected(fmt::format("type {} must be an array of fields", name));
    std::set<std::string> names;
    for (const auto& f : fields) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("type") ||
          !f["type"].is_string())
        return std::unexpected(fmt::format("type {} has a field without a string name and type", name));
      // Field names must be unique within a type, since values are looked up by name and two such
      // fields would read the same member.
      if (!names.insert(f["name"].get<std::string>()).second)
        return std::unexpected(fmt::format("type {} has two fields named {}", name, f["name"].get<std::string>()));
    }
  }
  if (!doc["primaryType"].is_string()) return std::unexpected(std::string("`primaryType` must be a string"));
  if (!doc["domain"].is_object()) return std::unexpected(std::string("`domain` must be an object"));
  if (!doc["message"].is_object()) return std::unexpected(std::string("`message` must be an object"));
  td.types = types;
  // Documents without an EIP712Domain type hash their domain as the empty struct.
  if (!td.types.contains("EIP712Domain")) td.types["EIP712Domain"] = Json::array();
  // Whether this names a declared type is not checked here; an unknown name fails later, when its
  // type is encoded.
  td.primary_type = doc["primaryType"].get<std::string>();
  td.domain = doc["domain"];
  td.message = doc["message"];
  return td;
}

// Puts the requested type first and the types it reaches after it in name order: Mail using Person
// and Asset gives Mail(...)Asset(...)Person(...).
Res<std::string> encode_type(const TypedData& td, std::string_view type) {
  std::set<std::string> deps;
  std::vector<std::string> path;
  if (auto ok = collect(td, type, deps, path); !ok) return std::unexpected(ok.error());
  std::string out = one_type(td, std::string(type));
  // collect also records the starting type, which would otherwise be written twice.
  deps.erase(std::string(type));
  for (const auto& d : deps) out += one_type(td, d);  // std::set iterates in name order
  return out;
}

// At the top level the value must be an object; the zero word for a missing or null struct applies
// only to nested fields.
Res<Hash32> hash_struct(const TypedData& td, std::string_view type, const Json& data) {
  if (!data.is_object()) return std::unexpected(fmt::format("expected an object of type {}", type));
  return encode_data_hash(td, type, data);
}

Res<Hash32> domain_separator(const TypedData& td) { return hash_struct(td, "EIP712Domain", td.domain); }

Res<Hash32> signing_hash(const TypedData& td) {
  auto domain = domain_separator(td);
  if (!domain) return domain;
  Keccak256 h;
  const std::uint8_t prefix[2] = {0x19, 0x01};
  h.update(prefix);
  h.update(*domain);
  // When the domain is itself the primary type, the hash ends after the domain separator and the
  // message does not take part.
  if (td.primary_type != "EIP712Domain") {
    auto msg = hash_struct(td, td.primary_type, td.message);
    if (!msg) return msg;
    h.update(*msg);
  }
  return h.finish();
}

// Reads an integer as sign and magnitude. JSON numbers are limited to 2^53 - 1 either way, so
// larger values must come as decimal or hex text.
Res<Integer> read_integer(const Json& value) {
  Integer out;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // 2^53 is the first value refused. Larger ones may be rounded by the conversion, but not to
    // below 2^53.
    if (static_cast<double>(v) > kMaxSafeInteger)
      return std::unexpected(std::string("number beyond the safe integer range"));
    out.magnitude = v;
    return out;
  }
  // Unsigned values were handled above, which matters because this test is true for them as well.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    const double d = static_cast<double>(v);
    if (d > kMaxSafeInteger || d < -kMaxSafeInteger)
      return std::unexpected(std::string("number beyond the safe integer range"));
    out.negative = v < 0;
    // Adding 1 before negating keeps the signed step free of overflow: for -5 it computes 4, then
    // adds 1 as unsigned to get 5.
    out.magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    return out;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A float with a whole value is accepted, so 1e3 reads as 1000 while 1.5 is refused.
    if (!std::isfinite(d) || std::floor(d) != d) return std::unexpected(std::string("number is not an integer"));
    if (std::fabs(d) > kMaxSafeInteger) return std::unexpected(std::string("number beyond the safe integer range"));
    out.negative = d < 0;
    out.magnitude = static_cast<std::uint64_t>(std::fabs(d));
    return out;
  }
  if (!value.is_string()) return std::unexpected(std::string("expected an integer"));
  std::string_view s = value.get_ref<const std::string&>();
  // The sign is removed before the base is chosen, so "-0x10" reads as -16.
  if (s.starts_with('-')) {
    out.negative = true;
    s.remove_prefix(1);
  }
  std::optional<U256> v;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    // A bare "0x" leaves v empty and is refused below, not read as zero.
    if (s.size() > 2) v = U256::from_hex_digits(s.substr(2));
  } else {
    v = U256::from_decimal(s);
  }
  if (!v) return std::unexpected(fmt::format("invalid integer text \"{}\"", value.get_ref<const std::string&>()));
  out.magnitude = *v;
  // "-0" becomes plain zero, so a zero read from text does not carry a minus sign.
  if (out.magnitude.is_zero()) out.negative = false;
  return out;
}

}  // namespace eth::eip712
