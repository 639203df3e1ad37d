#pragma once
// Fetches of public web pages and store pages for imports. web_http_get holds
// every hop to public HTTPS hosts: names are resolved here, every address is
// judged, and the connection is pinned to the judged addresses; redirects are
// followed by our own loop, each target judged again. store_http_get holds
// every hop, redirects included, to the store's own hosts and paths.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/url.hpp"
#include "library/gateway.hpp"

namespace store_fetch {

enum class WebKind { Page, Image };
enum class StoreSource { DiscogsImage, BandcampPage, BandcampImage, BeatportPage, BeatportImage };

using gateway::GatewayError;
using gateway::GatewayHttpPostResult;
template <class T>
using Result = std::expected<T, GatewayError>;

[[nodiscard]] GatewayError err(std::string text);

inline constexpr std::uint64_t kPageCap = 4u << 20;
inline constexpr std::uint64_t kImageCap = 15u << 20;
inline constexpr int kMaxRequests = 5;  // the first request and four redirects

// Public addresses. IPv6 forms that carry an IPv4 address (mapped, compatible,
// NAT64, 6to4) are judged by that address; site-local is not public.
[[nodiscard]] bool is_public_v4(const std::array<std::uint8_t, 4>& a);
[[nodiscard]] bool is_public_v6(const std::array<std::uint8_t, 16>& a);
// An address literal (IPv6 with or without brackets); nothing when it is not one.
[[nodiscard]] std::optional<bool> is_public_ip(std::string_view literal);

// The URL rule of web_http_get, for the first URL and every redirect target.
[[nodiscard]] std::expected<void, std::string> check_web_url(const base::url::Url& url);

// web_http_get's first URL, parsed and held to that rule.
[[nodiscard]] Result<base::url::Url> parse_web_url(std::string_view text);

// The addresses of a name (text form), or the lookup's error.
using Lookup = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;
// The system resolver, with port 443.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> system_lookup(const std::string& host);

// The name's addresses when every one of them is public; "<name> resolves to a private address" otherwise.
class PublicOnlyResolver {
 public:
  explicit PublicOnlyResolver(Lookup lookup = system_lookup) : lookup_(std::move(lookup)) {}
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> resolve(const std::string& host) const;

 private:
  Lookup lookup_;
};

// The target of a Location header against the URL that answered.
[[nodiscard]] std::expected<base::url::Url, std::string> redirect_target(const base::url::Url& from,
                                                                         std::string_view location);

// One hop of a fetch: the request as built (URL, headers, pinned resolve
// entries, time-outs, body callback); the client sends it. Tests replace it.
using SendHop = std::function<std::expected<base::http::Response, base::http::Error>(const base::http::Request&)>;

[[nodiscard]] Result<GatewayHttpPostResult> web_http_get(WebKind kind, const std::string& url);
[[nodiscard]] Result<GatewayHttpPostResult> web_http_get_with(WebKind kind, const std::string& url,
                                                              const PublicOnlyResolver& resolver, const SendHop& send);

// The store's host and path rule; a message when refused.
[[nodiscard]] std::expected<void, std::string> check(StoreSource source, const base::url::Url& url);
[[nodiscard]] std::expected<base::url::Url, std::string> assert_store_url(StoreSource source, std::string_view text);

[[nodiscard]] Result<GatewayHttpPostResult> store_http_get(StoreSource source, const std::string& url);
[[nodiscard]] Result<GatewayHttpPostResult> store_http_get_with(StoreSource source, const std::string& url,
                                                                const SendHop& send);

}  // namespace store_fetch
