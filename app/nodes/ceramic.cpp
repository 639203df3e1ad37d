/*
 * Runs a ceramic-one daemon as a child process and reports on it. A start picks the peers, keeps a
 * matching healthy child, and otherwise frees the port, spawns a new daemon and polls its liveness
 * URL. A periodic watch scans the daemon's logs for signs that its delivery task died and restarts
 * it a limited number of times. Starts are serialized by start_lock, while state.mutex guards the
 * shared Inner data for short stretches; when both are needed, start_lock is taken first. Shutdown
 * takes only the mutex, so it can interrupt a start that is still waiting.
 */
#include "nodes/ceramic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "catalogue_model_ids.hpp"
#include "library/library.hpp"
#include "nodes/port_takeover.hpp"
#include "nodes/sidecar_process.hpp"
#include "shell/log.hpp"

namespace ceramic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTarget = "app_lib::ceramic";
// Has to name the same port as kApiHostPort, which the daemon is told to bind; otherwise a started
// node would never be seen as live.
constexpr const char* kLivenessUrl = "http://127.0.0.1:15101/ceramic/liveness";
// Matched as plain substrings of the daemon's own output, so a daemon that words these messages
// differently would have its failure go unnoticed.
constexpr const char* kStderrFailure = "entered unreachable code";
constexpr const char* kStdoutFailure = "Delivery task closed. shutting down";

// The models the node keeps in sync, by stream id: the model of models first
// (its fixed 29-character id), so the catalogue models' definitions arrive,
// then every catalogue model the page reads, taken from the page's own list at
// build time. That is 1 + 3 ids today; a model the page does not read would
// only fill the store.
constexpr const char* kMetaModelId = "kh4q0ozorrgaq2mezktnrmdwleo1d";
constexpr const char* kChainRpcUrl = "https://arb1.arbitrum.io/rpc";

