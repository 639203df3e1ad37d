#pragma once
// Readers of what the IPFS node answers the preview service: pure functions,
// apart from the calls, so they are tested and fuzzed without a node.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace preview_node {

// The preview protocol as the node's peer-to-peer commands name it.
inline constexpr std::string_view kProtocol = "/x/quillmarsh-preview/1";

// The trimmed text as one JSON value, null when it is not exactly one.
[[nodiscard]] nlohmann::json json_or_null(std::string_view text);
}  // namespace preview_node

namespace preview_host {
// Target addresses of the node's listeners for the preview protocol in a
// p2p/ls answer. Only real listeners count (listen address "/p2p/..."): the
// node lists this side's forwards under the same protocol too.
[[nodiscard]] std::vector<std::string> preview_targets(const nlohmann::json& answer);
}  // namespace preview_host

namespace preview_offers {
// The "Key" of a block/put answer; empty when there is none.
[[nodiscard]] std::string block_put_key(std::string_view answer);

// The answer of block/rm: fine unless a line names an error other than the
// block being missing ("offer block rm: {}").
[[nodiscard]] std::expected<void, std::string> block_rm_ok(std::string_view text);
}  // namespace preview_offers
