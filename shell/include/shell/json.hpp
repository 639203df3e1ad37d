#pragma once
// One JSON type for everything that crosses the bridge: member order is kept,
// so records serialise with their keys in declaration order.
#include <nlohmann/json.hpp>

namespace shell {
using Json = nlohmann::ordered_json;
}  // namespace shell
