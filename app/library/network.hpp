#pragma once
// The network's own addresses, in one place.
#include <string_view>

namespace network {

// The IPFS gateway: downloads over HTTPS may use this host only.
inline constexpr std::string_view kGatewayHost = "gateway.quillmarsh.net";
// Default of GATEWAY_AUTH_BASE: the gateway-auth endpoints.
inline constexpr std::string_view kDefaultAuthBase = "https://gateway.quillmarsh.net/qm";

}  // namespace network
