// The gateway's answer to a staff upload, read apart from the transport.
#include <fmt/core.h>

#include "base/json_bound.hpp"
#include "base/text.hpp"
#include "library/staff_upload.hpp"

namespace gateway {

namespace {

// The fields as received, untrimmed and not yet weighed against the status. An empty optional
// means the field was absent or null.
struct Body {
  std::optional<std::string> cid, cover_cid;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> key;
  std::optional<std::map<std::string, std::string>> digests;
  std::optional<std::string> album_dir, chunk_manifest_cid, error;
};

// One field: null or absent is none; any other type makes the whole answer unreadable.
bool take_text(const shell::Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

std::optional<Body> read_body(std::string_view text) {
  // nlohmann keeps the last of two equal keys; the answer is refused instead.
  auto parsed = base::json::parse_bounded<shell::Json>(text, {.refuse_duplicate_keys = true});
  if (!parsed) return std::nullopt;

  // The order matters twice: these are the keys looked up in an object, and their indexes are the
  // positions read from an array.
  static const char* names[] = {"cid",     "cover_cid", "file_size",          "key",
                                "digests", "album_dir", "chunk_manifest_cid", "error"};
  // Fresh values are null, so a key missing from the object ends up the same as an explicit null.
  std::vector<shell::Json> values(8);
  const shell::Json& j = *parsed;
  if (j.is_object()) {
    for (std::size_t i = 0; i < 8; ++i)
      if (auto it = j.find(names[i]); it != j.end()) values[i] = *it;
  } else if (j.is_array() && j.size() == 8) {
    // The array form has no names, so it is accepted only with exactly eight entries.
    for (std::size_t i = 0; i < 8; ++i) values[i] = j[i];
  } else {
    return std::nullopt;
  }
  Body b;
  if (!take_text(values[0], b.cid) || !take_text(values[1], b.cover_cid) || !take_text(values[3], b.key) ||
      !take_text(values[5], b.album_dir) || !take_text(values[6], b.chunk_manifest_cid) ||
      !take_text(values[7], b.error))
    return std::nullopt;
  if (!values[2].is_null()) {
    // A negative number, a fraction or a number in quotes makes the whole answer unreadable, not
    // just this field.
    if (!values[2].is_number_unsigned()) return std::nullopt;
    b.file_size = values[2].get<std::uint64_t>();
  }
  if (!values[4].is_null()) {
    if (!values[4].is_object()) return std::nullopt;
    std::map<std::string, std::string> d;
    for (const auto& [k, v] : values[4].items()) {
      // One digest that is not a string refuses the answer as a whole, so a partial map is never
      // passed on.
      if (!v.is_string()) return std::nullopt;
      d[k] = v.get<std::string>();
    }
    b.digests = std::move(d);
  }
  return b;
}

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = base::text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

void to_json(shell::Json& j, const StaffNocopyUploadResult& r) {
  // Missing values are written as null, so the object has the same seven keys for every result.
  const auto opt = [](const std::optional<std::string>& v) { return v ? shell::Json(*v) : shell::Json(nullptr); };
  j = shell::Json::object();
  j["cid"] = r.cid;
  j["coverCid"] = opt(r.cover_cid);
  j["fileSize"] = r.file_size;
  j["key"] = opt(r.key);
  if (r.digests) {
    shell::Json d = shell::Json::object();
    for (const auto& [k, v] : *r.digests) d[k] = v;
    j["digests"] = std::move(d);
  } else {
    j["digests"] = nullptr;
  }
  j["albumDir"] = opt(r.album_dir);
  j["chunkManifestCid"] = opt(r.chunk_manifest_cid);
}

std::expected<StaffNocopyUploadResult, std::string> parse_staff_nocopy_response(long status, std::string_view body,
                                                                                std::uint64_t listed_total) {
  // An unreadable body becomes one without fields: a failing status then yields the generic
  // message with its number, and a 2xx status the one about the missing CID.
  const Body b = read_body(body).value_or(Body{});
  if (status < 200 || status > 299) {
    if (b.error) return std::unexpected(*b.error);
    return std::unexpected(fmt::format("Catalog nocopy upload failed ({})", status));
  }
  // Success needs a CID as well as a 2xx status, and a blank one counts as missing. An error text
  // is reported only when the CID is missing; beside a CID it is ignored.
  const std::string cid(base::text::trim(b.cid.value_or("")));
  if (cid.empty()) {
    if (b.error) return std::unexpected(*b.error);
    return std::unexpected(std::string("Catalog nocopy upload returned no CID."));
  }
  StaffNocopyUploadResult r;
  r.cid = cid;
  r.cover_cid = trimmed_or_null(b.cover_cid);
  // Only an absent size falls back to the listed total; a reported 0 is kept.
  r.file_size = b.file_size.value_or(listed_total);
  r.key = trimmed_or_null(b.key);
  // Only the letters A to Z are lowered; whether the key is valid hex is not tested here.
  if (r.key)
    for (auto& c : *r.key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // An empty digests object is treated as none and so reaches the JSON as null.
  if (b.digests && !b.digests->empty()) r.digests = b.digests;
  r.album_dir = trimmed_or_null(b.album_dir);
  r.chunk_manifest_cid = trimmed_or_null(b.chunk_manifest_cid);
  return r;
}

}  // namespace gateway
