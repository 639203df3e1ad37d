#pragma once
// Start-up of the program: the shared state objects, the setup hook, the run
// loop's event callback, and the entry `run`.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "library/state.hpp"
#include "nodes/ceramic.hpp"
#include "nodes/kubo/state.hpp"
#include "nodes/sidecar.hpp"
#include "shell/builder.hpp"
#include "update/types.hpp"
#include "wallet/state.hpp"

namespace lib {

// The seven shared state objects, in the order of their registration.
struct States {
  std::shared_ptr<wallet::WalletState> wallet;
  std::shared_ptr<ceramic::CeramicState> ceramic;
  std::shared_ptr<kubo::KuboState> kubo;
  std::shared_ptr<library::LibraryState> library;
  std::shared_ptr<fs_download::FolderDownloadState> folder_download;
  std::shared_ptr<archive_save::ArchiveSaveState> archive_save;
  std::shared_ptr<desktop_update::AppImageReplaceJob> replace_job;
};

// Creates the first six in order (the bootstrap list of the IPFS node read from
// IPFS_BOOTSTRAP_ADDRS now) and the self-update job flags.
[[nodiscard]] States create_states();

// Registers them in order; `Registry` is the shell's builder or a state registry.
template <class Registry>
void register_states(Registry& r, const States& s) {
  r.manage(s.wallet);
  r.manage(s.ceramic);
  r.manage(s.kubo);
  r.manage(s.library);
  r.manage(s.folder_download);
  r.manage(s.archive_save);
  r.manage(s.replace_job);
}

// The steps of the setup hook, in order; tests replace them to watch the order.
struct SetupSteps {
  std::function<void()> remove_appimage_backup;
  std::function<std::expected<void, std::string>()> register_log;
  std::function<bool()> has_main_window;
  std::function<void()> watch_main_window;
  std::function<void()> maximize, show, focus;  // results dropped
  std::function<std::expected<void, std::string>()> setup_tray;
  std::function<void()> spawn_ceramic_auto_start;
  std::function<void()> spawn_kubo_auto_start;
};
[[nodiscard]] std::expected<void, std::string> run_setup(const SetupSteps& steps);

// Registers the application log on the running program (folder, file, facility).
[[nodiscard]] std::expected<void, std::string> register_app_log(shell::App& app);

// One record of a daemon's start: a warning "{} start deferred: {}" on failure,
// "{}: {}" at info level on success.
void log_sidecar_start(const std::string& name, const sidecar::Result<std::string>& outcome);

// Blocks until both daemons the program started have been stopped.
void stop_sidecars(ceramic::CeramicState& ceramic, kubo::KuboState& kubo);

// The run loop's event callback: refuses exit until the daemons are stopped.
[[nodiscard]] shell::RunEventHandler run_event_handler(std::shared_ptr<std::atomic<bool>> exit_allowed,
                                                       std::shared_ptr<std::atomic<bool>> shutdown_started,
                                                       std::shared_ptr<ceramic::CeramicState> ceramic,
                                                       std::shared_ptr<kubo::KuboState> kubo);

// Names a JSON file whose settings the page takes over its compiled-in ones
// (the development chain's endpoint and contracts); unset in a deployment.
inline constexpr const char* kDeploymentVar = "QM_DEPLOYMENT";
// The page script that hands the settings file's object to the page as
// `window.__QM_DEPLOYMENT__`, or why the text is not settings.
[[nodiscard]] std::expected<std::string, std::string> deployment_script(std::string_view text);
[[nodiscard]] shell::Facility deployment_facility();

// The application's facilities: the URL opener, the dialog and the log.
[[nodiscard]] shell::Facility opener_facility();
[[nodiscard]] shell::Facility dialog_facility();
[[nodiscard]] shell::Facility log_facility();
// Glob of the opener's scopes: "*" and "**" match any run of characters.
[[nodiscard]] bool url_pattern_matches(std::string_view pattern, std::string_view url);
[[nodiscard]] bool opener_url_allowed(std::string_view url);

// Builds the application context on a thread of its own with an 8 MiB stack.
// Exits with status 101 when that thread cannot be made or the build fails.
[[nodiscard]] shell::AppContext build_context_on_thread();

// The program: never returns.
[[noreturn]] void run();

}  // namespace lib
