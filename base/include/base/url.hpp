#pragma once
// Web-standard (WHATWG) parsing of absolute URLs, so that what we check and
// what we request is the same URL a browser would see: dot segments resolved,
// default ports dropped, numeric IPv4 forms and IPv6 literals canonical, hosts
// lower-cased, path, query and userinfo percent-encoded, backslashes taken as
// slashes in special schemes.
//
// The subset: no base URL (relative input fails), and no international domain
// names (a host with a non-ASCII character or an "xn--" label fails).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialized (IPv6 in brackets); none for "mailto:x"
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  std::string path;                     // serialized: "/a/b", or the opaque path
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  [[nodiscard]] bool special() const;
  // The serialization; requests go out with this text.
  [[nodiscard]] std::string href() const;
  // The accessors of the web's URL object.
  std::string protocol() const { return scheme + ":"; }
  std::string hostname() const { return host.value_or(""); }
  std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
  const std::string& pathname() const { return path; }
  std::string search() const { return query && !query->empty() ? "?" + *query : std::string(); }
  std::string hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }
};

// Parses an absolute URL; the error is a short lower-case text.
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input);

}  // namespace base::url
