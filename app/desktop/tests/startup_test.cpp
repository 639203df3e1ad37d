// Start-up: the state objects as created from the environment, the setup
// hook's order and failures, the daemon start records, and the entry program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop/lib.hpp"
#include "nodes/kubo/kubo.hpp"
#include "previews/session.hpp"
#include "shell/log.hpp"
#include "testing/test_support.hpp"

namespace {

using EnvVar = qm_test::EnvGuard;

TEST(States, IpfsBootstrapListFromTheEnvironment) {
  // The table below leans on this count: with two built-in peers, the rows that fall back to them
  // can't be mistaken for the row that expects an empty list.
  const auto& builtin = kubo::default_bootstrap_peers();
  ASSERT_EQ(builtin.size(), 2u);
  struct Case {
    // A null pointer means the variable is unset, which is a case apart from one that is set to an
    // empty string.
    const char* value;
    std::vector<std::string> expected;
  };
  // Unset, empty and blank values give the built-in list. Once there is a comma, the value is
  // split, each piece is trimmed and empty pieces are dropped, so the fourth row gives two
  // addresses. A lone "," leaves no piece at all, and that empty list stands: it does not fall
  // back to the built-in peers.
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, builtin},
           {"", builtin},
           {"   ", builtin},
           {" /ip4/1.2.3.4/tcp/1/p2p/A , , /dns4/x/tcp/2/p2p/B ", {"/ip4/1.2.3.4/tcp/1/p2p/A", "/dns4/x/tcp/2/p2p/B"}},
           {",", {}},
       }) {
    // Set before create_states() is called, since the list is taken from the environment there.
    EnvVar v("IPFS_BOOTSTRAP_ADDRS", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    auto s = lib::create_states();
    EXPECT_EQ(s.kubo->inner.bootstrap_peers, c.expected) << (c.value ? c.value : "(unset)");
    EXPECT_FALSE(s.kubo->inner.repo_dir.has_value());
    EXPECT_FALSE(s.kubo->shutting_down.load());
  }
}

TEST(States, RegisteredInOrderWithTheirDefaults) {
  shell::StateRegistry r;
  auto s = lib::create_states();
  lib::register_states(r, s);
  // The vectors are compared element by element, so two states registered in swapped order fail
  // just as a missing one does.
  std::vector<std::type_index> expected = {typeid(wallet::WalletState),
                                           typeid(ceramic::CeramicState),
                                           typeid(kubo::KuboState),
                                           typeid(library::LibraryState),
                                           typeid(fs_download::FolderDownloadState),
                                           typeid(archive_save::ArchiveSaveState),
                                           typeid(desktop_update::AppImageReplaceJob)};
  EXPECT_EQ(r.order(), expected);
  EXPECT_EQ(s.wallet->chain_id, 421614u);
  EXPECT_FALSE(s.wallet->confirm_signatures);
  EXPECT_TRUE(s.wallet->auto_send_rewards);
  EXPECT_FALSE(s.library->root.has_value());
  EXPECT_FALSE(s.folder_download->picked.has_value());
  EXPECT_EQ(s.archive_save->next_id.load(), 0u);
  // One check for three flags: it fails if any of them is set, without telling which.
  EXPECT_FALSE(s.replace_job->running || s.replace_job->cancel_requested || s.replace_job->replacing);
}

// The setup hook's steps, recorded in the order they run.
struct Recorder {
  std::vector<std::string> calls;
  bool has_main = true;
  // An error set here makes that step fail with this text; left empty, the step succeeds.
  std::optional<std::string> log_error, tray_error;

  // The steps capture this, so the recorder has to outlive the returned SetupSteps and stay where
  // it is until they have run.
  lib::SetupSteps steps() {
    lib::SetupSteps s;
    // Makes a step that only notes its name. The pointer n is copied into the step and stays valid
    // because the callers pass string literals.
    auto rec = [this](const char* n) { return [this, n] { calls.push_back(n); }; };
    s.remove_appimage_backup = rec("backup");
    s.register_log = [this]() -> std::expected<void, std::string> {
      // Noted before the error is looked at, so a failing step is itself part of the expected
      // calls, as in {"backup", "log"}.
      calls.push_back("log");
      if (log_error) return std::unexpected(*log_error);
      return {};
    };
    // A question, not a step: it is not recorded, and shows only in whether the four window steps
    // follow.
    s.has_main_window = [this] { return has_main; };
    s.watch_main_window = rec("watch");
    s.maximize = rec("maximize");
    s.show = rec("show");
    s.focus = rec("focus");
    s.setup_tray = [this]() -> std::expected<void, std::string> {
      calls.push_back("tray");
      if (tray_error) return std::unexpected(*tray_error);
      return {};
    };
    s.spawn_ceramic_auto_start = rec("ceramic");
    s.spawn_kubo_auto_start = rec("kubo");
    return s;
  }
};

