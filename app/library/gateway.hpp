#pragma once
// Posts to the network's gateway-auth endpoint on the page's behalf, the URL
// rule that holds them (and the staff upload) to the configured base, and the
// result and error types shared by the HTTP commands of the program.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http.hpp"
#include "base/url.hpp"
#include "library/network.hpp"
#include "shell/json.hpp"

namespace gateway {

inline constexpr std::string_view kDefaultAuthBase = network::kDefaultAuthBase;
inline constexpr const char* kAuthBaseVar = "GATEWAY_AUTH_BASE";

// One forwarded HTTP exchange; JSON keys in order: status, contentType, body
// (an array of numbers, one per byte).
struct GatewayHttpPostResult {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::string body;
};
void to_json(shell::Json& j, const GatewayHttpPostResult& r);
// The same JSON form written straight from the bytes, the way the commands
// answer: at most four characters a byte, where a tree holds a whole value for
// each byte (a 25 MB body would take over a gigabyte).
[[nodiscard]] std::string json_text(const GatewayHttpPostResult& r);

// The answer's first Content-Type when every byte is a tab or printable ASCII.
[[nodiscard]] std::optional<std::string> content_type_of(const base::http::Headers& headers);

// A message of ours, or the HTTP client's error; its text is either, unchanged.
class GatewayError {
 public:
  struct Message {
    std::string text;
  };
  explicit GatewayError(Message m) : v_(std::move(m)) {}
  explicit GatewayError(base::http::Error e) : v_(std::move(e)) {}
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool is_message() const { return std::holds_alternative<Message>(v_); }

 private:
  std::variant<Message, base::http::Error> v_;
};
[[nodiscard]] inline std::string error_text(const GatewayError& e) { return e.text(); }
[[nodiscard]] GatewayError err(std::string text);

template <class T>
using Result = std::expected<T, GatewayError>;

// GATEWAY_AUTH_BASE when it holds anything but white space, else the default; read at every call.
[[nodiscard]] std::string auth_base();

// The parsed URL when it lies under the gateway-auth base (same scheme, host
// and port; path equal to the base path or below it), or why not.
[[nodiscard]] std::expected<base::url::Url, std::string> assert_allowed_gateway_url(std::string_view text);

// Only Content-Type and X-QM-Staff-Auth pass, in any letter case.
[[nodiscard]] bool header_allowed(std::string_view name);

// Header names must be tokens and values free of control bytes (tab allowed),
// so nothing the page sends can add a header line of its own.
[[nodiscard]] std::expected<void, base::http::Error> check_header(std::string_view name, std::string_view value);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The checks of gateway_http_post's arguments: the URL rule, then each header
// that passes; the parsed URL.
[[nodiscard]] Result<base::url::Url> check_gateway_post(const std::string& url,
                                                        const std::optional<HeaderList>& headers);

// gateway_http_post: the answer whatever its status. No redirect is followed,
// so the body and the staff header never reach another host.
[[nodiscard]] Result<GatewayHttpPostResult> gateway_http_post(const std::string& url,
                                                              const std::optional<HeaderList>& headers,
                                                              const std::optional<std::vector<std::uint8_t>>& body);

}  // namespace gateway
