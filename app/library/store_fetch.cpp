// Store and web fetches; see store_fetch.hpp.
#include "library/store_fetch.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include <algorithm>

#include "base/text.hpp"
#include "library/network.hpp"

namespace store_fetch {

namespace {

using Clock = std::chrono::steady_clock;
// The 20 seconds cover a whole redirect chain, since the deadline is set once before the loop. The
// connect limit below applies to each request on its own.
constexpr auto kWebTimeout = std::chrono::seconds(20);
constexpr auto kWebConnectTimeout = std::chrono::seconds(10);
constexpr auto kStoreTimeout = std::chrono::seconds(30);

// Changes A to Z only and passes other bytes through, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trailing dots go because a fully qualified name may end in one. Without this, "localhost." would
// slip past the comparison with "localhost". A URL with no host gives an empty string.
std::string host_name(const base::url::Url& u) {
  std::string_view h = u.host ? std::string_view(*u.host) : std::string_view();
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return lower_ascii(h);
}

// URL syntax puts IPv6 literals in brackets, while inet_pton takes them bare.
std::string_view unbracket(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

// Compares the first bits of an address with a network, both as big-endian 32-bit values. With net
// 0xac100000 and 12 bits the mask is 0xfff00000, so 0xac140101 is reduced to 0xac100000 and
// matches.
bool in_v4(const std::array<std::uint8_t, 4>& a, std::uint32_t net, int bits) {
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  // Shifting a 32-bit value by 32 is undefined, so a prefix of zero bits gets its mask separately.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

// Other 3xx codes, such as 304, go back to the caller as ordinary answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// These are views, so whatever text they point at must outlive the struct. props fills them from
// literals and one static string.
struct StoreProps {
  std::string_view label, user_agent, accept;
};

StoreProps props(StoreSource s) {
  // Static because the returned struct only views this text. A local string would be gone by the
  // time the caller built its headers.
  static const std::string beatport_ua = fmt::format("QuillmarshBeatportImport/1.0 (+{})", network::kWebSite);
  switch (s) {
    case StoreSource::DiscogsImage: return {"Discogs image", "QuillmarshDiscogsImport/1.0", "image/*"};
    case StoreSource::BandcampPage: return {"Bandcamp page", "QuillmarshBandcampImport/1.0", "text/html"};
    case StoreSource::BandcampImage: return {"Bandcamp image", "QuillmarshBandcampImport/1.0", "image/*"};
    case StoreSource::BeatportPage: return {"Beatport page", beatport_ua, "text/html"};
    case StoreSource::BeatportImage: return {"Beatport image", beatport_ua, "image/*"};
  }
  return {};
}

// The scheme, port, credential and host/path rules of a store URL already parsed.
std::expected<void, std::string> check_store_parsed(StoreSource source, const base::url::Url& u) {
  const auto label = props(source).label;
  if (u.scheme != "https") return std::unexpected(fmt::format("only https {} URLs are allowed", label));
  // A port that is written out passes when it is 443, just as a missing one does.
  if (u.port && *u.port != 443) return std::unexpected(fmt::format("{} URL must use https port 443", label));
  if (!u.username.empty() || !u.password.empty())
    return std::unexpected(fmt::format("{} URL must not include credentials", label));
  // The host and path come last, so a URL with several faults is reported by its scheme, port or
  // credentials first.
  return check(source, u);
}

// A refused redirect or resolution, as the client's error that it causes.
GatewayError hop_error(const std::string& url, std::string_view cause) {
  return GatewayError(base::http::Error{base::http::Error::Kind::Connect,
                                        fmt::format("error sending request for url ({}): {}", url, cause)});
}

// What the callbacks learned about one request. The fetch loops make a fresh one for each hop, so
// no body, header or flag carries over from a redirect to the next answer.
struct HopState {
  long status = 0;
  base::http::Headers headers;
  std::string body;
  bool redirected = false;
  bool too_large = false;
};

// Wires a request's callbacks to a hop's state: redirects stop after the head,
// and a cap (when given) is checked on the announced length and on every piece.
void watch(base::http::Request& req, HopState& hop, std::optional<std::uint64_t> cap) {
  // Both callbacks hold the hop by reference, so it must stay alive until the send is over. The
  // cap is copied. Returning false asks the client to stop the transfer, and the flag set just
  // before it tells the fetch loop why.
  req.on_head = [&hop, cap](long status, const base::http::Headers& headers) {
    hop.status = status;
    hop.headers = headers;
    // A redirect status without a Location header is treated as a normal answer and its body is
    // collected. The loops rely on this: when redirected is set, the copied headers do contain a
    // Location.
    if (is_redirect(status) && base::http::find_header(headers, "Location")) {
      hop.redirected = true;
      return false;
    }
    if (cap) {
      if (auto len = base::http::find_header(headers, "Content-Length")) {
        std::uint64_t n = 0;
        // Nineteen digits always fit in 64 bits, so the sum cannot wrap for a length that is
        // accepted. A longer or non-numeric value is ignored here, and the count in on_body still
        // applies.
        bool digits = !len->empty() && len->size() <= 19;
        for (char c : *len) {
          if (c < '0' || c > '9')
            digits = false;
          else
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        // A length equal to the cap is allowed. With the page cap of 4194304 bytes, an announced
        // 4194305 stops the transfer before any of the body is kept.
        if (digits && n > *cap) {
          hop.too_large = true;
          return false;
        }
      }
    }
    return true;
  };
  req.on_body = [&hop, cap](std::string_view chunk) {
    // Tested before the append, so the stored body never grows beyond the cap even when the
    // announced length was missing or too low. What was collected so far is dropped, since a
    // partial body is of no use to the caller.
    if (cap && hop.body.size() + chunk.size() > *cap) {
      hop.too_large = true;
      hop.body.clear();
      return false;
    }
    hop.body.append(chunk);
    return true;
  };
}

// Created at the first web fetch and shared by later ones. C++ makes the initialisation of a
// function-local static thread-safe.
const base::http::Client& web_client() {
  static const base::http::Client c;
  return c;
}

}  // namespace

GatewayError err(std::string text) { return gateway::err(std::move(text)); }

bool is_public_v4(const std::array<std::uint8_t, 4>& a) {
  // Each pair is a network in big-endian form and its prefix length. For 0xc0a80105 the 16-bit row
  // 0xc0a80000 matches, so the address is not public. The last two rows cover everything from
  // first byte 224 upwards, which is multicast, reserved and broadcast.
  static constexpr std::pair<std::uint32_t, int> blocked[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
      {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
      {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
  };
  return std::none_of(std::begin(blocked), std::end(blocked),
                      [&](const auto& b) { return in_v4(a, b.first, b.second); });
}

// Forms that embed an IPv4 address are unpacked and passed to is_public_v4, so a private IPv4
// address cannot pass by being written as IPv6. What matches none of the tests counts as public.
bool is_public_v6(const std::array<std::uint8_t, 16>& a) {
  const auto v4_at = [&](std::size_t i) { return std::array<std::uint8_t, 4>{a[i], a[i + 1], a[i + 2], a[i + 3]}; };
  // The range is half open: zero(0, 10) looks at bytes 0 to 9.
  const auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(to),
                       [](std::uint8_t b) { return b == 0; });
  };
  if (zero(0, 10) && a[10] == 0xff && a[11] == 0xff) return is_public_v4(v4_at(12));  // ::ffff:a.b.c.d
  if (zero(0, 15) && (a[15] == 0 || a[15] == 1)) return false;                        // :: and ::1
  if (zero(0, 12)) return is_public_v4(v4_at(12));                                    // ::a.b.c.d
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) {
    if (zero(4, 12)) return is_public_v4(v4_at(12));  // NAT64 64:ff9b::/96
    return false;                                     // 64:ff9b:1::/48, local NAT64
  }
  // The IPv4 address follows the two prefix bytes directly, so it sits in bytes 2 to 5. With 0a 00
  // 00 01 there, it is judged as a private IPv4 address and refused.
  if (a[0] == 0x20 && a[1] == 0x02) return is_public_v4(v4_at(2));  // 6to4
  // Testing only the top bit of the second byte takes in fe80 to feff, which joins both ranges in
  // one comparison.
  if (a[0] == 0xfe && (a[1] & 0x80) == 0x80) return false;          // fe80::/10 link-local, fec0::/10 site-local
  if (a[0] == 0xff) return false;                                   // multicast
  if ((a[0] & 0xfe) == 0xfc) return false;                          // unique local
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
  return true;
}

// Three outcomes matter to the callers: public, not public, and not a literal at all. inet_pton
// wants all four decimal parts of an IPv4 address, so a shortened form counts as a name here and
// is judged by what the lookup returns.
std::optional<bool> is_public_ip(std::string_view literal) {
  const std::string text(unbracket(literal));
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return is_public_v4(v4);
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return is_public_v6(v6);
  return std::nullopt;
}

// Judges what can be known from the URL alone. A literal address is decided here, while a name
// only has to differ from localhost; its addresses are judged later by PublicOnlyResolver, just
// before the request is sent.
std::expected<void, std::string> check_web_url(const base::url::Url& u) {
  if (u.scheme != "https") return std::unexpected(std::string("only https URLs are allowed"));
  if (u.port && *u.port != 443) return std::unexpected(std::string("URL must use https port 443"));
  if (!u.username.empty() || !u.password.empty())
    return std::unexpected(std::string("URL must not include credentials"));
  if (!u.host || u.host->empty()) return std::unexpected(std::string("URL has no host"));
  if (auto pub = is_public_ip(*u.host)) {
    if (!*pub) return std::unexpected(std::string("URL points at a private address"));
    return {};
  }
  const std::string name = host_name(u);
  // The dot in the suffix limits the match to real subdomains, so "mylocalhost" is not caught by
  // it.
  if (name == "localhost" || name.ends_with(".localhost"))
    return std::unexpected(std::string("URL points at a private address"));
  return {};
}

std::expected<std::vector<std::string>, std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo lists an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // On failure no list has been allocated, so this return has nothing to free.
  if (const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &res); rc != 0)
    return std::unexpected(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = p->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    // The buffer has room for the longest IPv6 text and so for IPv4 too. Repeated addresses are
    // left out, and the order given by the system is kept.
    if (::inet_ntop(p->ai_family, addr, buf, sizeof buf) && std::find(out.begin(), out.end(), buf) == out.end())
      out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

// One address that is not public refuses the whole name; the list is not filtered down to the good
// ones. So a lookup giving one public and one private address is an error.
std::expected<std::vector<std::string>, std::string> PublicOnlyResolver::resolve(const std::string& host) const {
  auto addrs = lookup_(host);
  if (!addrs) return addrs;
  // The check for an empty list is needed because all_of is true for one. Text that does not parse
  // as an address counts as not public.
  const bool all_public = !addrs->empty() && std::all_of(addrs->begin(), addrs->end(), [](const std::string& a) {
    return is_public_ip(a).value_or(false);
  });
  if (!all_public) return std::unexpected(fmt::format("{} resolves to a private address", host));
  return addrs;
}

// Resolves a Location by its first characters. Against a URL with path /a/b, "c" gives /a/c, "/c"
// gives /c, and "?c" gives /a/b?c. The result is only parsed, not judged, so callers must apply
// their own URL rule to it before sending.
std::expected<base::url::Url, std::string> redirect_target(const base::url::Url& from, std::string_view location) {
  const std::string loc(base::text::trim_ascii(location));
  if (loc.empty()) return std::unexpected(std::string("empty redirect location"));
  if (auto abs = base::url::parse(loc)) return abs;
  const std::string origin = from.scheme + "://" + from.hostname() + (from.port ? ":" + from.port_text() : "");
  std::string joined;
  // This must come before the single-slash case, which would match too and wrongly glue the new
  // host onto the old origin as a path. Backslashes count as slashes, as they do in browsers for
  // web URLs.
  if (loc.starts_with("//") || loc.starts_with("\\\\")) {
    joined = from.scheme + ":" + loc;
  } else if (loc.front() == '/' || loc.front() == '\\') {
    joined = origin + loc;
  } else if (loc.front() == '?') {
    joined = origin + from.path + loc;
  } else {
    // Keeps the path up to and including its last slash. With no slash at all, npos + 1 wraps to 0
    // and nothing is kept.
    joined = origin + from.path.substr(0, from.path.rfind('/') + 1) + loc;
  }
  auto parsed = base::url::parse(joined);
  if (!parsed) return std::unexpected(fmt::format("invalid redirect location: {}", parsed.error()));
  return parsed;
}

Result<base::url::Url> parse_web_url(std::string_view text) {
  auto url = base::url::parse(text);
  if (!url) return std::unexpected(err(fmt::format("invalid URL: {}", url.error())));
  if (auto ok = check_web_url(*url); !ok) return std::unexpected(err(ok.error()));
  // The URL is moved out because the parser's result has a different error type from the one
  // returned here.
  return std::move(*url);
}

// On every pass, current holds a URL that has passed check_web_url: the first through
// parse_web_url, later ones before they are assigned. A refused first URL is reported with err, a
// refused redirect as a connection failure through hop_error.
Result<GatewayHttpPostResult> web_http_get_with(WebKind kind, const std::string& url,
                                                const PublicOnlyResolver& resolver, const SendHop& send) {
  auto current = parse_web_url(url);
  if (!current) return std::unexpected(current.error());
  const std::uint64_t cap = kind == WebKind::Page ? kPageCap : kImageCap;
  const auto deadline = Clock::now() + kWebTimeout;
  for (int requests = 1;; ++requests) {
    const std::string href = current->href();
    base::http::Request req;
    req.url = href;
    // A proxy would look the name up itself, and the addresses pinned below would then have no
    // effect.
    req.no_proxy = true;
    req.connect_timeout = kWebConnectTimeout;
    // Each hop gets what is left of the shared deadline. Once that has passed, the difference is
    // zero or negative, so it is raised to one millisecond and the request still has a time-out.
    req.timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    req.headers = {{"User-Agent", fmt::format("QuillmarshDesktop/1.0 (+{})", network::kWebSite)},
                   {"Accept", kind == WebKind::Image ? "image/*" : "text/html,application/xhtml+xml;q=0.9,*/*;q=0.5"}};
    // The host can be dereferenced because check_web_url refuses URLs without one.
    const std::string host(unbracket(*current->host));
    // A literal needs no lookup, as check_web_url has already found it public.
    if (!is_public_ip(host)) {
      // Connect only to the addresses judged here, never to a second lookup's answer.
      auto addrs = resolver.resolve(host);
      if (!addrs) return std::unexpected(hop_error(href, addrs.error()));
      // The port can be fixed at 443 because check_web_url allows no other. The entry reads
      // name:443:first,second, and IPv6 addresses are bracketed since their colons would otherwise
      // look like separators.
      std::string entry = host + ":443:";
      for (std::size_t i = 0; i < addrs->size(); ++i) {
        if (i) entry += ',';
        entry += (*addrs)[i].find(':') != std::string::npos ? "[" + (*addrs)[i] + "]" : (*addrs)[i];
      }
      req.resolve = {entry};
    }
    HopState hop;
    watch(req, hop, cap);
    auto response = send(req);
    // The hop's flags are read before the response, because a transfer stopped by a callback may
    // come back as a failed send and the real cause would be lost. The shift turns bytes into MB:
    // 15728640 becomes 15.
    if (hop.too_large) return std::unexpected(err(fmt::format("response is larger than {} MB", cap >> 20)));
    if (hop.redirected) {
      // With a limit of 5, four redirects are followed and a redirect in the fifth answer is the
      // error.
      if (requests >= kMaxRequests) return std::unexpected(hop_error(href, "too many redirects"));
      auto target = redirect_target(*current, *base::http::find_header(hop.headers, "Location"));
      if (!target) return std::unexpected(hop_error(href, target.error()));
      if (auto ok = check_web_url(*target); !ok) return std::unexpected(hop_error(href, ok.error()));
      // The next relative Location is resolved against this URL, not the one the caller passed.
      current = std::move(*target);
      continue;
    }
    if (!response) return std::unexpected(GatewayError(response.error()));
    // The body comes from the hop, where on_body collected it. The status is passed on unjudged,
    // so a 404 that arrives as a response is a result and not an error.
    return GatewayHttpPostResult{static_cast<std::uint16_t>(hop.status), gateway::content_type_of(hop.headers),
                                 std::move(hop.body)};
  }
}

Result<GatewayHttpPostResult> web_http_get(WebKind kind, const std::string& url) {
  return web_http_get_with(kind, url, PublicOnlyResolver(),
                           [](const base::http::Request& r) { return web_client().send(r); });
}

// Tests only host and path. Scheme, port and credentials are left to check_store_parsed, so
// calling this alone does not cover the full rule.
std::expected<void, std::string> check(StoreSource source, const base::url::Url& u) {
  const std::string host = host_name(u);
  std::string_view path = u.path;
  // Dropping the trailing slashes makes the page tests ask for something after the marker:
  // "/album/" becomes "/album" and fails, while "/album/x/" becomes "/album/x" and passes.
  const auto trimmed = [&] {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  const auto one_of = [&](const auto& hosts) {
    return std::find(std::begin(hosts), std::end(hosts), host) != std::end(hosts);
  };
  switch (source) {
    case StoreSource::DiscogsImage:
      if (host != network::kDiscogsImageHost)
        return std::unexpected(fmt::format("only {} image URLs are allowed", network::kDiscogsImageHost));
      return {};
    case StoreSource::BandcampPage: {
      // The leading dot makes the suffix match whole labels, so a different domain that merely
      // ends in the same letters is refused.
      const std::string suffix = "." + std::string(network::kBandcampDomain);
      if (host != network::kBandcampDomain && !host.ends_with(suffix))
        return std::unexpected(fmt::format("only *.{} page URLs are allowed", network::kBandcampDomain));
      const auto p = trimmed();
      if (p.find("/album/") == std::string_view::npos && p.find("/track/") == std::string_view::npos)
        return std::unexpected(std::string("Bandcamp URL must be an album or track page"));
      return {};
    }
    case StoreSource::BandcampImage:
      if (!one_of(network::kBandcampImageHosts))
        return std::unexpected(fmt::format("only {} image URLs are allowed", network::kBandcampImageHostRange));
      if (!path.starts_with("/img/")) return std::unexpected(std::string("Bandcamp image URL must be under /img/"));
      return {};
    case StoreSource::BeatportPage: {
      if (host != network::kBeatportDomain && host != network::kBeatportWww)
        return std::unexpected(fmt::format("only {} page URLs are allowed", network::kBeatportDomain));
      const auto p = trimmed();
      if (p.find("/release/") == std::string_view::npos && p.find("/track/") == std::string_view::npos)
        return std::unexpected(std::string("Beatport URL must be a release or track page"));
      return {};
    }
    case StoreSource::BeatportImage:
      if (!one_of(network::kBeatportImageHosts))
        return std::unexpected(fmt::format("only {} image URLs are allowed", network::kBeatportImageHosts[0]));
      // The path is lower-cased first, so the word counts in any case and anywhere in the path.
      if (lower_ascii(path).find("image") == std::string::npos)
        return std::unexpected(std::string("Beatport image URL must include an image path"));
      return {};
  }
  return {};
}

std::expected<base::url::Url, std::string> assert_store_url(StoreSource source, std::string_view text) {
  auto u = base::url::parse(text);
  if (!u) return std::unexpected(fmt::format("invalid {} URL: {}", props(source).label, u.error()));
  if (auto ok = check_store_parsed(source, *u); !ok) return std::unexpected(ok.error());
  return u;
}

// Runs the same redirect loop as web_http_get_with, but holds each URL to the store's host and
// path rule instead of looking names up and pinning addresses. The 30 seconds again cover the
// whole chain.
Result<GatewayHttpPostResult> store_http_get_with(StoreSource source, const std::string& url, const SendHop& send) {
  auto current = assert_store_url(source, url);
  if (!current) return std::unexpected(err(current.error()));
  // The source stays the same across redirects, so these headers suit every hop.
  const StoreProps p = props(source);
  const auto deadline = Clock::now() + kStoreTimeout;
  for (int requests = 1;; ++requests) {
    const std::string href = current->href();
    base::http::Request req;
    req.url = href;
    req.timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    req.headers = {{"User-Agent", std::string(p.user_agent)}, {"Accept", std::string(p.accept)}};
    HopState hop;
    // With no cap, the callbacks only collect the body and stop at redirects.
    watch(req, hop, std::nullopt);
    auto response = send(req);
    if (hop.redirected) {
      // Every hop is held to the store's own hosts and paths, so an answer of
      // the store cannot send the request to this machine or its network.
      if (requests >= kMaxRequests) return std::unexpected(hop_error(href, "too many redirects"));
      auto target = redirect_target(*current, *base::http::find_header(hop.headers, "Location"));
      if (!target) return std::unexpected(hop_error(href, target.error()));
      if (auto ok = check_store_parsed(source, *target); !ok) return std::unexpected(hop_error(href, ok.error()));
      current = std::move(*target);
      continue;
    }
    if (!response) return std::unexpected(GatewayError(response.error()));
    return GatewayHttpPostResult{static_cast<std::uint16_t>(hop.status), gateway::content_type_of(hop.headers),
                                 std::move(hop.body)};
  }
}

Result<GatewayHttpPostResult> store_http_get(StoreSource source, const std::string& url) {
  // Static storage lets the lambda use the client without capturing it, and keeps one client for
  // all store fetches.
  static const base::http::Client client;
  return store_http_get_with(source, url, [](const base::http::Request& r) { return client.send(r); });
}

}  // namespace store_fetch
