// Gateway posts; see gateway.hpp.
#include "library/gateway.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>

#include "base/text.hpp"

namespace gateway {

namespace {

// Checks a page's POST against the configured base, sends it and hands back the answer with its
// status untouched. The URL rule and header checks run before the request is built, so a refused
// call sends nothing. The result then becomes JSON either as a tree or as directly written text,
// and the two forms must stay identical.
constexpr auto kPostTimeout = std::chrono::seconds(3600);

std::optional<std::uint16_t> effective_port(const base::url::Url& u) {
  if (u.port) return u.port;
  if (u.scheme == "http") return 80;
  if (u.scheme == "https") return 443;
  return std::nullopt;
}

std::string_view trim_slashes_end(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

const base::http::Client& client() {
  // base::http follows no redirect: a 3xx comes back to the page as it is.
  static const base::http::Client c;
  return c;
}

}  // namespace

void to_json(shell::Json& j, const GatewayHttpPostResult& r) {
  j = shell::Json::object();
  j["status"] = r.status;
  j["contentType"] = r.content_type ? shell::Json(*r.content_type) : shell::Json(nullptr);
  shell::Json body = shell::Json::array();
  body.get_ref<shell::Json::array_t&>().reserve(r.body.size());
  // Iterating as unsigned char keeps byte 0xff at 255 rather than -1 where char is signed.
  for (unsigned char b : r.body) body.push_back(b);
  j["body"] = std::move(body);
}

std::string json_text(const GatewayHttpPostResult& r) {
  // Going through the JSON writer quotes and escapes the header value; an absent one becomes a
  // bare null.
  const std::string content_type = r.content_type ? shell::dump_json(shell::Json(*r.content_type)) : "null";
  const std::string head = fmt::format(R"({{"status":{},"contentType":{},"body":[)", r.status, content_type);
  std::size_t size = head.size() + 2;
  // Counts each byte's digits plus a comma, one comma more than is written for a non-empty body:
  // bytes 7, 42, 205 count 2 + 3 + 4 = 9, while "7,42,205" takes 8.
  for (unsigned char b : r.body) size += (b >= 100 ? 3 : b >= 10 ? 2 : 1) + 1;
  std::string out;
  out.reserve(size);
  out += head;
  char digits[4];
  for (std::size_t i = 0; i < r.body.size(); ++i) {
    if (i) out += ',';
    const auto b = static_cast<unsigned char>(r.body[i]);
    // Leading zeros are skipped, since JSON forbids them: 205 gives 2, then 20 % 10 = 0, then 5; 7
    // gives one digit.
    std::size_t n = 0;
    if (b >= 100) digits[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) digits[n++] = static_cast<char>('0' + b / 10 % 10);
    digits[n++] = static_cast<char>('0' + b % 10);
    out.append(digits, n);
  }
  out += "]}";
  return out;
}

std::optional<std::string> content_type_of(const base::http::Headers& headers) {
  auto v = base::http::find_header(headers, "Content-Type");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return v;
}

std::string GatewayError::text() const {
  if (auto* m = std::get_if<Message>(&v_)) return m->text;
  return std::get<base::http::Error>(v_).text;
}

GatewayError err(std::string text) { return GatewayError(GatewayError::Message{std::move(text)}); }

std::string auth_base() {
  const char* v = std::getenv(kAuthBaseVar);
  // Unset, non-UTF-8 and blank values fall back to the default. Trimming serves only this test;
  // the value is returned as set.
  if (v && base::text::is_utf8(v) && !base::text::trim(v).empty()) return v;
  return std::string(kDefaultAuthBase);
}

std::expected<base::url::Url, std::string> assert_allowed_gateway_url(std::string_view text) {
  // Trailing slashes are cut here and one is put back before parsing, so the base reads the same
  // with or without them.
  const std::string base_text = std::string(trim_slashes_end(auth_base()));
  auto url = base::url::parse(text);
  if (!url) return std::unexpected(fmt::format("invalid gateway URL: {}", url.error()));
  auto base = base::url::parse(base_text + "/");
  if (!base) return std::unexpected(fmt::format("GATEWAY_AUTH_BASE invalid: {}", base.error()));
  if (url->scheme != base->scheme || url->host != base->host || effective_port(*url) != effective_port(*base))
    return std::unexpected(std::string("gateway URL is not the configured gateway-auth host"));
  const std::string_view base_path = trim_slashes_end(base->path);
  const std::string_view path = url->path;
  // The slash after the prefix is required: with base path /auth, /auth and /auth/x pass but
  // /authx does not. A root base trims to an empty path, under which every path starting with a
  // slash passes.
  const bool under = path == base_path ||
                     (path.starts_with(base_path) && path.size() > base_path.size() && path[base_path.size()] == '/');
  if (!under) return std::unexpected(std::string("gateway URL path is not under the gateway-auth base"));
  return std::move(*url);
}

bool header_allowed(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "content-type" || lower == "x-qm-staff-auth";
}

std::expected<void, base::http::Error> check_header(std::string_view name, std::string_view value) {
  using Kind = base::http::Error::Kind;
  if (name.empty()) return std::unexpected(base::http::Error{Kind::InvalidRequest, "invalid header name"});
  for (unsigned char c : name)
    if (!is_tchar(c)) return std::unexpected(base::http::Error{Kind::InvalidRequest, "invalid header name"});
  // Refuses CR and LF among other control bytes. Empty values and bytes from 0x80 up pass.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return std::unexpected(base::http::Error{Kind::InvalidRequest, "invalid header value"});
  return {};
}

Result<base::url::Url> check_gateway_post(const std::string& url, const std::optional<HeaderList>& headers) {
  auto parsed = assert_allowed_gateway_url(url);
  if (!parsed) return std::unexpected(err(parsed.error()));
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // Headers that will not be forwarded are skipped before the check, so a malformed one cannot
      // fail the call.
      if (!header_allowed(name)) continue;
      if (auto ok = check_header(name, value); !ok) return std::unexpected(GatewayError(ok.error()));
    }
  }
  return std::move(*parsed);
}

Result<GatewayHttpPostResult> gateway_http_post(const std::string& url, const std::optional<HeaderList>& headers,
                                                const std::optional<std::vector<std::uint8_t>>& body) {
  auto parsed = check_gateway_post(url, headers);
  if (!parsed) return std::unexpected(parsed.error());
  base::http::Request request;
  request.method = "POST";
  // Sends the parsed URL written out again, so the request uses the form that was checked.
  request.url = parsed->href();
  request.timeout = kPostTimeout;
  // Repeats the filter of check_gateway_post; both must use header_allowed, or an unchecked header
  // could be sent.
  if (headers)
    for (const auto& [name, value] : *headers)
      if (header_allowed(name)) request.headers.emplace_back(name, value);
  // An absent body and an empty one give the same request.
  if (body && !body->empty()) request.body.assign(body->begin(), body->end());
  auto response = client().send(request);
  if (!response) return std::unexpected(GatewayError(response.error()));
  return GatewayHttpPostResult{static_cast<std::uint16_t>(response->status), content_type_of(response->headers),
                               std::move(response->body)};
}

}  // namespace gateway
