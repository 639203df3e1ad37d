#pragma once
// The local IPFS node's HTTP API as the preview service uses it: POST
// base + "/api/v0/" + command, the query pairs in the order given (every key
// and value percent-encoded, since hashes, peer ids and addresses come from
// the page, peers or the node), through the process-wide HTTP client.
#include <atomic>
#include <chrono>
#include <memory>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "previews/node_answers.hpp"

namespace preview_node {

using Json = nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;
// Set by a caller that is stopping: the exchange is abandoned.
using Cancel = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kDefaultApiBase = "http://127.0.0.1:15001";

// The API base every call goes to. Tests point it at a server of their own;
// the program never changes it; "" puts the real one back.
[[nodiscard]] std::string api_base();
void set_api_base(std::string base);

// "{code} {reason}" of a status, the standard phrase when the server gave none.
[[nodiscard]] std::string status_text(long status, std::string_view reason = {});

// The URL of one call, for callers that read a streamed answer themselves.
[[nodiscard]] std::string call_url(std::string_view command, const Query& query);

// One multipart part sent with the call (block/put's "data").
struct FormFile {
  std::string name;
  std::string file_name;
  std::string data;
};

// The answer as text. Errors: "kubo {}: {}" when sending fails (refused, time-out),
// "kubo {} failed: {} {}" for a status outside 200-299 (code and reason, body
// trimmed).
[[nodiscard]] std::expected<std::string, std::string> kubo_text(std::string_view command, const Query& query,
                                                                std::chrono::milliseconds timeout,
                                                                const std::optional<FormFile>& form = std::nullopt,
                                                                const Cancel& cancel = {});

// The same, the answer trimmed and read as one JSON value; an empty or
// unparsable answer is JSON null.
[[nodiscard]] std::expected<Json, std::string> kubo_post(std::string_view command, const Query& query,
                                                         std::chrono::milliseconds timeout,
                                                         const std::optional<FormFile>& form = std::nullopt,
                                                         const Cancel& cancel = {});

}  // namespace preview_node
