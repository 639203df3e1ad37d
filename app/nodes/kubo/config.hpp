#pragma once
// The IPFS node's repository: where it lives, the desktop settings written into
// its `config` before every start of a node we launch, the `init` and
// `bootstrap` runs, and the test whether a running node's repository still
// carries those settings.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/state.hpp"
#include "nodes/sidecar.hpp"
#include "shell/app.hpp"

namespace kubo::config {

namespace fs = std::filesystem;
using Json = nlohmann::json;  // objects keyed in byte order, as the file is written

inline constexpr std::string_view kRepoDirName = ".quillmarsh-ipfs";
inline constexpr std::string_view kLegacyDirName = "kubo";
inline constexpr std::string_view kApiAddr = "/ip4/127.0.0.1/tcp/15001";
inline constexpr std::string_view kGatewayAddr = "/ip4/127.0.0.1/tcp/18080";
inline constexpr std::string_view kSwarmAddr = "/ip4/0.0.0.0/tcp/14001";

// Origins allowed to call the node's API from a page.
[[nodiscard]] const std::vector<std::string>& allowed_origins();

// Equal path by path component (repeated or trailing separators aside).
[[nodiscard]] bool same_components(const fs::path& a, const fs::path& b);

// The repository folder: the cached path, else `.quillmarsh-ipfs` in the
// library root (moved once from the legacy `kubo` in the data folder), created
// and cached.
[[nodiscard]] sidecar::Result<fs::path> ensure_data_dir(const shell::AppHandle& app, library::LibraryState& lib,
                                                        std::optional<fs::path>& cached);

// Deletes swarm.key, runs `init` when there is no config, rewrites config with
// the desktop settings, then adds the default and the given bootstrap peers.
[[nodiscard]] sidecar::Result<void> configure_desktop_node(const fs::path& exe, const fs::path& repo,
                                                           const std::vector<std::string>& peers);

// Applies the desktop settings to a parsed config (the rewrite's middle step).
void apply_desktop_settings(Json& config, const std::vector<std::string>& peers);

// The pretty-printed form of the file (two-space indent, UTF-8 as is, no final line break).
[[nodiscard]] std::string dump_config(const Json& config);

[[nodiscard]] bool repo_ready_to_stay_up(const fs::path& repo);

// The start of the error text when the repository's config cannot be taken;
// alone when there is no file, else followed by ": " and what is wrong with it.
inline constexpr std::string_view kConfigUnusable = "kubo repo config missing or invalid";
// The repository's parsed config, any JSON value.
[[nodiscard]] sidecar::Result<Json> read_repo_config(const fs::path& repo);

// Puts `config` (it holds the node's private key) back to mode 0600, whatever a
// run of the node program left it with. A missing file is fine; a symbolic link
// is not followed.
[[nodiscard]] sidecar::Result<void> secure_config(const fs::path& repo);

struct RunOutput {
  std::string out, err;
  int status = 0;  // raw wait status
};
// Runs the executable directly with our environment plus `env`, stdin from the
// null device, both outputs captured. Fails only when it cannot be started or
// waited for; the exit status is the caller's to judge.
[[nodiscard]] sidecar::Result<RunOutput> run_captured(const fs::path& exe, const std::vector<std::string>& args,
                                                      const std::vector<std::pair<std::string, std::string>>& env);
// Runs the executable directly with IPFS_PATH=repo, stdin closed, output
// captured; afterwards `config` is made private again (secure_config).
[[nodiscard]] sidecar::Result<RunOutput> run_ipfs(const fs::path& exe, const fs::path& repo,
                                                  const std::vector<std::string>& args);

// Sets the value at a dotted key path, making objects on the way. The top
// level must be an object or null.
void set_json(Json& value, const std::vector<std::string>& path, Json new_value);

[[nodiscard]] bool leftover_server_profile(const Json& config);
[[nodiscard]] bool delegated_routers_need_rewrite(const Json& config);
[[nodiscard]] std::string routing_type(const Json& config);

struct PeeringEntry {
  std::string addr, id;
};
[[nodiscard]] std::vector<PeeringEntry> peering_from_bootstrap(const std::vector<std::string>& peers);

}  // namespace kubo::config
