#pragma once
// The hosting server: starts the preview host once per run on a loopback
// port, turns its count changes into "preview-host" events, measures what one
// stream costs to encode and caps the host by it, checks the uplink every
// hour, and keeps the node's peer-to-peer listener for the preview protocol
// pointed at the host (or gone while hosting is off).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "previews/node_answers.hpp"
#include "previews/node_api.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace preview_host {

inline constexpr std::string_view kLogTarget = "app_lib::preview_host";
inline constexpr std::string_view kEvent = "preview-host";

// The payload of "preview-host" and the answer of preview_host_status.
struct PreviewHostCount {
  std::size_t active = 0;
  std::size_t cap = 0;
  bool operator==(const PreviewHostCount&) const = default;
};
void to_json(shell::Json& j, const PreviewHostCount& c);

// The host's address toward the node.
[[nodiscard]] std::string target_address(std::uint16_t port);

// A listening TCP socket on 127.0.0.1 (never another interface) at a port the
// system picks. Errors: "preview host bind: {}", "preview host addr: {}".
struct Bound {
  int fd = -1;
  std::uint16_t port = 0;
};
[[nodiscard]] std::expected<Bound, std::string> bind_loopback();

// Starts the host when it does not run yet; its port either way.
[[nodiscard]] std::expected<std::uint16_t, std::string> ensure_server(const shell::AppHandle& app,
                                                                      const std::filesystem::path& state_path);

// Brings the node's listener in line with the hosting switch (starting the
// host when hosting is on). Errors: the node API's texts, or ensure_server's.
[[nodiscard]] std::expected<void, std::string> sync_p2p_listen(const shell::AppHandle& app,
                                                               const std::filesystem::path& state_path, bool hosting);

// The uplink check the server starts at every listener sync with hosting on
// and every hour: preview_uplink::test_if_due (blocking), unless a test puts
// one of its own in its place.
using UplinkCheck = void (*)(const std::filesystem::path& state_path);
void set_uplink_check(UplinkCheck check);

// The running host's counts; none before it started.
[[nodiscard]] std::optional<PreviewHostCount> preview_host_status();

}  // namespace preview_host