TEST(SetupHook, StepsRunInOrder) {
  struct Case {
    const char* name;
    bool has_main;
    std::optional<std::string> log_error, tray_error;
    std::vector<std::string> calls;
    bool ok;
  };
  // The first failing step ends the run, and its error becomes the result. A missing main window
  // is no failure: of the nine calls, the four from "watch" to "focus" drop out, the other five
  // keep their order and the result is a success.
  for (const Case& c : std::initializer_list<Case>{
           {"all well",
            true,
            {},
            {},
            {"backup", "log", "watch", "maximize", "show", "focus", "tray", "ceramic", "kubo"},
            true},
           {"log fails: no window, tray or daemons", true, "cannot create log folder", {}, {"backup", "log"}, false},
           {"tray fails: window up, no daemons",
            true,
            {},
            "no tray",
            {"backup", "log", "watch", "maximize", "show", "focus", "tray"},
            false},
           {"no main window", false, {}, {}, {"backup", "log", "tray", "ceramic", "kubo"}, true},
       }) {
    Recorder r;
    r.has_main = c.has_main;
    r.log_error = c.log_error;
    r.tray_error = c.tray_error;
    // The calls are read right after this returns, so run_setup has to run the steps before
    // returning, not hand them to a thread.
    auto result = lib::run_setup(r.steps());
    EXPECT_EQ(r.calls, c.calls) << c.name;
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // A row with ok false must set one of the two errors, because tray_error is read without a
      // check when log_error is empty.
      EXPECT_EQ(result.error(), c.log_error ? *c.log_error : *c.tray_error) << c.name;
    }
  }
}

// Catches records for the start records' check.
struct Capture : shell::log::Logger {
  // Guards both vectors, since a logger installed for the process can be called from several
  // threads.
  std::mutex m;
  std::vector<std::pair<shell::log::Level, std::string>> records;
  // Runs in step with records: entry i of both comes from the same write, under one lock.
  std::vector<std::string> targets;
  void write(const shell::log::Record& r) override {
    std::lock_guard lock(m);
    records.emplace_back(r.level, std::string(r.message));
    targets.emplace_back(r.target);
  }
};

TEST(SetupHook, DaemonStartRecords) {
  // Static, so that the logger lives on after the test body; it is installed for the whole process
  // and the test does not take it out again.
  static auto capture = std::make_shared<Capture>();
  if (!shell::log::install(capture)) GTEST_SKIP() << "another logger is installed in this process";
  shell::log::set_max_level(shell::log::Level::Info);
  // A failed start is logged as a warning with the error's text after "start deferred:", a
  // successful one at Info level with the daemon's name before its text.
  lib::log_sidecar_start("ceramic", std::unexpected(sidecar::err("ceramic-one not found")));
  lib::log_sidecar_start("kubo", std::string("Kubo started"));
  // Held to the end of the test. Logging from this thread further down would try to lock m a
  // second time.
  std::lock_guard lock(capture->m);
  ASSERT_EQ(capture->records.size(), 2u);
  EXPECT_EQ(capture->records[0].first, shell::log::Level::Warn);
  EXPECT_EQ(capture->records[0].second, "ceramic start deferred: ceramic-one not found");
  EXPECT_EQ(capture->records[1].first, shell::log::Level::Info);
  EXPECT_EQ(capture->records[1].second, "kubo: Kubo started");
  EXPECT_EQ(capture->targets, (std::vector<std::string>{"app_lib", "app_lib"}));
}

