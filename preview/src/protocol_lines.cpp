/*
 * Converts requests and answers to and from single JSON lines, and checks the hash and peer id
 * strings that go with them. Parsing runs as a state machine: the JSON library calls StrictReader
 * for each token, depth_ and two flags tell where that token stands, and the value goes straight
 * into a Request or Answer. The first rule broken stops the parse and leaves its text in error.
 * Unknown fields are skipped with everything inside them, while known ones must have the right
 * type and, where required, be present. The to_line() methods write the same field names the
 * reader accepts.
 */
#include "preview/protocol_types.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "base/text.hpp"

namespace preview {

std::string_view refusal_text(Refusal r) {
  switch (r) {
    case Refusal::Unavailable: return "unavailable";
    case Refusal::Busy: return "busy";
    case Refusal::BadRequest: return "bad-request";
  }
  return "bad-request";
}

namespace {

// JSON string with standard escaping; other characters stay UTF-8. Invalid
// UTF-8 is replaced rather than thrown on, so writing never fails.
void append_json_string(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_uint(std::string& out, std::uint64_t n) { out += fmt::format("{}", n); }

// ---- strict reader -------------------------------------------------------
//
// nlohmann's DOM keeps the last of two duplicate keys and turns out-of-range
// numbers into floats without a word; the SAX events let the reader refuse
// both, and check each key's type where it appears.

using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

enum class Shape { Request, Answer };

// Fills request or answer, depending on the shape; the other stays at its defaults. One instance
// serves one parse, since depth and seen keys are not reset.
class StrictReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit StrictReader(Shape shape) : shape_(shape) {}

  std::string error;
  Request request;
  Answer answer;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(std::int64_t{v}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::uint64_t{v}); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(double{v}); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Inside a skipped value, repeated keys are not looked at. An unknown key itself still counts
    // as a duplicate when it appears twice in an object that is read.
    if (skip_ > 0) return true;
    auto& seen = depth_ == 1 ? top_seen_ : entry_seen_;
    if (!seen.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    if (depth_ == 1)
      key_ = std::move(k);
    else
      entry_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann quotes the bytes it last read: the peer's, which may be anything.
    if (error.empty()) error = base::text::lossy_utf8(ex.what());
    return false;
  }

 private:
  enum class Place { Top, TopField, FilesElement, EntryField, Ignored };

  // depth_ counts the open containers that are being read. In {"files":[{"name":"a"}]} it is 1 at
  // the key files, 2 inside the array and 3 at the key name.
  Place place() const {
    if (depth_ == 0) return Place::Top;
    if (depth_ == 1) return Place::TopField;
    if (depth_ == 2 && in_files_) return Place::FilesElement;
    if (depth_ == 3 && in_entry_) return Place::EntryField;
    return Place::Ignored;
  }

  // Returning false stops the parser. The first text is kept, so a later, more general error
  // cannot replace it.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  bool type_error(std::string_view key, std::string_view expected) {
    return fail(fmt::format("invalid type for `{}`, expected {}", key, expected));
  }

  // Unsigned integers of a given width: negative (any "-"), fractional and
  // too-wide numbers are refused.
  template <typename T>
  bool take_uint(const Scalar& s, std::string_view key, T& out) {
    if (const auto* u = std::get_if<std::uint64_t>(&s)) {
      // For a u32 field 4294967295 passes and 4294967296 is refused, where the cast alone would
      // give 0.
      if (*u > std::numeric_limits<T>::max()) return fail(fmt::format("number out of range for `{}`", key));
      out = static_cast<T>(*u);
      return true;
    }
    return type_error(key, sizeof(T) == 4 ? "u32" : "u64");
  }

  template <typename T>
  bool take_opt_uint(const Scalar& s, std::string_view key, std::optional<T>& out) {
    // null means the same as leaving the field out; both end as an empty optional.
    if (std::holds_alternative<std::nullptr_t>(s)) {
      out.reset();
      return true;
    }
    T v{};
    if (!take_uint(s, key, v)) return false;
    out = v;
    return true;
  }

  bool take_string(Scalar& s, std::string_view key, std::string& out) {
    if (auto* str = std::get_if<std::string>(&s)) {
      out = std::move(*str);
      return true;
    }
    return type_error(key, "a string");
  }

