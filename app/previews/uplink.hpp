#pragma once
// The uplink test: how many kbit/s this machine can send, measured by posting
// zero bytes to the network's discard endpoint when due and only while idle;
// the result caps the preview host's streams.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/json.hpp"

namespace preview_uplink {

// True while a test measures.
extern std::atomic<bool> TESTING;

struct PreviewUplinkStatus {
  std::optional<std::uint64_t> measured_kbits;  // "measuredKbits"
  std::optional<std::uint64_t> measured_at;     // "measuredAt"
  std::optional<std::uint64_t> override_kbits;  // "overrideKbits"
  std::optional<std::uint64_t> cap;             // "cap": the running host's cap
  bool testing = false;                         // "testing"
};

// Where a test sends its requests. The program uses `defaults()`; tests point
// both at loopback servers of their own.
struct Endpoints {
  std::string node_api;  // base URL of the IPFS node's API
  std::string discard;   // the uplink-discard endpoint
  [[nodiscard]] static Endpoints defaults();
};

// Variable naming the base URL of the network's web application (the discard
// endpoint is its "/api/uplink-discard"); unset: the built-in HTTPS host.
inline constexpr const char* kWebAppBaseVar = "QM_WEB_APP_BASE";

// A point of the body's progress: time since its start and bytes produced.
struct Point {
  std::chrono::nanoseconds at{0};
  std::uint64_t bytes = 0;
};

// The rate from the steady window, else from the whole body when all of it
// went out; none when neither applies.
[[nodiscard]] std::optional<std::uint64_t> steady_kbits(const std::optional<Point>& steady, const Point& last);

// Whether an IP address (text) counts as public; false for text that is not one.
[[nodiscard]] bool is_public(const std::string& ip);

// The public IP addresses among the node's multiaddresses: canonical, sorted,
// unique, joined with ",".
[[nodiscard]] std::string public_address(const std::vector<std::string>& addresses);

// The node's own multiaddresses from its "id" call; empty on any failure.
[[nodiscard]] std::vector<std::string> kubo_addresses(const std::string& node_api);

// One measurement: posts zero bytes to the endpoint for up to 10 s or 25 MB.
[[nodiscard]] std::expected<std::uint64_t, std::string> measure(const std::string& endpoint);

// Runs one test when it is due (blocking: the caller runs it as a task of its
// own). Errors are logged, never returned.
void test_if_due(const std::filesystem::path& state_path);
void test_if_due(const std::filesystem::path& state_path, const Endpoints& endpoints);

// When the host runs: its cap again from the state file's rate and the
// measured encoding cost (1 core and cost 0 before that is known).
void recap(const std::filesystem::path& state_path);

[[nodiscard]] std::expected<PreviewUplinkStatus, std::string> preview_uplink_status(const shell::AppHandle& app);
[[nodiscard]] std::expected<PreviewUplinkStatus, std::string> preview_uplink_override(
    const shell::AppHandle& app, std::optional<std::uint64_t> kbits);

// The commands' reply, keys in the order above.
void to_json(shell::Json& j, const PreviewUplinkStatus& s);

}  // namespace preview_uplink