TEST(Shutdown, ExitIsRefusedUntilTheStopHasRun) {
  auto s = lib::create_states();
  // Both flags are shared by the test, the handler and the stop it starts. This one lets an exit
  // through once it is true; started marks that a stop has begun, so that it is begun once.
  auto exit_allowed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto handler = lib::run_event_handler(exit_allowed, started, s.ceramic, s.kubo);

  // A host that records exit requests and window requests.
  struct Host : shell::AppHost {
    shell::PathResolver p{"x", "x"};
    shell::StateRegistry r;
    // Atomic, because the stop thread asks for the exit while the test's own thread polls the
    // counter.
    std::atomic<int> exits{0}, hides{0};
    const shell::PathResolver& paths() const override { return p; }
    // Handling an exit request must not need the runtime; a call here ends the test program at
    // once.
    shell::Runtime& runtime() override { std::abort(); }
    const shell::StateRegistry& states() const override { return r; }
    void emit(std::string_view, const shell::Json&) override {}
    std::optional<std::filesystem::path> pick_folder(const std::string&,
                                                     const std::optional<std::filesystem::path>&) override {
      return {};
    }
    std::optional<std::filesystem::path> save_file(const std::string&, const std::string&) override { return {}; }
    void show_message(shell::MessageDialogSpec, std::function<void(bool)>) override {}
    bool window_request(std::string_view, shell::WindowRequest w) override {
      if (w == shell::WindowRequest::Hide) ++hides;
      return true;
    }
    bool has_window(std::string_view) const override { return true; }
    std::vector<std::string> window_labels() const override { return {"main"}; }
    void request_exit(int) override { ++exits; }
    // Runs the work at once on the calling thread, so the test needs no event loop.
    void run_on_loop(std::function<void()> fn) override { fn(); }
    bool on_loop_thread() const override { return true; }
  };
  auto host = std::make_shared<Host>();
  shell::AppHandle app(host);
  // A preview session playing when the person quits.
  const auto playing = preview_listen::replace_current();

  shell::RunEvent first;
  handler(app, first);
  EXPECT_TRUE(first.prevented);
  EXPECT_TRUE(playing.current.stop->load()) << "the preview plays on behind the hidden window";
  // The handler has already stopped the current preview, so there is none left to stop here.
  EXPECT_FALSE(preview_listen::stop_current().has_value());
  EXPECT_TRUE(started->load());
  EXPECT_EQ(host->hides.load(), 1);

  // The stop thread finishes quickly with no daemon to stop, then asks again.
  for (int i = 0; i < 500 && host->exits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait gives up after 500 rounds of 10 ms, about 5 seconds, so a stop that never ends fails
  // here and does not hang the test.
  EXPECT_EQ(host->exits.load(), 1);
  // Has to be true by the time the exit is asked for again; otherwise that second request would be
  // refused like the first.
  EXPECT_TRUE(exit_allowed->load());
  EXPECT_TRUE(s.ceramic->shutting_down.load());
  // The IPFS node is marked too: a start asked for during the stop starts nothing.
  EXPECT_TRUE(s.kubo->shutting_down.load());

  shell::RunEvent again;
  handler(app, again);
  EXPECT_FALSE(again.prevented);
  EXPECT_EQ(host->hides.load(), 1);
}

TEST(Shutdown, ASecondRequestDuringTheStopStartsNothing) {
  auto s = lib::create_states();
  auto exit_allowed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(true);  // a stop is under way
  auto handler = lib::run_event_handler(exit_allowed, started, s.ceramic, s.kubo);
  shell::RunEvent e;
  shell::AppHandle none;
  handler(none, e);  // must not touch the application: nothing to hide, no thread
  EXPECT_TRUE(e.prevented);
  // Only started was set by hand, so a true value here would mean that this request had begun a
  // stop of its own.
  EXPECT_FALSE(s.ceramic->shutting_down.load());
}

std::string program() { return std::string(QM_BIN_DIR) + "/quillmarsh"; }

TEST(EntryProgram, WithoutADisplayBuildingFailsWithStatus101) {
  // env -i: nothing of ours (no display above all) reaches the program.
  const auto r = qm_test::run_program({"/usr/bin/env", "-i", "HOME=/tmp", "PATH=/usr/bin:/bin", program()});
  EXPECT_EQ(r.status, 101);
  // The text pins down where it failed. When env itself can't run the program, it ends with 126 or
  // 127, which the status check above would catch.
  EXPECT_NE(r.err.find("building the application"), std::string::npos) << r.err;
}

}  // namespace
