#pragma once
// JSON-RPC endpoint list handling.
#include <string>
#include <vector>

namespace wallet::rpc {

// Entries trimmed; only "https://" and "http://" URLs (lower-case scheme) kept;
// exact duplicates dropped; first-seen order kept.
[[nodiscard]] std::vector<std::string> normalize_rpc_list(const std::vector<std::string>& urls);

}  // namespace wallet::rpc