// A missing log counts as 0 bytes, so everything in a file created later is treated as new.
std::uint64_t size_or_zero(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

const std::vector<std::string>& default_bootstrap_peers() {
  static const std::vector<std::string> peers = {
      "/dns4/ceramic-1.quillmarsh.net/tcp/4101/p2p/12D3KooWFjNfpH9CAXZ6aVoNPNJmvprETUGd76ihDGuXNRYiAQ93",
      "/dns4/ceramic-2.quillmarsh.net/tcp/4101/p2p/12D3KooWEkRmbpHQKKKKb9zpyxob2jgiHT6Gt5dkAttkiPB3bT14",
  };
  return peers;
}

std::shared_ptr<CeramicState> CeramicState::create() {
  auto s = std::make_shared<CeramicState>();
  s->inner.bootstrap_peers = sidecar::env_csv_or(kBootstrapEnvVar, default_bootstrap_peers());
  return s;
}

void to_json(shell::Json& j, const CeramicNodeStatus& s) {
  j = shell::Json::object();
  j["running"] = s.running;
  j["owned"] = s.owned;
  j["live"] = s.live;
  j["apiUrl"] = s.api_url;
  // The key is present even before a store directory is known; its value is then null.
  j["storeDir"] = s.store_dir ? shell::Json(*s.store_dir) : shell::Json(nullptr);
  j["bootstrapPeers"] = s.bootstrap_peers;
  j["message"] = s.message;
}

// Tells only that something answers at the URL, not that it is our child. Ownership is checked
// separately through child_running.
bool probe_liveness(std::uint64_t timeout_ms) {
  return sidecar::http_ok("GET", kLivenessUrl, std::chrono::milliseconds(timeout_ms));
}

// False means either that time ran out or that the wait was cancelled. The starts look at
// state.quitting afterwards to tell the two apart.
bool wait_for_liveness(std::chrono::milliseconds timeout, const sidecar::Cancel* cancel = nullptr) {
  return sidecar::wait_until(timeout, 400ms, true, [] { return probe_liveness(800); }, cancel);
}

// Takes no cancel, so a stop of the program does not shorten this wait.
bool wait_until_down(std::chrono::milliseconds timeout) {
  return sidecar::wait_until(timeout, 200ms, false, [] { return probe_liveness(400); });
}

// Takes the mutex itself, so callers must not hold it. The probe can last 1.5 seconds and
// therefore runs after the lock is released.
CeramicNodeStatus status_inner(CeramicState& state) {
  CeramicNodeStatus s;
  {
    std::lock_guard lock(state.mutex);
    s.owned = sidecar::child_running(state.inner.child);
    if (state.inner.store_dir) s.store_dir = base::text::lossy_utf8(state.inner.store_dir->native());
    s.bootstrap_peers = state.inner.bootstrap_peers;
  }
  s.live = probe_liveness(1500);
  // A foreign process answering on the port gives running without owned, which is the last message
  // case below.
  s.running = s.owned || s.live;
  const auto n = s.bootstrap_peers.size();
  if (!s.live && s.owned)
    s.message = "Owned ceramic-one process is present but not answering liveness.";
  else if (!s.live)
    s.message = "Local ceramic-one is not running.";
  else if (s.owned && n >= 1)
    s.message = fmt::format("Local ceramic-one is live ({} Recon bootstrap peer{}).", n, n == 1 ? "" : "s");
  else if (s.owned)
    s.message = "Local ceramic-one is live (no Recon bootstrap peers \u2014 catalog will not sync).";
  else
    s.message = fmt::format("Port {} is occupied by another process (not the quillmarsh sidecar).", kApiHostPort);
  return s;
}

// Returns the text added to a log since a mark. With a mark of 500, a file of 800 bytes yields the
// last 300, and a file of 200 is read from 0. Errors and text that is not valid UTF-8 give an
// empty string, which callers see as no new output.
std::string read_appended(const fs::path& file, std::uint64_t offset) {
  // Anyone may have put something at a log's name: a FIFO is not waited on
  // and a device is not read.
  auto fd = base::file::open_regular(file);
  if (!fd) return {};
  struct stat st;
  // If fstat fails the size is 0, the loop does not run and the result is empty.
  const std::uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A file shorter than the mark was rotated or truncated: read it whole.
  std::uint64_t start = size < offset ? 0 : offset;
  // Of more than the cap, only the newest lines are read, from a line's start.
  const bool cut = size - start > base::file::kDefaultReadCap;
  if (cut) start = size - base::file::kDefaultReadCap;
  std::string out;
  char buf[8192];
  // Up to the size seen now: a log still being written cannot keep this going.
  for (std::uint64_t at = start; at < size;) {
    const ssize_t n = ::pread(fd->get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - at)),
                              static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    // The file shrank while it was being read; what was collected so far is kept.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  // A capped read usually begins inside a line, perhaps inside a multi-byte character, which would
  // fail the UTF-8 check below. Dropping everything through the first newline removes that; with
  // no newline at all nothing is kept.
  if (cut) out.erase(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
  if (!base::text::is_utf8(out)) return {};
  return out;
}

// Remembers the current log sizes so that failure messages from earlier runs are not blamed on the
// new child. The caller holds state.mutex.
void mark_sidecar_logs(Inner& inner, const fs::path& log_dir) {
  inner.log_dir = log_dir;
  inner.stderr_mark = size_or_zero(log_dir / kStderrLog);
  inner.stdout_mark = size_or_zero(log_dir / kStdoutLog);
}

bool delivery_died_since_spawn(const Inner& inner) {
  if (!inner.log_dir) return false;
  const std::string err = read_appended(*inner.log_dir / kStderrLog, inner.stderr_mark);
  const std::string out = read_appended(*inner.log_dir / kStdoutLog, inner.stdout_mark);
  return err.find(kStderrFailure) != std::string::npos || out.find(kStdoutFailure) != std::string::npos;
}

// The caller holds state.mutex. Creating the p2p folder also creates the store above it.
sidecar::Result<fs::path> ensure_store_dir(const shell::AppHandle& app, Inner& inner) {
  if (inner.store_dir) return *inner.store_dir;
  auto data = library::app_data_dir(app);
  if (!data) return std::unexpected(sidecar::err(data.error()));
  const fs::path store = *data / "ceramic-one";
  std::error_code ec;
  fs::create_directories(store / "p2p", ec);
  if (ec) return std::unexpected(sidecar::SidecarError::io(ec));
  // Remembered only after the folders exist, so a failed attempt is tried again at the next start.
  inner.store_dir = store;
  return store;
}

// The key directory must be the p2p folder that ensure_store_dir creates.
std::vector<std::string> daemon_args(const fs::path& store, const std::vector<std::string>& peers) {
  // One argument, the ids separated by commas without spaces.
  const std::string interests = fmt::format("{},{}", kMetaModelId, kCatalogueModelIds);
  std::vector<std::string> a = {"daemon",
                                "--pipeline",
                                "false",
                                "--store-dir",
                                store.string(),
                                "--p2p-key-dir",
                                (store / "p2p").string(),
                                "--network",
                                "local",
                                "--local-network-id",
                                "2",
                                "--bind-address",
                                kApiHostPort,
                                "--metrics-bind-address",
                                "127.0.0.1:19466",
                                "--swarm-addresses",
                                "/ip4/0.0.0.0/tcp/14121",
                                "--extra-interests",
                                interests,
                                "--event-validation",
                                "true",
                                "--additional-chain-rpc-urls",
                                kChainRpcUrl,
                                "--experimental-features",
                                "--flight-sql-bind-address",
                                "127.0.0.1:15102"};
  // An unset, blank or non-UTF-8 variable adds no argument, so the flag never appears without a
  // value.
  if (const char* ext = std::getenv("CERAMIC_EXTERNAL_SWARM_ADDRESSES"); ext && base::text::is_utf8(ext)) {
    auto trimmed = base::text::trim(ext);
    if (!trimmed.empty()) {
      a.push_back("--external-swarm-addresses");
      a.emplace_back(trimmed);
    }
  }
  // The flag is repeated for each peer: two peers add four arguments, an empty list adds none.
  for (const auto& p : peers) {
    a.push_back("--extra-ceramic-peer-addresses");
    a.push_back(p);
  }
  return a;
}

// Output goes to log files when there is a log directory and is discarded otherwise. If the
// directory is known but its logs cannot be opened, the start fails, since the delivery check
// depends on them.
sidecar::Result<sidecar::ChildProcess> spawn_daemon(const shell::AppHandle& app, const fs::path& exe,
                                                    const fs::path& store, const std::vector<std::string>& peers) {
  sidecar::Command cmd;
  cmd.program = exe;
  sidecar::apply_sidecar_log_env(cmd);
  cmd.set_env("CERAMIC_ONE_DB_OPTIMIZE", "false");
  cmd.args = daemon_args(store, peers);
  auto failed = [](const std::error_code& ec) {
    return std::unexpected(
        sidecar::err(fmt::format("failed to spawn ceramic-one: {}", sidecar::SidecarError::io(ec).text())));
  };
  std::expected<sidecar::ChildProcess, std::error_code> child;
  if (auto dir = sidecar::app_log_dir(app)) {
    auto logs = sidecar::open_sidecar_logs(*dir, "ceramic-one");
    if (!logs) return failed(logs.error());
    child = sidecar::spawn_watched_stdio(cmd, sidecar::StdioTarget::file(std::move(logs->stdout_file)),
                                         sidecar::StdioTarget::file(std::move(logs->stderr_file)), true);
  } else {
    child = sidecar::spawn_watched_stdio(cmd, sidecar::StdioTarget::discard(), sidecar::StdioTarget::discard(), true);
  }
  if (!child) return failed(child.error());
  return std::move(*child);
}

// Frees the port in two steps: our own child is stopped first, and only if something still answers
// are the port's listeners dealt with. The mutex is released before the slow probing.
sidecar::Result<void> takeover_api(CeramicState& state, const StartLimits& limits) {
  {
    std::lock_guard lock(state.mutex);
    sidecar::stop_owned(state.inner.spare_fd, state.inner.child);
  }
  // Only processes named like our daemons or their wrapper are stopped.
  if (probe_liveness(800)) sidecar::kill_tcp_listeners(kApiPort);
  // A listener that was not stopped keeps answering, so the start ends here with an error instead
  // of spawning a daemon that could not bind the port.
  if (!wait_until_down(limits.port_free_wait))
    return std::unexpected(sidecar::err(
        fmt::format("Port {} is still in use after shutdown. Quit leftover ceramic-one and retry.", kApiHostPort)));
  std::this_thread::sleep_for(300ms);
  return {};
}

// For callers that may block: it waits for start_lock and then for the whole start.
// start_ceramic_locked expects that lock to be held already.
sidecar::Result<CeramicNodeStatus> start_ceramic_inner(const shell::AppHandle& app, CeramicState& state,
                                                       const std::optional<std::vector<std::string>>& requested,
                                                       const StartLimits& limits) {
  std::lock_guard start(state.start_lock);
  return start_ceramic_locked(app, state, requested, limits);
}

void start_ceramic(const shell::AppHandle& app, std::shared_ptr<CeramicState> state,
                   std::optional<std::vector<std::string>> peers,
                   std::function<void(sidecar::Result<CeramicNodeStatus>)> done) {
  auto& lock = state->start_lock;
  // The closure holds its own shared_ptr to the state, which also keeps the referenced start_lock
  // alive while the work is pending.
  sidecar::under_start_lock<CeramicNodeStatus>(
      app, lock, [app, state, peers = std::move(peers)] { return start_ceramic_locked(app, *state, peers, {}); },
      std::move(done));
}

namespace {

// A start cut short by the program's stop: a node it spawned after the stop
// had run is stopped here, so none is left behind.
CeramicNodeStatus stopped_meanwhile(CeramicState& state) {
  // shutdown_owned takes state.mutex, so this must be called without it. Running it a second time
  // only sets flags that are already set and stops the late child.
  shutdown_owned(state);
  return status_inner(state);
}

}  // namespace

// The caller holds start_lock. A running child with the same peers and working delivery is kept;
// changed peers, a dead delivery task or no child lead to a takeover and a new spawn.
sidecar::Result<CeramicNodeStatus> start_ceramic_locked(const shell::AppHandle& app, CeramicState& state,
                                                        const std::optional<std::vector<std::string>>& requested,
                                                        const StartLimits& limits) {
  // After a stop, a start is not an error: it reports the status and spawns nothing.
  if (state.shutting_down.load()) return status_inner(state);

  std::vector<std::string> peers;
  bool running = false, died = false;
  {
    std::lock_guard lock(state.mutex);
    auto p =
        sidecar::peers_for_start(kBootstrapEnvVar, default_bootstrap_peers(), requested, state.inner.bootstrap_peers);
    if (!p) return std::unexpected(p.error());
    peers = std::move(*p);
    running = sidecar::child_running(state.inner.child);
    // A dead delivery task counts only when the peers are unchanged. Changed peers force a new
    // spawn anyway, and that one should not use up a delivery restart.
    const bool same = state.inner.bootstrap_peers == peers;
    died = running && same && delivery_died_since_spawn(state.inner);
  }

  if (running && !died) {
    bool same;
    {
      std::lock_guard lock(state.mutex);
      same = state.inner.bootstrap_peers == peers;
    }
    if (same) {
      // A child that does not answer yet may still be starting up, so it gets the full liveness
      // wait instead of being replaced.
      if (probe_liveness(1500)) return status_inner(state);
      if (!wait_for_liveness(limits.liveness_wait, &state.quitting)) {
        // Stopped meanwhile: the start only reports, as one asked after the stop does.
        if (state.quitting.raised()) return stopped_meanwhile(state);
        return std::unexpected(sidecar::err("ceramic-one started but /ceramic/liveness did not become ready in time"));
      }
      return status_inner(state);
    }
  }
  if (died) {
    // At the limit the running node is left as it is and only its status is returned.
    if (state.delivery_restarts.load() >= kDeliveryRestartLimit) return status_inner(state);
    // fetch_add returns the old value, so the added 1 numbers this restart: the first one is
    // logged as 1.
    const unsigned n = state.delivery_restarts.fetch_add(1) + 1u;
    shell::log::warn(kTarget, "ceramic-one delivery task died; restart {}/{}", n, unsigned{kDeliveryRestartLimit});
  }

  // This stops the old child, so a failure in a later step leaves no owned node from before. The
  // new daemon needs the port free before it is spawned.
  if (auto t = takeover_api(state, limits); !t) return std::unexpected(t.error());
  auto exe = sidecar::resolve_binary(app, "ceramic-one", "ceramic-one", "Run scripts/fetch-ceramic-one-trusted.sh");
  if (!exe) return std::unexpected(exe.error());
  fs::path store;
  {
    std::lock_guard lock(state.mutex);
    auto s = ensure_store_dir(app, state.inner);
    if (!s) return std::unexpected(s.error());
    store = *s;
    // Stored so that the next start can compare its peers with those this daemon was given.
    state.inner.bootstrap_peers = peers;
  }
  auto child = spawn_daemon(app, *exe, store, peers);
  if (!child) return std::unexpected(child.error());
  {
    std::lock_guard lock(state.mutex);
    // The child is handed to the state before the liveness wait, so shutdown_owned can find and
    // stop it while this start is still waiting.
    state.inner.child = std::move(*child);
    if (auto dir = sidecar::app_log_dir(app)) mark_sidecar_logs(state.inner, *dir);
  }
  if (!wait_for_liveness(limits.liveness_wait, &state.quitting)) {
    if (state.quitting.raised()) return stopped_meanwhile(state);
    // The child is not stopped on a timeout. A later start with the same peers finds it running
    // and waits for it again.
    return std::unexpected(sidecar::err("ceramic-one started but /ceramic/liveness did not become ready in time"));
  }
  return status_inner(state);
}

namespace {

// One round of the watch; false ends it.
bool watch_round(const shell::AppHandle& app, CeramicState& state) {
  if (state.shutting_down.load()) return false;
  bool died;
  {
    std::lock_guard lock(state.mutex);
    // Only a child that is still alive with a dead delivery task is restarted. One that has exited
    // or was never started is left alone, and the watch goes on.
    died = sidecar::child_running(state.inner.child) && delivery_died_since_spawn(state.inner);
  }
  if (!died) return true;
  // Ends the watch for good: watch_started stays set, so ensure_delivery_watch will not begin
  // another.
  if (state.delivery_restarts.load() >= kDeliveryRestartLimit) return false;
  // A failed restart is only logged, and the next round still takes place.
  if (auto r = start_ceramic_inner(app, state, std::nullopt); !r)
    shell::log::warn(kTarget, "ceramic-one delivery restart failed: {}", r.error().text());
  return true;
}

void schedule_watch(const shell::AppHandle& app, std::shared_ptr<CeramicState> state,
                    std::chrono::milliseconds interval) {
  // A timer on the runtime; the round itself may restart the node, which
  // waits up to its liveness deadline, so it runs on the blocking pool.
  auto timer = std::make_shared<asio::steady_timer>(app.runtime().io(), interval);
  // The handler captures the timer because nothing else owns it; without that it would be
  // destroyed on return and the wait cancelled.
  timer->async_wait([app, state, interval, timer](const std::error_code& ec) {
    if (ec) return;
    app.runtime().spawn_blocking([app, state, interval] {
      // The next timer is set only after the round has finished, so rounds do not overlap and a
      // long restart delays the next check.
      if (watch_round(app, *state)) schedule_watch(app, state, interval);
    });
  });
}

}  // namespace

void ensure_delivery_watch(const shell::AppHandle& app, std::shared_ptr<CeramicState> state,
                           std::chrono::milliseconds interval) {
  // The exchange lets exactly one caller through, even when several arrive at once. Later calls
  // have no effect, whatever interval they pass.
  if (state->watch_started.exchange(true)) return;
  schedule_watch(app, std::move(state), interval);
}

sidecar::Result<CeramicNodeStatus> auto_start(const shell::AppHandle& app, std::shared_ptr<CeramicState> state) {
  auto r = start_ceramic_inner(app, *state, std::nullopt);
  // Begun even when the start failed, so a node started later by other means is watched too.
  ensure_delivery_watch(app, state);
  return r;
}

// The flags are set before the mutex is taken, so a start stuck in its liveness wait is told to
// give up. start_lock is deliberately not needed here: waiting for it would mean waiting for that
// start.
void shutdown_owned(CeramicState& state) {
  state.shutting_down.store(true);
  state.quitting.raise();
  std::lock_guard lock(state.mutex);
  sidecar::stop_owned(state.inner.spare_fd, state.inner.child);
}

bool release_owned_for_update(CeramicState& state, std::chrono::milliseconds down_wait) {
  // Set before waiting for start_lock, so starts queued behind the current one return without
  // spawning once they get the lock.
  state.shutting_down.store(true);
  {
    // Waits for a start in progress to end, so no child can be spawned after the stop below.
    std::lock_guard start(state.start_lock);
    shutdown_owned(state);
  }
  // True means nothing answers on the port any more. A foreign process that keeps answering makes
  // this false even though our own child is gone.
  return wait_until_down(down_wait);
}

}  // namespace ceramic
