#pragma once
// The network's own addresses, in one place.
#include <string_view>

namespace network {

// The IPFS gateway: downloads over HTTPS may use this host only.
inline constexpr std::string_view kGatewayHost = "gateway.quillmarsh.net";
// Default of GATEWAY_AUTH_BASE: the gateway-auth endpoints.
inline constexpr std::string_view kDefaultAuthBase = "https://gateway.quillmarsh.net/qm";

// The network's web site, named in the user agents of page and image fetches.
inline constexpr std::string_view kWebSite = "https://quillmarsh.net";

// The network's web application (its API serves the uplink test's discard endpoint).
inline constexpr std::string_view kDefaultWebAppBase = "https://quillmarsh.net";

// The stores whose pages and images imports read.
inline constexpr std::string_view kDiscogsImageHost = "i.discogs.com";
inline constexpr std::string_view kBandcampDomain = "bandcamp.com";
inline constexpr std::string_view kBandcampImageHosts[] = {"f1.bcbits.com", "f2.bcbits.com", "f3.bcbits.com",
                                                           "f4.bcbits.com"};
inline constexpr std::string_view kBandcampImageHostRange = "f{1..4}.bcbits.com";
inline constexpr std::string_view kBeatportDomain = "beatport.com";
inline constexpr std::string_view kBeatportWww = "www.beatport.com";
inline constexpr std::string_view kBeatportImageHosts[] = {"geo-media.beatport.com", "media.beatport.com"};

}  // namespace network
