/*
 * Brings the program up and takes it down again. run creates the shared states, hands them to the
 * shell's builder, builds the context on a separate thread and enters the run loop. The setup hook
 * goes through run_setup, which ends by starting the two daemons in the background. On the way
 * out, the run loop's callback holds back the exit while a thread runs stop_sidecars, then that
 * thread sets exit_allowed and asks for the exit again. The states are held by shared pointers, so
 * background work keeps them alive.
 */
#include "desktop/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "desktop/config.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/tray.hpp"
#include "desktop/webview_watch.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/kubo/kubo.hpp"
#include "previews/session.hpp"
#include "qm_assets.hpp"
#include "shell/file_log.hpp"
#include "shell/log.hpp"
#include "update/commands.hpp"

namespace lib {

namespace {
constexpr const char* kTarget = "app_lib";
}

States create_states() {
  States s;
  s.wallet = wallet::WalletState::create();
  s.ceramic = ceramic::CeramicState::create();
  s.kubo =
      std::make_shared<kubo::KuboState>(sidecar::env_csv_or(kubo::kBootstrapEnvVar, kubo::default_bootstrap_peers()));
  s.library = std::make_shared<library::LibraryState>();
  s.folder_download = std::make_shared<fs_download::FolderDownloadState>();
  s.archive_save = std::make_shared<archive_save::ArchiveSaveState>();
  s.replace_job = std::make_shared<desktop_update::AppImageReplaceJob>();
  return s;
}

// A failing log or tray ends setup at once with its error, and then neither daemon is started. The
// log has to come before the daemon starts, whose outcomes are written to it. Without a main
// window its four steps are skipped and the rest still runs.
std::expected<void, std::string> run_setup(const SetupSteps& s) {
  s.remove_appimage_backup();
  if (auto r = s.register_log(); !r) return r;
  if (s.has_main_window()) {
    s.watch_main_window();
    s.maximize();
    s.show();
    s.focus();
  }
  if (auto r = s.setup_tray(); !r) return r;
  s.spawn_ceramic_auto_start();
  s.spawn_kubo_auto_start();
  return {};
}

std::expected<void, std::string> register_app_log(shell::App& app) {
  auto dir = app.handle().paths().app_log_dir();
  if (!dir) return std::unexpected(dir.error());
  shell::log::FileLogConfig cfg;
  cfg.dir = *dir;
  auto logger = shell::log::open_file_logger(std::move(cfg));
  if (!logger) return std::unexpected(logger.error());
  shell::log::install(*logger);
  shell::log::set_max_level(shell::log::Level::Info);
  app.register_facility(log_facility());
  return {};
}

// A failed start is only a warning: the program runs on without that daemon.
void log_sidecar_start(const std::string& name, const sidecar::Result<std::string>& outcome) {
  if (outcome)
    shell::log::info(kTarget, "{}: {}", name, *outcome);
  else
    shell::log::warn(kTarget, "{} start deferred: {}", name, outcome.error().text());
}

namespace {

[[noreturn]] void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace

// Stops Ceramic on a second thread while this one stops the IPFS node, so the wait is nearer the
// longer stop than the sum: 5 s and 8 s take about 8 s, not 13. The exit thread and the Exit event
// both call this, so it may run twice in one process.
void stop_sidecars(ceramic::CeramicState& ceramic_state, kubo::KuboState& kubo_state) {
  std::thread ceramic_stop;
  try {
    ceramic_stop = std::thread([&ceramic_state] { ceramic::shutdown_owned(ceramic_state); });
  } catch (const std::system_error&) {
    // No thread to spare: stop the Ceramic node here, before the IPFS node.
    ceramic::shutdown_owned(ceramic_state);
  }
  // Marked first, so a start asked for meanwhile (the page's node watch) only
  // reports status. The stop takes no start lock: a start under way is cut
  // short at its next wait instead, and a node it spawns after this point it
  // stops itself, so no node is left running behind the stop.
  kubo_state.shutting_down.store(true);
  kubo_state.quitting.raise();
  bool running;
  {
    // Held just for the check, so the API request below does not keep others from the state while
    // it waits.
    std::lock_guard lock(kubo_state.mutex);
    running = sidecar::child_running(kubo_state.inner.child);
  }
  if (running) kubo::api::request_api_shutdown();
  kubo::shutdown_owned(kubo_state);
  // Destroying a std::thread that is still joinable would terminate the process; after the
  // fallback above there is no thread to join.
  if (ceramic_stop.joinable()) ceramic_stop.join();
}

// Every event but Exit is treated as a wish to leave. The first is prevented and starts the stop
// thread; another that arrives while the thread works is prevented too but goes no further. Once
// exit_allowed is true, the thread's own request passes through.
shell::RunEventHandler run_event_handler(std::shared_ptr<std::atomic<bool>> exit_allowed,
                                         std::shared_ptr<std::atomic<bool>> shutdown_started,
                                         std::shared_ptr<ceramic::CeramicState> ceramic_state,
                                         std::shared_ptr<kubo::KuboState> kubo_state) {
  return [=](const shell::AppHandle& app, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Exit) {
      // The process ends by _Exit after this event: no destructor would remove it.
      tray::remove_icon_folder();
      preview_listen::preview_stop();
      stop_sidecars(*ceramic_state, *kubo_state);
      return;
    }
    if (exit_allowed->load()) return;
    event.prevent_exit();
    if (shutdown_started->exchange(true)) return;
    // A preview must not play on behind a hidden window, nor hold the
    // runtime's join at exit for as long as its stream lasts.
    preview_listen::preview_stop();
    for (const auto& label : app->window_labels()) app->window_request(label, shell::WindowRequest::Hide);
    try {
      std::thread([app, ceramic_state, kubo_state, exit_allowed] {
        stop_sidecars(*ceramic_state, *kubo_state);
        // Must be set before asking: otherwise this request would be prevented like the first, and
        // with shutdown_started already true nothing would ask again.
        exit_allowed->store(true);
        app->request_exit(0);
      }).detach();
    } catch (const std::system_error&) {
      spawn_failed();
    }
  };
}

// Uses pthreads directly because std::thread cannot set a stack size. The thread writes into job
// on this function's stack, which works because the join comes before job is read or goes away.
shell::AppContext build_context_on_thread() {
  struct Job {
    shell::AppContext context;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          // An exception leaving the thread's start function would end the process there, so it is
          // turned into ok = false and reported after the join.
          try {
            j->context = config::build_context(qm_assets::table());
            j->ok = true;
          } catch (const std::exception&) {
            j->ok = false;
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create a thread with an 8 MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fputs("the generated application configuration failed during its creation\n", stderr);
    std::exit(101);
  }
  // job.context is a member, not a whole local variable, so the return would not move it without
  // std::move.
  return std::move(job.context);
}

void run() {
  States states = create_states();
  auto shutdown_started = std::make_shared<std::atomic<bool>>(false);
  auto exit_allowed = std::make_shared<std::atomic<bool>>(false);

  shell::Builder builder;
  builder.facility(opener_facility());
  builder.facility(dialog_facility());
  builder.facility(deployment_facility());
  register_states(builder, states);
  builder.invoke_handler(invoke_handler);
  builder.setup([ceramic_state = states.ceramic, kubo_state = states.kubo,
                 library_state = states.library](shell::App& app) -> std::expected<void, std::string> {
    shell::AppHandle handle = app.handle();
    // Steps that capture app by reference are called only while this hook runs. The daemon starts
    // copy the handle and the state pointers, since their work goes on after the hook has
    // returned.
    SetupSteps steps;
    steps.remove_appimage_backup = [] { desktop_update::remove_appimage_backup(); };
    steps.register_log = [&app] { return register_app_log(app); };
    steps.has_main_window = [&app] { return app.has_webview(config::kMainWindow); };
    steps.watch_main_window = [handle] { webview_watch::watch(handle, config::kMainWindow); };
    steps.maximize = [handle] { handle->window_request(config::kMainWindow, shell::WindowRequest::Maximize); };
    steps.show = [handle] { handle->window_request(config::kMainWindow, shell::WindowRequest::Show); };
    steps.focus = [handle] { handle->window_request(config::kMainWindow, shell::WindowRequest::Focus); };
    steps.setup_tray = [handle] { return tray::setup_tray(handle, config::default_icon()); };
    // The starts wait on child processes for up to a minute: on the blocking
    // pool, never on an io worker.
    steps.spawn_ceramic_auto_start = [handle, ceramic_state] {
      handle.runtime().spawn_blocking([handle, ceramic_state] {
        auto r = ceramic::auto_start(handle, ceramic_state);
        log_sidecar_start("ceramic", r ? sidecar::Result<std::string>(r->message)
                                       : sidecar::Result<std::string>(std::unexpected(r.error())));
      });
    };
    steps.spawn_kubo_auto_start = [handle, kubo_state, library_state] {
      handle.runtime().spawn_blocking([handle, kubo_state, library_state] {
        auto r = kubo::start_kubo_inner(handle, *kubo_state, *library_state, std::nullopt);
        log_sidecar_start("kubo", r ? sidecar::Result<std::string>(r->message)
                                    : sidecar::Result<std::string>(std::unexpected(r.error())));
      });
    };
    return run_setup(steps);
  });

  shell::AppContext context = build_context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    std::exit(101);
  }
  (*app)->run(run_event_handler(exit_allowed, shutdown_started, states.ceramic, states.kubo));
  std::abort();  // the loop ends the process from inside
}

}  // namespace lib
