#include "wallet/rpc.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace wallet::rpc {

std::vector<std::string> normalize_rpc_list(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    const std::string_view url = base::text::trim(raw);
    if (!url.starts_with("https://") && !url.starts_with("http://")) continue;
    if (std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.emplace_back(url);
  }
  return out;
}

}  // namespace wallet::rpc
