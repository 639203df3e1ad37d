#pragma once
// HTTP for the self-update: GET requests whose redirects are followed by our
// own code, so each target can be held to the trusted-download rule.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "update/settings.hpp"
#include "update/types.hpp"

namespace desktop_update {

enum class RedirectRule {
  Default,           // the shared client's: any http(s) target, at most 10 hops
  TrustedDownloads,  // every target must pass the trusted-download rule
};

struct UpdateClient {
  base::http::Client http;
  RedirectRule rule = RedirectRule::Default;
  std::string downloads_host;  // for TrustedDownloads
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> whole_timeout;  // from the first byte sent to the last read
  std::string ca_file;
  std::vector<std::string> connect_to;
};

// The client of update traffic: 15 s to connect, 2,700 s for a whole request,
// redirects only to trusted downloads.
[[nodiscard]] Result<UpdateClient> download_client(const Settings& settings);
// The process-wide client's behaviour (its own redirect handling), with the
// build's extra CA and the tests' connection overrides.
[[nodiscard]] UpdateClient shared_client(const Settings& settings);

inline constexpr const char* kRedirectRefused = "redirect left the downloads host";

// The head of the final answer.
struct FinalAnswer {
  long status = 0;
  std::string reason;
  std::string url;  // after redirects
};

// GET `url` with `headers`, following redirects by the client's rule. The body
// of a 2xx answer goes to on_body (false aborts: the caller knows why); other
// answers are not read. `timeout` bounds the whole exchange over every hop.
[[nodiscard]] std::expected<FinalAnswer, base::http::Error> get_following(
    const UpdateClient& client, std::string url, const base::http::Headers& headers,
    std::optional<std::chrono::milliseconds> timeout, const std::function<bool(std::string_view)>& on_body);

// Where a Location header points, resolved against the URL that answered.
[[nodiscard]] std::expected<std::string, std::string> resolve_location(std::string_view base,
                                                                       std::string_view location);

}  // namespace desktop_update