  bool scalar(Scalar s) {
    if (skip_ > 0) return true;
    switch (place()) {
      case Place::Top: return fail("expected a JSON object");
      case Place::TopField: return top_field(s);
      case Place::FilesElement: return fail("invalid type for a file entry, expected an object");
      case Place::EntryField: return entry_field(s);
      case Place::Ignored: return true;
    }
    return true;
  }

  bool top_field(Scalar& s) {
    if (shape_ == Shape::Request) {
      if (key_ == "v") return take_uint(s, key_, request.v);
      if (key_ == "hash") return take_string(s, key_, request.hash);
      if (key_ == "file") return take_uint(s, key_, request.file);
      if (key_ == "start_ms") return take_uint(s, key_, request.start_ms);
      return true;
    }
    if (key_ == "v") return take_uint(s, key_, answer.v);
    if (key_ == "file") return take_opt_uint(s, key_, answer.file);
    if (key_ == "start_ms") return take_opt_uint(s, key_, answer.start_ms);
    // The array itself arrives through open(), so a scalar here, null included, is refused.
    if (key_ == "files") return type_error(key_, "an array");
    if (key_ == "refusal") {
      if (std::holds_alternative<std::nullptr_t>(s)) {
        answer.refusal.reset();
        return true;
      }
      const auto* str = std::get_if<std::string>(&s);
      if (str == nullptr) return type_error(key_, "a string");
      for (Refusal r : {Refusal::Unavailable, Refusal::Busy, Refusal::BadRequest}) {
        if (*str == refusal_text(r)) {
          answer.refusal = r;
          return true;
        }
      }
      // The peer's text is quoted as JSON, so control characters reach the message escaped and
      // invalid UTF-8 replaced.
      return fail(fmt::format("unknown refusal {}",
                              nlohmann::json(*str).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    return true;
  }

  bool entry_field(Scalar& s) {
    // open() added this entry, so back() exists whenever the place is EntryField.
    auto& entry = answer.files.back();
    if (entry_key_ == "name") return take_string(s, "name", entry.name);
    if (entry_key_ == "duration_ms") return take_uint(s, "duration_ms", entry.duration_ms);
    return true;
  }

  // Each opening bracket either goes one level down in the fields that are read, or starts or
  // deepens a skip. A skip does not change depth_, so place() is right again when it ends.
  bool open(bool object) {
    // For {"x":{"a":[1]}} skip_ runs 1, 2, 1, 0, and the brace after that closes the top object.
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (place()) {
      case Place::Top:
        if (!object) return fail("expected a JSON object");
        break;
      case Place::TopField:
        if (shape_ == Shape::Answer && key_ == "files") {
          if (object) return type_error(key_, "an array");
          in_files_ = true;
          break;
        }
        if (is_known_top_key()) return type_error(key_, "a scalar value");
        skip_ = 1;  // value of a key we do not read
        return true;
      case Place::FilesElement:
        if (!object) return fail("invalid type for a file entry, expected an object");
        answer.files.emplace_back();
        // Each entry starts with no keys seen; otherwise name in the second file would count as a
        // duplicate.
        entry_seen_.clear();
        in_entry_ = true;
        break;
      case Place::EntryField:
        if (entry_key_ == "name" || entry_key_ == "duration_ms") return type_error(entry_key_, "a scalar value");
        skip_ = 1;
        return true;
      case Place::Ignored: skip_ = 1; return true;
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // depth_ becomes the level outside the closed container: 2 after an entry, 1 after the files
    // array, 0 after the whole object.
    --depth_;
    if (depth_ == 2 && in_entry_) {
      in_entry_ = false;
      if (!entry_seen_.contains("name")) return fail("missing field `name`");
      if (!entry_seen_.contains("duration_ms")) return fail("missing field `duration_ms`");
    } else if (depth_ == 1 && in_files_) {
      in_files_ = false;
    } else if (depth_ == 0) {
      return finish();
    }
    return true;
  }

  bool is_known_top_key() const {
    if (shape_ == Shape::Request) return key_ == "v" || key_ == "hash" || key_ == "file" || key_ == "start_ms";
    // files is left out for answers because open() has dealt with it before asking; in a request
    // it is an unknown key and is skipped.
    return key_ == "v" || key_ == "refusal" || key_ == "file" || key_ == "start_ms";
  }

  // Runs when the outermost object closes. Presence is judged by the keys seen, not by values, so
  // an explicit 0 counts as given. An answer needs only v here; whether file and start_ms fit
  // together is left to check_answer.
  bool finish() {
    const char* required_request[] = {"v", "hash", "file", "start_ms"};
    if (shape_ == Shape::Request) {
      for (const char* k : required_request)
        if (!top_seen_.contains(k)) return fail(fmt::format("missing field `{}`", k));
    } else if (!top_seen_.contains("v")) {
      return fail("missing field `v`");
    }
    return true;
  }

  Shape shape_;
  int depth_ = 0;
  int skip_ = 0;
  bool in_files_ = false;
  bool in_entry_ = false;
  std::string key_;
  std::string entry_key_;
  std::set<std::string, std::less<>> top_seen_;
  std::set<std::string, std::less<>> entry_seen_;
};

// Runs the strict reader over one JSON value; white space around it is
// allowed, anything else after it is not.
bool read_strict(std::string_view line, StrictReader& reader) {
  // The library skips a byte-order mark; it is not JSON white space.
  if (line.starts_with("\xEF\xBB\xBF")) {
    reader.error = "unexpected byte-order mark";
    return false;
  }
  // The last two arguments ask for nothing but white space after the value and for comments to be
  // refused.
  const bool ok =
      nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json, true, false);
  if (!ok && reader.error.empty()) reader.error = "invalid JSON";
  return ok && reader.error.empty();
}

}  // namespace

std::string Request::to_line() const {
  std::string out = "{\"v\":";
  append_uint(out, v);
  out += ",\"hash\":";
  append_json_string(out, hash);
  out += ",\"file\":";
  append_uint(out, file);
  out += ",\"start_ms\":";
  append_uint(out, start_ms);
  out += "}\n";
  return out;
}

// Absent optional parts are left out, not written as null, and so is an empty file list. A lone
// refusal with v 1 gives {"v":1,"refusal":"busy"} and a newline.
std::string Answer::to_line() const {
  std::string out = "{\"v\":";
  append_uint(out, v);
  if (refusal) {
    out += ",\"refusal\":\"";
    out += refusal_text(*refusal);
    out += '"';
  }
  if (!files.empty()) {
    out += ",\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"name\":";
      append_json_string(out, files[i].name);
      out += ",\"duration_ms\":";
      append_uint(out, files[i].duration_ms);
      out += '}';
    }
    out += ']';
  }
  if (file) {
    out += ",\"file\":";
    append_uint(out, *file);
  }
  if (start_ms) {
    out += ",\"start_ms\":";
    append_uint(out, *start_ms);
  }
  out += "}\n";
  return out;
}

namespace protocol {

// Gives the hash in one spelling, so equal hashes compare equal as strings. 66 is 0x plus 64 hex
// digits. Lowering comes before the prefix test, so 0X is taken too; a hash of zeros alone is
// refused.
std::optional<std::string> normalize_hash(std::string_view text) {
  const std::string_view t = base::text::trim(text);
  if (t.size() != 66) return std::nullopt;
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out[0] != '0' || out[1] != 'x') return std::nullopt;
  bool all_zero = true;
  for (std::size_t i = 2; i < out.size(); ++i) {
    const char c = out[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (c != '0') all_zero = false;
  }
  if (all_zero) return std::nullopt;
  return out;
}

// A line that fails a check gives an empty result without a reason. The returned hash is the
// normalized spelling, not the one sent.
std::optional<Request> parse_request(std::string_view line) {
  StrictReader reader(Shape::Request);
  if (!read_strict(line, reader)) return std::nullopt;
  Request r = std::move(reader.request);
  if (r.v != 1) return std::nullopt;
  auto hash = normalize_hash(r.hash);
  if (!hash) return std::nullopt;
  r.hash = std::move(*hash);
  return r;
}

bool read_answer_json(std::string_view line, Answer& out, std::string& error) {
  StrictReader reader(Shape::Answer);
  // out is written only on success; on failure just error changes.
  if (!read_strict(line, reader)) {
    error = std::move(reader.error);
    return false;
  }
  out = std::move(reader.answer);
  return true;
}

// The limit of 100 counts bytes after trimming; since only ASCII letters and digits pass, that
// equals characters.
std::optional<std::string> valid_peer_id(std::string_view line) {
  if (!base::text::is_utf8(line)) return std::nullopt;
  const std::string_view t = base::text::trim(line);
  if (t.empty() || t.size() > 100) return std::nullopt;
  for (char c : t) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  return std::string(t);
}

}  // namespace protocol

}  // namespace preview
