#pragma once
// The IPFS node's lifecycle: start (or keep a fitting node we started), take
// the API port over, spawn the daemon, report status, read its failure notes,
// stop it for shut-down and for the self-update.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/state.hpp"
#include "nodes/kubo/state.hpp"
#include "nodes/sidecar.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace kubo {

inline constexpr const char* kApiUrl = "http://127.0.0.1:15001";
inline constexpr const char* kGatewayUrl = "http://127.0.0.1:18080";
inline constexpr const char* kApiHostPort = "127.0.0.1:15001";
inline constexpr std::uint16_t kApiPort = 15001;
// The variable that replaces the built-in bootstrap list.
inline constexpr const char* kBootstrapEnvVar = "IPFS_BOOTSTRAP_ADDRS";

// The IPFS node's built-in bootstrap peers (one node, by address and by name).
[[nodiscard]] const std::vector<std::string>& default_bootstrap_peers();

struct KuboNodeStatus {
  bool running = false;
  bool owned = false;
  bool live = false;
  std::string api_url = kApiUrl;
  std::string gateway_url = kGatewayUrl;
  std::optional<std::string> data_path;
  std::optional<std::string> peer_id;
  std::uint32_t peers = 0;
  bool nat_port_map_enabled = true;
  std::string reachability;
  std::vector<std::string> reachable_tcp;
  std::uint16_t swarm_tcp_port = 0;
  std::optional<std::string> fail_log;
  std::string message;
};
void to_json(shell::Json& j, const KuboNodeStatus& s);

// How long a start waits; tests shorten them.
struct StartLimits {
  std::chrono::milliseconds api_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds port_free_wait{std::chrono::seconds(12)};
};

// Waits for the start lock, then starts (or keeps) the node.
[[nodiscard]] sidecar::Result<KuboNodeStatus> start_kubo_inner(const shell::AppHandle& app, KuboState& state,
                                                               library::LibraryState& lib,
                                                               const std::optional<std::vector<std::string>>& peers,
                                                               const StartLimits& limits = {});
// The same for a command: `done` gets the answer once the start ran.
void start_kubo(const shell::AppHandle& app, KuboState& state, library::LibraryState& lib,
                std::optional<std::vector<std::string>> peers, std::function<void(sidecar::Result<KuboNodeStatus>)> done);
// The start proper; the caller holds the start lock.
[[nodiscard]] sidecar::Result<KuboNodeStatus> start_kubo_locked(const shell::AppHandle& app, KuboState& state,
                                                                library::LibraryState& lib,
                                                                const std::optional<std::vector<std::string>>& peers,
                                                                const StartLimits& limits = {});
// Frees the API port: shut-down request, stop of our child, our listeners killed.
[[nodiscard]] sidecar::Result<void> takeover_api(KuboState& state, const StartLimits& limits = {});
[[nodiscard]] KuboNodeStatus status_inner(KuboState& state);
[[nodiscard]] sidecar::Result<sidecar::ChildProcess> spawn_daemon(const shell::AppHandle& app,
                                                                  const std::filesystem::path& exe,
                                                                  const std::filesystem::path& repo);

// Body of set_library_root: validates the folder, stops the node, moves the
// repository into the new root, records the root and starts the node again.
// Returns the root in force afterwards, as text.
[[nodiscard]] sidecar::Result<std::string> set_library_root(const shell::AppHandle& app, KuboState& state,
                                                            library::LibraryState& lib, const std::string& path,
                                                            const StartLimits& limits = {});

// The same for a command: it waits for the start lock without holding a thread.
void set_library_root(const shell::AppHandle& app, KuboState& state, library::LibraryState& lib, std::string path,
                      std::function<void(sidecar::Result<std::string>)> done);

// Stops the owned IPFS node child; does not mark the state as shutting down.
void shutdown_owned(KuboState& state);
// Stops the node for good before the self-update; true once the API is silent.
[[nodiscard]] bool release_owned_for_update(KuboState& state,
                                            std::chrono::milliseconds down_wait = std::chrono::seconds(12));

// sidecar::child_running on the owned child; the caller holds the state's mutex.
[[nodiscard]] bool owned_child_running(Inner& inner);
[[nodiscard]] std::optional<std::string> read_kubo_fail_notes(const std::filesystem::path& repo);
[[nodiscard]] std::optional<std::string> read_trimmed_fail(const std::filesystem::path& file);
[[nodiscard]] bool same_repo(const std::filesystem::path& a, const std::filesystem::path& b);
[[nodiscard]] std::uint16_t swarm_tcp_port();
[[nodiscard]] std::optional<std::filesystem::path> data_dir(KuboState& state);

}  // namespace kubo
