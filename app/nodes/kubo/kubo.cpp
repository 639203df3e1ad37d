/*
 * Runs the IPFS daemon as a child process and moves its repository when the library root changes.
 * Starts and root changes hold the start lock, then the cross-process root change lock, and take
 * state.mutex briefly around state.inner. A start keeps the running child if its peers, config and
 * repository still fit; otherwise it frees the API port, rewrites the config, spawns a daemon and
 * waits for its API. Two flags end this: state.quitting cuts waits short, and state.shutting_down
 * turns away new starts and root changes.
 */
#include "nodes/kubo/kubo.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/library.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/kubo/config.hpp"
#include "nodes/kubo/keymap.hpp"
#include "nodes/port_takeover.hpp"
#include "nodes/sidecar_process.hpp"
#include "shell/log.hpp"

namespace kubo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Applies to one note file at a time and counts characters, not bytes, so two notes together can
// be twice as long.
constexpr std::size_t kFailNoteChars = 2000;

// The outcome of a start cut short by the program quitting.
sidecar::SidecarError quitting_error() { return sidecar::err("Kubo is shutting down."); }

// The first n Unicode scalar values of valid UTF-8.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // A byte that does not decode counts as one character of length 1, so the loop always
    // advances. For "aéb" and n = 2, i goes 0, 1, 3 and the result is "aé".
    i += base::text::decode(s, i).value_or(base::text::CodePoint{0, 1}).length;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// Both addresses end in the same peer id: one node, reached by fixed address or by DNS name.
const std::vector<std::string>& default_bootstrap_peers() {
  static const std::vector<std::string> peers = {
      "/ip4/203.0.113.41/tcp/4002/p2p/12D3KooWLzkw2s3JHc2q65Fyq39nA515ZGD7eaKSMNsCLE3AJe4o",
      "/dns4/bootstrap.quillmarsh.net/tcp/4002/p2p/12D3KooWLzkw2s3JHc2q65Fyq39nA515ZGD7eaKSMNsCLE3AJe4o",
  };
  return peers;
}

// Optional values that are absent are written as null, so the page finds the same keys in every
// answer.
void to_json(shell::Json& j, const KuboNodeStatus& s) {
  j = shell::Json::object();
  j["running"] = s.running;
  j["owned"] = s.owned;
  j["live"] = s.live;
  j["apiUrl"] = s.api_url;
  j["gatewayUrl"] = s.gateway_url;
  j["dataPath"] = s.data_path ? shell::Json(*s.data_path) : shell::Json(nullptr);
  j["peerId"] = s.peer_id ? shell::Json(*s.peer_id) : shell::Json(nullptr);
  j["peers"] = s.peers;
  j["natPortMapEnabled"] = s.nat_port_map_enabled;
  j["reachability"] = s.reachability;
  j["reachableTcp"] = s.reachable_tcp;
  j["swarmTcpPort"] = s.swarm_tcp_port;
  j["failLog"] = s.fail_log ? shell::Json(*s.fail_log) : shell::Json(nullptr);
  j["message"] = s.message;
}

bool owned_child_running(Inner& inner) { return sidecar::child_running(inner.child); }

// A file that is missing, unreadable, blank or not UTF-8 gives no note. The UTF-8 check matters
// because the text ends up in the status JSON, which cannot be dumped with invalid bytes.
std::optional<std::string> read_trimmed_fail(const fs::path& file) {
  auto text = base::file::read_all(file);
  if (!text || !base::text::is_utf8(*text)) return std::nullopt;
  auto trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return first_chars(trimmed, kFailNoteChars);
}

