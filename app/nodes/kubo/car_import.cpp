/*
 * Fetches a release as a CAR over HTTP into a temporary file, streams that file into the local
 * Kubo node, then names and verifies the resulting pin. kubo_import_gateway_car drives this: it
 * calls recursive_pin_present first and, when the pin exists, goes straight to naming and
 * verifying. Otherwise gateway_car_url checks and rewrites the URL, TempCar supplies the path, and
 * the byte count taken during the download fixes the length of the upload. The first step to fail
 * ends the import with its error.
 */
#include "nodes/kubo/car_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/fs_download_save.hpp"
#include "shell/json.hpp"

namespace kubo::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<std::uint64_t> TEMP_CAR_SEQUENCE{0};

// How much of a refused answer's body is kept for its message.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded parsing and serializing, as browsers do.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2F" the digits give 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits
      // after it is kept as it stands.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0xE9 then gives the digits 14 and 9, hence "%E9", while a negative
  // char would index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::http::Request post(std::string url, std::chrono::milliseconds timeout) {
  base::http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.timeout = timeout;
  return req;
}

std::string boundary() {
  std::random_device rd;
  return fmt::format("quillmarsh-car-{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

sidecar::SidecarError io_error(std::error_code ec) { return sidecar::SidecarError::io(ec); }

}  // namespace

void to_json(shell::Json& j, const KuboCarImportResult& r) {
  j = shell::Json::object();
  j["cid"] = r.cid;
  j["bytes"] = r.bytes;
  j["alreadyPinned"] = r.already_pinned;
}

// Only works out a path; the download creates the file later. Process id, clock and sequence
// number together keep simultaneous imports apart, even two within one clock reading.
TempCar::TempCar() {
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  path_ = dir / fmt::format("quillmarsh-pin-{}-{}-{}.car", ::getpid(), nanos, TEMP_CAR_SEQUENCE.fetch_add(1));
}

TempCar::~TempCar() { ::unlink(path_.c_str()); }

// Rebuilds the query instead of appending to it, so a format already given cannot compete with the
// added one. With "format=raw&x=a+b" the first pair is dropped, the second is decoded and written
// back as "x=a+b&", and the result is "x=a+b&format=car&dag-scope=all".
std::expected<base::url::Url, std::string> gateway_car_url(std::string_view gateway_url, std::string_view cid) {
  auto url = fs_download::assert_download_url(gateway_url);
  if (!url) return std::unexpected(url.error());
  std::vector<std::string_view> segments;
  std::string_view path = url->path;
  while (!path.empty()) {
    const auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    if (!seg.empty()) segments.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.size() != 2 || segments[0] != "ipfs" || segments[1] != cid)
    return std::unexpected(std::string("gateway CAR URL must be the requested /ipfs/<cid> root"));
  std::string query;
  const std::string original = url->query.value_or("");
  std::string_view rest = original;
  while (true) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Names are compared after decoding, so an escaped spelling such as "f%6Frmat" is dropped
      // too.
      const std::string key = form_decode(pair.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (key != "format" && key != "dag-scope") query += form_encode(key) + "=" + form_encode(value) + "&";
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  query += "format=car&dag-scope=all";
  url->query = query;
  return url;
}

// True when the answer's Keys object has the CID, false when it does not or the node says "not
// pinned", and an error when the question could not be settled. Callers must keep false and error
// apart, since in an import false starts a download.
sidecar::Result<bool> recursive_pin_present(std::string_view cid, std::string_view base) {
  auto res = sidecar::http_client().send(post(
      api_url("/api/v0/pin/ls", {{"arg", std::string(cid)}, {"type", "recursive"}, {"names", "true"}}, base), 30s));
  if (!res) return std::unexpected(sidecar::SidecarError::http(res.error()));
  if (res->status >= 200 && res->status <= 299) {
    auto parsed = shell::parse_json<Json>(res->body);
    if (!parsed) return std::unexpected(sidecar::err(fmt::format("local Kubo pin lookup: {}", parsed.error().message)));
    const Json& value = *parsed;
    if (!value.is_object()) return false;
    auto keys = value.find("Keys");
    return keys != value.end() && keys->is_object() && keys->contains(std::string(cid));
  }
  std::string lower = res->body;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A missing pin comes back as status 500, so the text tells it from other failures; any other
  // refusal is passed on as an error.
  if (res->status == 500 && lower.find("not pinned") != std::string::npos) return false;
  return std::unexpected(sidecar::err(response_error(*res, "local Kubo pin lookup")));
}

// Success rests on the CID being listed in the answer's Pins, not on the request having gone
// through. It also serves for a pin that already exists, to put pin_name on it.
sidecar::Result<void> name_recursive_pin(std::string_view cid, std::string_view pin_name, std::string_view base) {
  auto r =
      api_json_query("/api/v0/pin/add",
                     {{"arg", std::string(cid)}, {"recursive", "true"}, {"name", std::string(pin_name)}}, 3600s, base);
  if (!r) return std::unexpected(r.error());
  if (r->is_object())
    if (auto pins = r->find("Pins"); pins != r->end() && pins->is_array())
      for (const auto& p : *pins)
        if (p.is_string() && p.get_ref<const std::string&>() == cid) return {};
  return std::unexpected(sidecar::err("local Kubo did not accept the imported release pin"));
}

// Looks the pin up before verifying, so that a pin the node never recorded gets its own message. A
// 2xx status is not enough: the output must also pass verify_output_has_ok_root.
sidecar::Result<void> verify_recursive_pin(std::string_view cid, std::string_view base) {
  auto present = recursive_pin_present(cid, base);
  if (!present) return std::unexpected(present.error());
  if (!*present)
    return std::unexpected(sidecar::err("local Kubo did not record the imported release as a recursive pin"));
  auto res = sidecar::http_client().send(
      post(api_url("/api/v0/pin/verify", {{"arg", std::string(cid)}, {"verbose", "true"}}, base), 3600s));
  if (!res) return std::unexpected(sidecar::SidecarError::http(res.error()));
  if (res->status < 200 || res->status > 299)
    return std::unexpected(sidecar::err(response_error(*res, "local Kubo pin verification")));
  if (!verify_output_has_ok_root(res->body, cid))
    return std::unexpected(sidecar::err("local Kubo could not verify every block in the imported release pin"));
  return {};
}

sidecar::Result<void> check_car_import(std::string_view cid, std::string_view pin_name) {
  if (base::text::trim(cid).empty() || base::text::trim(pin_name).empty())
    return std::unexpected(sidecar::err("release CID and pin name are required"));
  return {};
}

sidecar::Result<KuboCarImportResult> kubo_import_gateway_car(std::string_view gateway_url, std::string_view cid_in,
                                                             std::string_view pin_name_in, std::string_view base) {
  if (auto ok = check_car_import(cid_in, pin_name_in); !ok) return std::unexpected(ok.error());
  const std::string cid(base::text::trim(cid_in));
  const std::string pin_name(base::text::trim(pin_name_in));

  auto present = recursive_pin_present(cid, base);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    if (auto n = name_recursive_pin(cid, pin_name, base); !n) return std::unexpected(n.error());
    if (auto v = verify_recursive_pin(cid, base); !v) return std::unexpected(v.error());
    return KuboCarImportResult{cid, 0, true};
  }

  auto car_url = gateway_car_url(gateway_url, cid);
  if (!car_url) return std::unexpected(sidecar::err(car_url.error()));
  // Declared before the descriptors, so it is destroyed after them, and on each later return the
  // file is removed.
  TempCar temp;

  // Download: the body goes to the file as it arrives (never whole in memory).
  base::file::Fd file;
  std::uint64_t bytes = 0;
  std::optional<std::error_code> write_error;
  bool accepted = false;
  std::string refused_body;
  base::http::Request get;
  get.method = "GET";
  get.url = car_url->href();
  get.timeout = 3600s;
  // Must run before on_body, since it settles where the body goes: into the file for a 2xx status,
  // into refused_body otherwise. A refusal therefore creates no file.
  get.on_head = [&](long status, const base::http::Headers&) {
    accepted = status >= 200 && status <= 299;
    if (!accepted) return true;
    // O_EXCL makes the open fail if anything, even a symbolic link, already has the name; mode
    // 0600 keeps other users out.
    file.reset(::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
      write_error = base::file::last_error();
      return false;
    }
    return true;
  };
  get.on_body = [&](std::string_view chunk) {
    if (!accepted) {
      // The inner min keeps the unsigned subtraction from wrapping. With 60000 bytes held, 65536 -
      // 60000 = 5536 more are taken; at the limit the count is 0 and the rest is dropped while the
      // transfer goes on.
      refused_body.append(chunk.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, refused_body.size())));
      return true;
    }
    if (auto w = base::file::write_all(file.get(), chunk); !w) {
      write_error = w.error();
      return false;
    }
    bytes = chunk.size() > UINT64_MAX - bytes ? UINT64_MAX : bytes + chunk.size();
    return true;
  };
  auto res = sidecar::http_client().send(get);
  // Tested before the client's own result, so that a file error is reported as itself and not as a
  // stopped transfer.
  if (write_error) return std::unexpected(io_error(*write_error));
  if (!res) return std::unexpected(sidecar::SidecarError::http(res.error()));
  if (!accepted) {
    base::http::Response refused = *res;
    refused.body = std::move(refused_body);
    return std::unexpected(sidecar::err(response_error(refused, "gateway CAR download")));
  }
  // A delayed write failure may show only at close, so its result is checked before the file is
  // read back.
  if (::close(file.release()) != 0) return std::unexpected(io_error(base::file::last_error()));
  if (bytes == 0) return std::unexpected(sidecar::err("gateway returned an empty CAR"));

  // Import: one multipart part streamed from the file in reads of 4096 bytes.
  base::file::Fd in(::open(temp.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(io_error(base::file::last_error()));
  const std::string mark = boundary();
  const std::string head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"release.car\"\r\n"
      "Content-Type: application/vnd.ipld.car\r\n\r\n",
      mark);
  const std::string tail = fmt::format("\r\n--{}--\r\n", mark);
  std::size_t head_off = 0, tail_off = 0;
  std::uint64_t file_left = bytes;
  std::optional<std::error_code> read_error;
  base::http::Request imp = post(api_url("/api/v0/dag/import", {{"pin-roots", "true"}}, base), 3600s);
  imp.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + mark);
  imp.body_length = head.size() + bytes + tail.size();
  // Each call fills buf from just one of head, file and tail, and the total must equal
  // body_length. With a large buf and full reads, a 10000-byte file goes out as 4096, 4096 and
  // 1808 bytes. A short read does no harm, because file_left falls by what was really read. After
  // the tail, n is 0.
  imp.body_reader = [&](char* buf, std::size_t len) -> std::size_t {
    if (head_off < head.size()) {
      const std::size_t n = std::min(len, head.size() - head_off);
      std::memcpy(buf, head.data() + head_off, n);
      head_off += n;
      return n;
    }
    if (file_left > 0) {
      const std::size_t want = std::min<std::uint64_t>({len, 4096, file_left});
      ssize_t n;
      do n = ::read(in.get(), buf, want);
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // A file that shrank under us: the declared length can no longer be met.
        read_error = n < 0 ? base::file::last_error() : std::make_error_code(std::errc::io_error);
        return 0;
      }
      file_left -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(len, tail.size() - tail_off);
    std::memcpy(buf, tail.data() + tail_off, n);
    tail_off += n;
    return n;
  };
  auto imported = sidecar::http_client().send(imp);
  // Comes first because after a body cut short the client's result is only a consequence of the
  // failed read.
  if (read_error) return std::unexpected(io_error(*read_error));
  if (!imported) return std::unexpected(sidecar::SidecarError::http(imported.error()));
  if (imported->status < 200 || imported->status > 299)
    return std::unexpected(sidecar::err(response_error(*imported, "local Kubo CAR import")));
  // A success status alone does not show that the CAR held the requested release, so its root is
  // looked for before the pin is named.
  if (!import_output_has_root(imported->body, cid))
    return std::unexpected(sidecar::err("gateway response was not a complete CAR rooted at the requested release CID"));

  if (auto n = name_recursive_pin(cid, pin_name, base); !n) return std::unexpected(n.error());
  if (auto v = verify_recursive_pin(cid, base); !v) return std::unexpected(v.error());
  return KuboCarImportResult{cid, bytes, false};
}

}  // namespace kubo::api
