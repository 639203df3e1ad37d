#pragma once
// The Ceramic node (ceramic-one) as a supervised child: start or keep it,
// take its API port over, its command line and store folder, liveness, status,
// the watch that restarts it after its delivery task died, and the stops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nodes/sidecar.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/runtime.hpp"

namespace ceramic {

struct Inner {
  std::vector<std::string> bootstrap_peers;
  std::optional<std::filesystem::path> store_dir;
  std::optional<std::filesystem::path> log_dir;  // as recorded right after the last spawn
  std::uint64_t stderr_mark = 0, stdout_mark = 0;
  std::optional<sidecar::ChildProcess> child;
  std::optional<int> spare_fd;
};

struct CeramicState {
  // Bootstrap peers from CERAMIC_BOOTSTRAP_PEERS or the built-in list.
  [[nodiscard]] static std::shared_ptr<CeramicState> create();

  std::mutex mutex;  // guards inner
  Inner inner;
  // One start (or the self-update's stop) at a time; a command waiting for
  // it holds no thread.
  shell::AsyncLock start_lock;
  std::atomic<bool> shutting_down{false};
  // Raised with `shutting_down`: a start waiting for the node to answer ends
  // its wait at once instead of holding its thread to the wait's end.
  sidecar::Cancel quitting;
  std::atomic<bool> watch_started{false};
  std::atomic<std::uint8_t> delivery_restarts{0};
};

// The variable that replaces the built-in bootstrap list.
inline constexpr const char* kBootstrapEnvVar = "CERAMIC_BOOTSTRAP_PEERS";
// The Ceramic node's built-in bootstrap peers.
[[nodiscard]] const std::vector<std::string>& default_bootstrap_peers();

inline constexpr const char* kApiUrl = "http://127.0.0.1:15101";
inline constexpr const char* kApiHostPort = "127.0.0.1:15101";
inline constexpr std::uint16_t kApiPort = 15101;
inline constexpr std::uint8_t kDeliveryRestartLimit = 3;
inline constexpr const char* kStderrLog = "ceramic-one.stderr.log";
inline constexpr const char* kStdoutLog = "ceramic-one.stdout.log";

struct CeramicNodeStatus {
  bool running = false;
  bool owned = false;
  bool live = false;
  std::string api_url = kApiUrl;
  std::optional<std::string> store_dir;
  std::vector<std::string> bootstrap_peers;
  std::string message;
};
void to_json(shell::Json& j, const CeramicNodeStatus& s);

// How long a start waits; tests shorten them.
struct StartLimits {
  std::chrono::milliseconds liveness_wait{std::chrono::seconds(45)};
  std::chrono::milliseconds port_free_wait{std::chrono::seconds(12)};
};

[[nodiscard]] CeramicNodeStatus status_inner(CeramicState& state);
[[nodiscard]] bool probe_liveness(std::uint64_t timeout_ms);
[[nodiscard]] bool wait_for_liveness(std::chrono::milliseconds timeout);
[[nodiscard]] bool wait_until_down(std::chrono::milliseconds timeout);

[[nodiscard]] sidecar::Result<CeramicNodeStatus> start_ceramic_inner(
    const shell::AppHandle& app, CeramicState& state, const std::optional<std::vector<std::string>>& peers,
    const StartLimits& limits = {});
// The same for a command: `done` gets the answer once the start ran; waiting
// for a start under way holds no thread.
void start_ceramic(const shell::AppHandle& app, std::shared_ptr<CeramicState> state,
                   std::optional<std::vector<std::string>> peers,
                   std::function<void(sidecar::Result<CeramicNodeStatus>)> done);
// The start proper; the caller holds the start lock.
[[nodiscard]] sidecar::Result<CeramicNodeStatus> start_ceramic_locked(
    const shell::AppHandle& app, CeramicState& state, const std::optional<std::vector<std::string>>& peers,
    const StartLimits& limits = {});
[[nodiscard]] sidecar::Result<void> takeover_api(CeramicState& state, const StartLimits& limits = {});
[[nodiscard]] sidecar::Result<std::filesystem::path> ensure_store_dir(const shell::AppHandle& app, Inner& inner);
// The daemon's arguments for a store folder and peer list.
[[nodiscard]] std::vector<std::string> daemon_args(const std::filesystem::path& store,
                                                   const std::vector<std::string>& peers);
[[nodiscard]] sidecar::Result<sidecar::ChildProcess> spawn_daemon(const shell::AppHandle& app,
                                                                  const std::filesystem::path& exe,
                                                                  const std::filesystem::path& store,
                                                                  const std::vector<std::string>& peers);
void mark_sidecar_logs(Inner& inner, const std::filesystem::path& log_dir);
[[nodiscard]] bool delivery_died_since_spawn(const Inner& inner);
[[nodiscard]] std::string read_appended(const std::filesystem::path& file, std::uint64_t offset);

// Starts the delivery watch once per run (every `interval`, 20 s in the program).
void ensure_delivery_watch(const shell::AppHandle& app, std::shared_ptr<CeramicState> state,
                           std::chrono::milliseconds interval = std::chrono::seconds(20));
// The start-up task: start with no peer list, then the watch.
[[nodiscard]] sidecar::Result<CeramicNodeStatus> auto_start(const shell::AppHandle& app,
                                                            std::shared_ptr<CeramicState> state);

// Marks the state as shutting down and stops the owned ceramic-one child.
void shutdown_owned(CeramicState& state);
// Stops the node for good before the self-update; true once it is silent.
[[nodiscard]] bool release_owned_for_update(CeramicState& state,
                                            std::chrono::milliseconds down_wait = std::chrono::seconds(12));

}  // namespace ceramic