std::optional<std::string> read_kubo_fail_notes(const fs::path& repo) {
  std::string out;
  for (const char* name : {"n.fail", "quillmarsh-ctr-health.fail"}) {
    if (auto note = read_trimmed_fail(repo / name)) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{}: {}", name, *note);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Comparing components first lets equal paths match even when the folder does not exist yet. After
// that canonical resolves symbolic links, and a path it cannot resolve counts as different.
bool same_repo(const fs::path& a, const fs::path& b) {
  if (config::same_components(a, b)) return true;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

std::uint16_t swarm_tcp_port() {
  std::string_view addr = config::kSwarmAddr;
  auto last = addr.substr(addr.rfind('/') + 1);
  unsigned v = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v from overflowing however long the text is; 0 stands for no
    // usable port.
    if (v > 65535) return 0;
  }
  return last.empty() ? 0 : static_cast<std::uint16_t>(v);
}

std::optional<fs::path> data_dir(KuboState& state) {
  std::lock_guard lock(state.mutex);
  return state.inner.repo_dir;
}

// Takes state.mutex itself, so a caller must have released it. The API is asked after the lock is
// dropped, because those calls can take seconds and would hold up whoever needs the record.
KuboNodeStatus status_inner(KuboState& state) {
  KuboNodeStatus s;
  {
    std::lock_guard lock(state.mutex);
    s.owned = owned_child_running(state.inner);
    if (state.inner.repo_dir) {
      s.data_path = base::text::lossy_utf8(state.inner.repo_dir->native());
      s.fail_log = read_kubo_fail_notes(*state.inner.repo_dir);
    }
  }
  s.live = api::probe_api(1500);
  if (s.live) {
    // A query that fails does not change live: the peer id stays unset, or reachability becomes
    // "unknown".
    if (auto id = api::api_json_query("/api/v0/id", {}, 8s); id && id->is_object()) {
      if (auto it = id->find("ID"); it != id->end() && it->is_string()) s.peer_id = it->get<std::string>();
    }
    s.peers = api::swarm_peer_count();
    if (auto nat = api::api_json_query("/api/v0/swarm/addrs/autonat", {}, 8s)) {
      auto summary = api::parse_autonat(*nat);
      s.reachability = summary.reachability;
      s.reachable_tcp = summary.reachable_tcp;
    } else {
      s.reachability = "unknown";
    }
  }
  if (s.live && s.owned)
    s.message = fmt::format("Local Kubo is live ({} peers). UPnP enabled.", s.peers);
  else if (s.live)
    s.message = fmt::format("Port {} is occupied by another process (not the quillmarsh sidecar).", kApiHostPort);
  else if (s.owned)
    s.message = "Owned Kubo process is present but API is not ready.";
  else
    s.message = "Local Kubo is not running.";
  if (s.fail_log) s.message += " " + *s.fail_log;
  // True also for a foreign node on the port and for our child before its API answers; owned and
  // live tell these apart.
  s.running = s.owned || s.live;
  s.swarm_tcp_port = swarm_tcp_port();
  return s;
}

// Goes from mild to forceful: a shutdown request to whatever answers the API, then the stop of our
// own child, then the kill of listeners on the port if something still answers. It locks
// state.mutex, so the caller must not hold it.
sidecar::Result<void> takeover_api(KuboState& state, const StartLimits& limits) {
  if (api::probe_api(800)) api::request_api_shutdown();
  {
    std::lock_guard lock(state.mutex);
    sidecar::stop_owned(state.inner.spare_fd, state.inner.child);
  }
  // Only processes named like our daemons or their wrapper are stopped.
  if (api::probe_api(800)) sidecar::kill_tcp_listeners(kApiPort);
  const bool down = api::wait_for_api_down(limits.port_free_wait, api::kApiBase, &state.quitting);
  // Quitting also ends the wait early, so it is tested before down; otherwise a quit would be
  // reported as a busy port.
  if (state.quitting.raised()) return std::unexpected(quitting_error());
  if (!down)
    return std::unexpected(sidecar::err(
        fmt::format("Port {} is still in use after shutdown. Quit from the tray and retry.", kApiHostPort)));
  if (state.quitting.sleep_for(300ms)) return std::unexpected(quitting_error());
  return {};
}

sidecar::Result<sidecar::ChildProcess> spawn_daemon(const shell::AppHandle& app, const fs::path& exe,
                                                    const fs::path& repo) {
  sidecar::Command cmd;
  cmd.program = exe;
  sidecar::apply_sidecar_log_env(cmd);
  cmd.set_env("IPFS_PATH", repo.string());
  cmd.set_env("IPFS_CTR_KEYMAP", (repo / kKeymapFile).string());
  // --migrate=true agrees in advance to a repository upgrade, as nobody is there to answer a
  // prompt. --enable-gc=false keeps the daemon from collecting unpinned blocks on its own.
  cmd.arg("daemon").arg("--migrate=true").arg("--enable-gc=false");
  auto failed = [](const std::error_code& ec) {
    return std::unexpected(sidecar::err(fmt::format("failed to spawn kubo: {}", sidecar::SidecarError::io(ec).text())));
  };
  std::expected<sidecar::ChildProcess, std::error_code> child;
  // Having no log folder merely discards the output, but a folder whose log files cannot be opened
  // fails the start.
  if (auto dir = sidecar::app_log_dir(app)) {
    auto logs = sidecar::open_sidecar_logs(*dir, "kubo");
    if (!logs) return failed(logs.error());
    child = sidecar::spawn_watched_stdio(cmd, sidecar::StdioTarget::file(std::move(logs->stdout_file)),
                                         sidecar::StdioTarget::file(std::move(logs->stderr_file)), false);
  } else {
    child = sidecar::spawn_watched_stdio(cmd, sidecar::StdioTarget::discard(), sidecar::StdioTarget::discard(), false);
  }
  if (!child) return failed(child.error());
  return std::move(*child);
}

namespace {

// Under the root change lock: a change that a killed process left is finished
// or undone, and the root is read as library.json names it now (another
// instance may have moved it); a cached repository elsewhere is dropped.
sidecar::Result<fs::path> settle_root(const shell::AppHandle& app, KuboState& state, library::LibraryState& lib,
                                      const library::RootChangeLock& root_lock) {
  if (auto r = library::recover_root_change(root_lock); !r) return std::unexpected(sidecar::err(r.error()));
  auto root = library::reload_library_root(app, lib, root_lock);
  if (!root) return std::unexpected(sidecar::err(root.error()));
  std::lock_guard lock(state.mutex);
  // ensure_data_dir prefers the cached path, so a stale one would start the node on the old root's
  // repository.
  if (state.inner.repo_dir && !config::same_components(*state.inner.repo_dir, *root / config::kRepoDirName))
    state.inner.repo_dir.reset();
  return *root;
}

// The start proper; the caller holds the start lock and the root change lock.
sidecar::Result<KuboNodeStatus> start_node(const shell::AppHandle& app, KuboState& state, library::LibraryState& lib,
                                           const std::optional<std::vector<std::string>>& requested,
                                           const StartLimits& limits) {
  // Looked up first, so a missing executable fails the start while a running node is still
  // untouched.
  auto exe = sidecar::resolve_binary(app, "kubo", "kubo", "Run scripts/download-kubo.sh");
  if (!exe) return std::unexpected(exe.error());

  auto root = library::ensure_library_root(app, &lib);
  if (!root) return std::unexpected(sidecar::err(root.error()));
  const fs::path new_repo = *root / config::kRepoDirName;
  auto data = library::app_data_dir(app);
  if (!data) return std::unexpected(sidecar::err(data.error()));
  const fs::path legacy = *data / config::kLegacyDirName;
  struct stat st;
  // The legacy folder is moved when it exists, is not the new repository itself, and nothing is at
  // the new place yet; otherwise the node need not stop here.
  if (::stat(legacy.c_str(), &st) == 0 && !config::same_components(legacy, new_repo) &&
      ::stat(new_repo.c_str(), &st) != 0) {
    // A node may still run on the legacy repository: stop it before the move.
    if (auto t = takeover_api(state, limits); !t) return std::unexpected(t.error());
  }

  fs::path repo;
  std::vector<std::string> peers;
  bool same_peers = false, owned = false;
  {
    // Repository, peers and ownership are read under one lock so they belong together; it is
    // released before the slow API calls.
    std::lock_guard lock(state.mutex);
    auto dir = config::ensure_data_dir(app, lib, state.inner.repo_dir);
    if (!dir) return std::unexpected(dir.error());
    repo = *dir;
    auto p =
        sidecar::peers_for_start(kBootstrapEnvVar, default_bootstrap_peers(), requested, state.inner.bootstrap_peers);
    if (!p) return std::unexpected(p.error());
    peers = std::move(*p);
    // Compares with the peers stored at the last spawn. After a start with A and B, a request for
    // A and C gives false and leads to a restart, since the peers are written into the config.
    same_peers = state.inner.bootstrap_peers == peers;
    owned = owned_child_running(state.inner);
  }

  if (same_peers && owned) {
    // Our child may still be coming up from an earlier start that timed out, so a failed probe is
    // followed by the full wait.
    if (!api::probe_api(1500) && !api::wait_for_api(limits.api_wait, api::kApiBase, &state.quitting)) {
      if (state.quitting.raised()) return std::unexpected(quitting_error());
      return std::unexpected(sidecar::err("kubo started but API did not become ready in time"));
    }
    const bool ready = config::repo_ready_to_stay_up(repo);
    bool other_repo = false;
    // The port may be answered by a node on another repository even while our child is alive. If
    // the question fails, other_repo stays false and the node is kept.
    if (auto stat_answer = api::api_json_query("/api/v0/repo/stat", {}, 8s); stat_answer && stat_answer->is_object()) {
      if (auto it = stat_answer->find("RepoPath"); it != stat_answer->end() && it->is_string())
        other_repo = !same_repo(it->get<std::string>(), repo);
    }
    // If either test fails, control falls through to the full restart below.
    if (!other_repo && ready) {
      api::connect_bootstrap_and_wait(peers, std::chrono::seconds(20), api::kApiBase, &state.quitting);
      if (state.quitting.raised()) return std::unexpected(quitting_error());
      return status_inner(state);
    }
  }

  // The order matters: the old node stops before the config is rewritten, and the config is
  // complete before the new daemon reads it.
  if (auto t = takeover_api(state, limits); !t) return std::unexpected(t.error());
  if (auto c = config::configure_desktop_node(*exe, repo, peers); !c) return std::unexpected(c.error());
  if (state.quitting.raised()) return std::unexpected(quitting_error());
  auto child = spawn_daemon(app, *exe, repo);
  if (!child) return std::unexpected(child.error());
  // Declared outside the lock so that a child which must be stopped is stopped after state.mutex
  // is released.
  std::optional<sidecar::ChildProcess> orphan;
  {
    std::lock_guard lock(state.mutex);
    // The quit's stop looks at the record after raising its flag: a child
    // stored now would be missed, so the start stops it itself.
    if (state.quitting.raised()) {
      orphan = std::move(*child);
    } else {
      // Child and peers are stored together, because the next start takes these peers as the ones
      // this child runs with.
      state.inner.child = std::move(*child);
      state.inner.bootstrap_peers = peers;
    }
  }
  if (orphan) {
    sidecar::take_and_stop(orphan);
    return std::unexpected(quitting_error());
  }
  // On a timeout the child stays recorded, so a later start can wait for it again and
  // shutdown_owned can still stop it.
  if (!api::wait_for_api(limits.api_wait, api::kApiBase, &state.quitting)) {
    if (state.quitting.raised()) return std::unexpected(quitting_error());
    return std::unexpected(sidecar::err("kubo started but API did not become ready in time"));
  }
  // A daemon may rewrite config as it starts (migrations): private again.
  if (auto secured = config::secure_config(repo); !secured) return std::unexpected(secured.error());
  // The result is not looked at: failing to reach the peers in 20 seconds does not fail the start.
  api::connect_bootstrap_and_wait(peers, std::chrono::seconds(20), api::kApiBase, &state.quitting);
  if (state.quitting.raised()) return std::unexpected(quitting_error());
  return status_inner(state);
}

}  // namespace

// The caller holds state.start_lock. While shutting down it answers with the plain status rather
// than an error, and starts nothing.
sidecar::Result<KuboNodeStatus> start_kubo_locked(const shell::AppHandle& app, KuboState& state,
                                                  library::LibraryState& lib,
                                                  const std::optional<std::vector<std::string>>& requested,
                                                  const StartLimits& limits) {
  if (state.shutting_down.load()) return status_inner(state);
  // Held to the end of the start: another instance's root change never moves
  // the repository under a node that is coming up.
  auto root_lock = library::lock_root_change(app);
  if (!root_lock) return std::unexpected(sidecar::err(root_lock.error()));
  if (auto root = settle_root(app, state, lib, *root_lock); !root) return std::unexpected(root.error());
  return start_node(app, state, lib, requested, limits);
}

sidecar::Result<KuboNodeStatus> start_kubo_inner(const shell::AppHandle& app, KuboState& state,
                                                 library::LibraryState& lib,
                                                 const std::optional<std::vector<std::string>>& peers,
                                                 const StartLimits& limits) {
  std::lock_guard start(state.start_lock);
  return start_kubo_locked(app, state, lib, peers, limits);
}

namespace {

// The root change proper, from a checked folder; the caller holds the start lock.
sidecar::Result<std::string> change_root_locked(const shell::AppHandle& app, KuboState& state,
                                                library::LibraryState& lib, const fs::path& new_root,
                                                const StartLimits& limits) {
  if (state.shutting_down.load()) return std::unexpected(sidecar::err("Kubo is shutting down."));
  // One change at a time across instances, held through the restart: a second
  // change waits, then starts from the root this one recorded.
  auto root_lock = library::lock_root_change(app);
  if (!root_lock) return std::unexpected(sidecar::err(root_lock.error()));
  auto current = settle_root(app, state, lib, *root_lock);
  if (!current) return std::unexpected(current.error());
  // Choosing the current root again succeeds without stopping the node; "/data/lib/" and
  // "/data/lib" count as equal.
  if (config::same_components(*current, new_root)) return base::text::lossy_utf8(current->native());

  const fs::path old_repo = *current / config::kRepoDirName;
  const fs::path new_repo = new_root / config::kRepoDirName;
  struct stat st;
  // lstat makes a symbolic link count as a repository even if its target is gone. same_repo rules
  // out a new root that leads to the same folder through a link; then the root is recorded without
  // a move.
  const bool move = ::lstat(old_repo.c_str(), &st) == 0 && !same_repo(old_repo, new_repo);
  // What a copy could not take is said while the node still runs.
  if (move && library::crosses_devices(old_repo, new_root)) {
    if (auto c = library::check_copyable(old_repo); !c) return std::unexpected(sidecar::err(c.error()));
  }

  // The node has to be down before its repository moves. The checks above come first so that a
  // refusal leaves it running.
  if (auto t = takeover_api(state, limits); !t) return std::unexpected(t.error());
  {
    std::lock_guard lock(state.mutex);
    // Both cached paths, this one and the library root below, are dropped so that the restart does
    // not pick up the old location.
    state.inner.repo_dir.reset();
  }
  {
    std::lock_guard lock(lib.mutex);
    lib.root.reset();
  }
  auto recorded = library::change_root(*root_lock, lib, *current, new_root, move);
  if (!recorded) return std::unexpected(sidecar::err(recorded.error()));
  // The new root is already recorded, so a shutdown at this point reports success and skips the
  // restart.
  if (state.shutting_down.load()) return base::text::lossy_utf8(recorded->native());
  // No peers are requested, so peers_for_start works from the environment, the defaults and the
  // stored peers. If this start fails the caller gets its error, but the root change stands.
  if (auto started = start_node(app, state, lib, std::nullopt, limits); !started)
    return std::unexpected(started.error());
  return base::text::lossy_utf8(recorded->native());
}

}  // namespace

sidecar::Result<std::string> set_library_root(const shell::AppHandle& app, KuboState& state, library::LibraryState& lib,
                                              const std::string& path, const StartLimits& limits) {
  // Checked before taking the lock, so a bad folder is refused at once even while a long start is
  // running.
  auto validated = library::validate_library_root(fs::path(path));
  if (!validated) return std::unexpected(sidecar::err(validated.error()));
  std::lock_guard start(state.start_lock);
  return change_root_locked(app, state, lib, *validated, limits);
}

// Returns the outcome through done. The task copies app and owns path but refers to state and lib,
// which must outlive it.
void set_library_root(const shell::AppHandle& app, KuboState& state, library::LibraryState& lib, std::string path,
                      std::function<void(sidecar::Result<std::string>)> done) {
  // The folder is checked on the pool too: it touches the disk, which the
  // threads that take quick calls never do.
  sidecar::under_start_lock<std::string>(
      app, state.start_lock,
      [app, &state, &lib, path = std::move(path)]() -> sidecar::Result<std::string> {
        auto validated = library::validate_library_root(fs::path(path));
        if (!validated) return std::unexpected(sidecar::err(validated.error()));
        return change_root_locked(app, state, lib, *validated, {});
      },
      std::move(done));
}

void start_kubo(const shell::AppHandle& app, KuboState& state, library::LibraryState& lib,
                std::optional<std::vector<std::string>> peers,
                std::function<void(sidecar::Result<KuboNodeStatus>)> done) {
  sidecar::under_start_lock<KuboNodeStatus>(
      app, state.start_lock,
      [app, &state, &lib, peers = std::move(peers)] { return start_kubo_locked(app, state, lib, peers, {}); },
      std::move(done));
}

// Does not take the start lock, so it need not wait for a start in progress. A child that is
// spawned but not yet recorded is caught by start_node's check of state.quitting.
void shutdown_owned(KuboState& state) {
  std::lock_guard lock(state.mutex);
  sidecar::stop_owned(state.inner.spare_fd, state.inner.child);
}

bool release_owned_for_update(KuboState& state, std::chrono::milliseconds down_wait) {
  // Set before waiting for the start lock: a start already running finishes first and its child is
  // stopped below, while one that gets the lock later sees the flag. Nothing here clears it again.
  state.shutting_down.store(true);
  {
    std::lock_guard start(state.start_lock);
    bool running;
    {
      std::lock_guard lock(state.mutex);
      running = sidecar::child_running(state.inner.child);
    }
    // Asked only when our own child runs, so a foreign node on the port is left alone; it then
    // makes the wait below run out and the result false.
    if (running) api::request_api_shutdown();
    shutdown_owned(state);
  }
  return api::wait_for_api_down(down_wait);
}

}  // namespace kubo
