#include "nodes/sidecar_process.hpp"
#include "testing/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>
#include <stdexcept>

#include "testing/process_test_support.hpp"

namespace {

using qm_test::EnvGuard;
using qm_test::PathsOnlyHost;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm_test::eventually;
using qm_test::slurp;
using qm_test::TempDir;
using qm_test::write_script;
using qm_test::write_text;

// The suffix expected when the override variable is absent, so these expectations fit an x86-64
// Linux build.
constexpr const char* kTriple = "x86_64-unknown-linux-gnu";

// ---------------------------------------------------------------- resolving

TEST(SidecarResolve, CandidateOrderAndChoice) {
  EnvGuard triple(sidecar::kTargetTripleVar, std::nullopt);
  TempDir tmp("resolve");
  const fs::path exe = tmp.path() / "exe", res = tmp.path() / "res", bins = res / "binaries";
  for (const auto& d : {exe, res, bins}) fs::create_directories(d);
  const std::vector<fs::path> folders{exe, res, bins};
  const std::string suffixed = std::string("kubo-") + kTriple;

  // The list is built from names alone: none of these files exists yet. It goes folder by folder,
  // and within a folder the suffixed name comes before the plain one.
  auto candidates = sidecar::sidecar_candidate_paths(folders, "kubo");
  ASSERT_EQ(candidates, (std::vector<fs::path>{exe / suffixed, exe / "kubo", res / suffixed, res / "kubo",
                                               bins / suffixed, bins / "kubo"}));

  struct Case {
    const char* what;
    std::vector<fs::path> files;     // regular files to create
    std::vector<fs::path> dirs;      // folders in the way
    // Each link points at real-kubo, which lies outside the three folders and so survives the wipe
    // between cases.
    std::vector<fs::path> links;     // links to a regular file elsewhere
    std::optional<fs::path> chosen;  // none: not found
  } cases[] = {
      {"suffixed wins beside the program", {exe / suffixed, exe / "kubo"}, {}, {}, exe / suffixed},
      {"plain name beside the program", {exe / "kubo", bins / suffixed}, {}, {}, exe / "kubo"},
      {"only in resources/binaries", {bins / "kubo"}, {}, {}, bins / "kubo"},
      {"a folder is skipped", {res / "kubo"}, {exe / suffixed, exe / "kubo"}, {}, res / "kubo"},
      {"a link to a file counts", {}, {}, {exe / "kubo"}, exe / "kubo"},
      {"nothing anywhere", {}, {exe / "kubo"}, {}, std::nullopt},
  };
  const fs::path elsewhere = tmp.path() / "real-kubo";
  write_text(elsewhere, "x");
  for (const auto& c : cases) {
    // Every case starts from empty folders, or a file left by the case before could win. The order
    // matters: bins lies inside res, so wiping res removes it too, and it must be recreated after
    // res.
    for (const auto& d : {exe, res, bins}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    for (const auto& f : c.files) write_text(f, "x");
    for (const auto& d : c.dirs) fs::create_directories(d);
    for (const auto& l : c.links) fs::create_symlink(elsewhere, l);
    // The same candidate list serves all cases, so only what is on disk decides the result.
    auto got = sidecar::resolve_from_candidates(candidates, "kubo", "kubo", "Run scripts/download-kubo.sh");
    if (c.chosen) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, *c.chosen) << c.what;
      // The choice is also remembered under the binary's name, to be asked for later without the
      // folders.
      EXPECT_EQ(sidecar::last_resolved("kubo"), c.chosen->string()) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      // The message names the first candidate, the suffixed file beside the program, as the
      // expected place.
      EXPECT_EQ(got.error().text(),
                "kubo binary not found. Run scripts/download-kubo.sh (expected " + (exe / suffixed).string() + ").");
    }
  }
}

TEST(SidecarResolve, NoFoldersAndWindowsTriple) {
  // With no candidates there is no first path to name, so the message falls back to binaries/
  // followed by the name.
  auto none = sidecar::resolve_from_candidates({}, "ceramic-one", "ceramic-one", "Run the fetch script");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "ceramic-one binary not found. Run the fetch script (expected binaries/ceramic-one).");
  // The record is kept per name and outlives a single call. This holds as long as nothing earlier
  // in the same process has resolved ceramic-one; the other tests here resolve kubo only.
  EXPECT_EQ(sidecar::last_resolved("ceramic-one"), std::nullopt);

  EnvGuard triple(sidecar::kTargetTripleVar, "x86_64-pc-windows-msvc");
  // A Windows triple doubles the names for each folder: the two without extension come first, then
  // the same two with .exe.
  EXPECT_EQ(sidecar::sidecar_candidate_paths({"/d"}, "kubo"),
            (std::vector<fs::path>{"/d/kubo-x86_64-pc-windows-msvc", "/d/kubo", "/d/kubo-x86_64-pc-windows-msvc.exe",
                                   "/d/kubo.exe"}));
}

TEST(SidecarResolve, ResolveBinaryFindsTheStandInBesideTheProgram) {
  EnvGuard triple(sidecar::kTargetTripleVar, std::nullopt);
  shell::AppHandle app(std::make_shared<PathsOnlyHost>());
  auto folders = sidecar::sidecar_folders(app);
  ASSERT_FALSE(folders.empty());
  // Both sides are made canonical, so a link or a dot segment in either spelling of the folder
  // does not fail the comparison.
  EXPECT_EQ(fs::canonical(folders.front()), fs::canonical(QM_BIN_DIR));
  auto kubo = sidecar::resolve_binary(app, "kubo", "kubo", "Run scripts/download-kubo.sh");
  ASSERT_TRUE(kubo) << kubo.error().text();
  EXPECT_EQ(fs::canonical(*kubo), fs::canonical(fs::path(QM_BIN_DIR) / "kubo"));
  EXPECT_EQ(sidecar::last_resolved("kubo"), kubo->string());
}

// ---------------------------------------------------------------- environment and logs

TEST(SidecarLogs, LogLevelVariablesOnlyWhereMissing) {
  struct Case {
    // An absent value means the variable is unset, while an empty string means it is set but
    // empty. Empty counts as set: with ceramic "" and kubo absent, only GOLOG_LOG_LEVEL is added.
    std::optional<std::string> ceramic, kubo;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, {{"RUST_LOG", "info"}, {"GOLOG_LOG_LEVEL", "info"}}},
      {"", std::nullopt, {{"GOLOG_LOG_LEVEL", "info"}}},
      {"debug", "", {}},
      {std::nullopt, "warn", {{"RUST_LOG", "info"}}},
  };
  for (const auto& c : cases) {
    EnvGuard a(sidecar::kCeramicLogVar, c.ceramic);
    EnvGuard b(sidecar::kKuboLogVar, c.kubo);
    sidecar::Command cmd;
    sidecar::apply_sidecar_log_env(cmd);
    // The comparison covers order as well, with RUST_LOG before GOLOG_LOG_LEVEL, and proves that
    // nothing is added for a variable the user has already set.
    EXPECT_EQ(cmd.env, c.expected);
  }
}

TEST(SidecarLogs, RotationThreshold) {
  TempDir tmp("rotate");
  const fs::path log = tmp.path() / "kubo.stderr.log", old = tmp.path() / "kubo.stderr.log.1";
  // The limit is exclusive: a log of exactly the threshold stays, and one byte more moves it to
  // the .1 name. A small log stays even when an old one exists.
  struct Case {
    std::uintmax_t size;
    bool old_exists;
    bool rotated;
  } cases[] = {
      {sidecar::kLogRotateThreshold, false, false},
      {sidecar::kLogRotateThreshold + 1, false, true},
      {sidecar::kLogRotateThreshold + 1, true, true},
      {10, true, false},
  };
  for (const auto& c : cases) {
    // Both names are cleared because the case before may have left either of them behind.
    fs::remove(log);
    fs::remove(old);
    if (c.old_exists) write_text(old, "older");
    { std::ofstream(log, std::ios::binary).put('a'); }
    // Growing the file by resizing gives it the wanted length without writing that much data.
    fs::resize_file(log, c.size);
    ASSERT_TRUE(sidecar::rotate_if_large(log));
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(log));
      // When an old log was there it held the 5 bytes of "older", so this size shows that it was
      // replaced and not kept or appended to.
      EXPECT_EQ(fs::file_size(old), c.size);
    } else {
      EXPECT_EQ(fs::file_size(log), c.size);
      EXPECT_EQ(fs::exists(old), c.old_exists);
    }
  }
  // A log that does not exist yet is a success, as on a first start.
  EXPECT_TRUE(sidecar::rotate_if_large(tmp.path() / "missing.log"));
}

TEST(SidecarLogs, OpenCreatesFolderRotatesAndAppends) {
  TempDir tmp("logs");
  // Neither "a" nor "logs" exists, so the first open has to create both levels.
  const fs::path dir = tmp.path() / "a" / "logs";
  {
    // The inner block closes the first pair of files before the second open, as between two runs
    // of a daemon.
    auto logs = sidecar::open_sidecar_logs(dir, "ceramic-one");
    ASSERT_TRUE(logs) << logs.error().message();
    ASSERT_EQ(::write(logs->stdout_file.get(), "one\n", 4), 4);
    ASSERT_EQ(::write(logs->stderr_file.get(), "e1\n", 3), 3);
  }
  {
    auto logs = sidecar::open_sidecar_logs(dir, "ceramic-one");
    ASSERT_TRUE(logs);
    ASSERT_EQ(::write(logs->stdout_file.get(), "two\n", 4), 4);
  }
  // Both lines are present, so opening again appends and does not truncate.
  EXPECT_EQ(slurp(dir / "ceramic-one.stdout.log"), "one\ntwo\n");
  EXPECT_EQ(slurp(dir / "ceramic-one.stderr.log"), "e1\n");

  fs::resize_file(dir / "ceramic-one.stderr.log", sidecar::kLogRotateThreshold + 1);
  // Opening alone triggers the rotation. Each log is judged by its own size: the stderr log moves
  // to .1 and starts empty, while the short stdout log keeps its content.
  ASSERT_TRUE(sidecar::open_sidecar_logs(dir, "ceramic-one"));
  EXPECT_EQ(fs::file_size(dir / "ceramic-one.stderr.log"), 0u);
  EXPECT_EQ(fs::file_size(dir / "ceramic-one.stderr.log.1"), sidecar::kLogRotateThreshold + 1);
  EXPECT_EQ(slurp(dir / "ceramic-one.stdout.log"), "one\ntwo\n");

  write_text(tmp.path() / "file", "not a folder");
  // A regular file stands where a parent folder is needed, so creating the folder fails and the
  // system's error comes back unchanged.
  auto bad = sidecar::open_sidecar_logs(tmp.path() / "file" / "logs", "kubo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::errc::not_a_directory);

  // A FIFO put where a log goes is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "kubo.stderr.log").c_str(), 0600), 0);
  auto fifo = sidecar::open_sidecar_logs(dir, "kubo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), base::file::FileErrc::NotRegular);
}

// ---------------------------------------------------------------- the wrapper

// Starts a daemon script under the wrapper with its output in dir's log files.
sidecar::ChildProcess spawn_daemon(const fs::path& dir, const sidecar::Command& cmd, bool low = false) {
  // The fixed name "daemon" is what makes daemon_pid and the tests find daemon.stderr.log in dir.
  // The logs are opened for appending, so a second start in the same folder adds to the first
  // run's lines.
  auto logs = sidecar::open_sidecar_logs(dir, "daemon");
  // Failures are thrown because gtest's ASSERT macros need a function that returns void.
  if (!logs) throw std::runtime_error(logs.error().message());
  auto child = sidecar::spawn_watched_stdio(cmd, sidecar::StdioTarget::file(std::move(logs->stdout_file)),
                                            sidecar::StdioTarget::file(std::move(logs->stderr_file)), low);
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

// The daemon's pid from the wrapper's "pid" line, once written.
pid_t daemon_pid(const fs::path& dir) {
  pid_t pid = -1;
  // The result is ignored on purpose: on a timeout pid is still -1, which callers reject by
  // asserting that it is above zero.
  eventually([&] {
    std::string err = slurp(dir / "daemon.stderr.log");
    // This finds the first pid line, so the folder must hold the log of one run only; after a
    // second start it would still give the first run's pid.
    auto at = err.find("qm-sidecar: pid ");
    // The newline shows that the line is complete. Without this check a half-written 1234 could be
    // read as 12.
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    // 16 is the length of "qm-sidecar: pid ", so the parse starts at the first digit.
    pid = std::stoi(err.substr(at + 16));
    return true;
  });
  return pid;
}

// Whether the wrapper has installed its trap (it catches SIGTERM): a signal
// before that would end it without passing anything on.
// row: "SigCgt:" (caught) or "SigIgn:" (ignored) of /proc/PID/status.
bool term_in(pid_t pid, const std::string& row) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(row);
  if (at == std::string::npos) return false;
  // The mask is printed in hexadecimal after a tab, which stoull skips as white space.
  unsigned long long mask = std::stoull(status.substr(at + row.size()), nullptr, 16);
  // Signal n is bit n - 1, so SIGTERM, number 15, is bit 14: a mask of 0x4000 means yes.
  return (mask >> (SIGTERM - 1)) & 1;
}
bool wrapper_traps_term(pid_t wrapper) { return term_in(wrapper, "SigCgt:"); }

// The daemon's pid, once the wrapper is ready to pass signals on.
pid_t ready_daemon(const fs::path& dir, pid_t wrapper) {
  // Gives -1 both when no pid line appears and when the trap never shows, so callers need only one
  // check.
  pid_t pid = daemon_pid(dir);
  if (!eventually([&] { return wrapper_traps_term(wrapper); })) return -1;
  return pid;
}

TEST(SidecarWrapper, ArgumentsEnvironmentFolderAndLogLines) {
  TempDir tmp("wrapper");
  // The space in the path is part of the test: the wrapper must not split the program's name.
  const fs::path daemon = tmp.path() / "fake daemon";
  write_script(daemon,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
               "printf 'cwd=%s set=%s removed=%s\\n' \"$PWD\" \"$QM_T_SET\" \"${QM_T_GONE-unset}\"\n"
               "echo 'daemon says hi' >&2\n"
               "exit 3\n");
  fs::create_directories(tmp.path() / "work");
  // The variable is present in this process, so the daemon would inherit it if remove_env had no
  // effect. The script's ${QM_T_GONE-unset} prints "unset" only for a missing variable, not for an
  // empty one.
  EnvGuard gone("QM_T_GONE", "present");
  sidecar::Command cmd;
  cmd.program = daemon;
  // Words that a shell would split, expand or drop if the wrapper left them unquoted. Each must
  // arrive as one argument, the empty one included, which the script prints as [].
  cmd.args = {"daemon", "two words", "$HOME", "'quoted'", "*", ""};
  // Setting the same name twice must leave the later value, hence set=second below.
  cmd.set_env("QM_T_SET", "first").set_env("QM_T_SET", "second").remove_env("QM_T_GONE");
  cmd.cwd = tmp.path() / "work";
  qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd));
  EXPECT_EQ(child.slot()->pgid, child.pid());

  // Waiting for the wrapper to end first means that its last line is in the log before the files
  // are read.
  auto status = child.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(slurp(tmp.path() / "daemon.stdout.log"),
            "[daemon]\n[two words]\n[$HOME]\n['quoted']\n[*]\n[]\ncwd=" + (tmp.path() / "work").string() +
                " set=second removed=unset\n");
  const std::string err = slurp(tmp.path() / "daemon.stderr.log");
  const std::string start = "qm-sidecar: starting " + daemon.string() + "\n";
  ASSERT_TRUE(err.starts_with(start)) << err;
  auto pid_line = err.find("qm-sidecar: pid ");
  auto hi = err.find("daemon says hi\n");
  auto exit_line = err.find("qm-sidecar: exit 3\n");
  ASSERT_NE(pid_line, std::string::npos) << err;
  ASSERT_NE(hi, std::string::npos) << err;
  ASSERT_NE(exit_line, std::string::npos) << err;
  // The daemon's output must come before the exit line, but the pid line has no fixed place
  // against it: daemon and wrapper run side by side and either may write first.
  EXPECT_LT(hi, exit_line);
  EXPECT_TRUE(err.ends_with("qm-sidecar: exit 3\n")) << err;
}

TEST(SidecarWrapper, DaemonSharesTheWrappersGroupAndWrapperCarriesItsName) {
  TempDir tmp("group");
  sidecar::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"600"};
  qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd));
  const pid_t daemon = ready_daemon(tmp.path(), child.pid());
  ASSERT_GT(daemon, 0);
  // stat_field counts from the state field after the command name, so 2 is the process group; the
  // priority test uses 16, the nice value, in the same way.
  EXPECT_EQ(qm_test::stat_field(child.pid(), 2), std::to_string(child.pid()));  // group leader
  EXPECT_EQ(qm_test::stat_field(daemon, 2), std::to_string(child.pid()));
  std::string cmdline = slurp("/proc/" + std::to_string(child.pid()) + "/cmdline");
  // Arguments in cmdline are separated by NUL bytes, so the length is given explicitly: 1 + 10 + 1
  // + 10 + 1 + 3 = 26. "600" stands in a literal of its own because "\0600" would be read as the
  // octal escape \060 followed by a 0.
  EXPECT_NE(cmdline.find(std::string("\0qm-sidecar\0/bin/sleep\0"
                                     "600",
                                     26)),
            std::string::npos);
  // The shell forks, then the fork becomes the daemon.
  EXPECT_TRUE(eventually([&] { return slurp("/proc/" + std::to_string(daemon) + "/comm") == "sleep\n"; }));

  sidecar::take_and_stop(child.slot(), 20s);
  EXPECT_FALSE(child.slot());
  // The daemon is a child of the wrapper and not of this process, so it cannot be waited for and
  // its end has to be polled.
  EXPECT_TRUE(eventually([&] { return qm_test::process_gone(daemon); }));
  // The trap forwarded SIGTERM and the wrapper reported 128 + 15.
  EXPECT_NE(slurp(tmp.path() / "daemon.stderr.log").find("qm-sidecar: exit 143\n"), std::string::npos);
}

TEST(SidecarWrapper, LowPriorityOnlyWhenAsked) {
  for (bool low : {false, true}) {
    TempDir tmp("prio");
    sidecar::Command cmd;
    cmd.program = "/bin/sleep";
    cmd.args = {"600"};
    qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd, low));
    const pid_t daemon = daemon_pid(tmp.path());
    ASSERT_GT(daemon, 0);
    // The test run may itself have a raised nice value, so expectations are relative to it.
    const int own_nice = std::stoi(qm_test::stat_field(::getpid(), 16));
    for (pid_t pid : {child.pid(), daemon}) {
      // Low priority adds 10 and stops at 19, the highest nice value: 0 becomes 10, and 12 becomes
      // 19. The daemon is checked as well as the wrapper, since it is the one that does the work.
      EXPECT_EQ(std::stoi(qm_test::stat_field(pid, 16)), low ? std::min(own_nice + 10, 19) : own_nice) << low;
      // glibc has no wrapper for this call. The 1 selects a single process by its pid.
      long prio = ::syscall(SYS_ioprio_get, 1, pid);
      if (low)
        EXPECT_EQ(prio, sidecar::kLowPriorityIoprio);
      else
        EXPECT_NE(prio, sidecar::kLowPriorityIoprio);
    }
  }
}

TEST(SidecarWrapper, DaemonThatEndsAtOnceShowsAsEndedAndMissingShellFailsTheSpawn) {
  TempDir tmp("missing");
  const fs::path not_executable = tmp.path() / "not-executable";
  write_text(not_executable, "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* what;
    fs::path program;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string exit_line;
  } cases[] = {
      {"missing file", tmp.path() / "no-such-daemon", {}, "qm-sidecar: exit 127\n"},
      {"not executable", not_executable, {}, "qm-sidecar: exit 126\n"},
      {"stand-in failing at start",
       fs::path(QM_BIN_DIR) / "ceramic-one",
       {{"QM_STANDIN_EXIT_AFTER", "0"}, {"QM_STANDIN_EXIT_CODE", "3"}},
       "qm-sidecar: exit 3\n"},
  };
  for (const auto& c : cases) {
    // The cases share one folder and logs are appended to, so an old log would put the wrong
    // program on the first line.
    fs::remove(tmp.path() / "daemon.stderr.log");
    sidecar::Command cmd;
    cmd.program = c.program;
    cmd.args = {"daemon",
                "--store-dir",
                (tmp.path() / "store").string(),
                "--bind-address",
                "127.0.0.1:" + std::to_string(qm_test::free_port()),
                "--metrics-bind-address",
                "127.0.0.1:" + std::to_string(qm_test::free_port())};
    cmd.env = c.env;
    qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd));
    // The spawn succeeds; the daemon's failure shows as a child that ended.
    ASSERT_TRUE(eventually([&] { return !sidecar::child_running(child.slot()); })) << c.what;
    // Asking whether the child runs also clears the slot once it has ended; asking again with an
    // empty slot is allowed and gives false.
    EXPECT_FALSE(child.slot());
    EXPECT_FALSE(sidecar::child_running(child.slot()));
    const std::string err = slurp(tmp.path() / "daemon.stderr.log");
    EXPECT_TRUE(err.starts_with("qm-sidecar: starting " + c.program.string() + "\n")) << c.what << err;
    EXPECT_TRUE(err.ends_with(c.exit_line)) << c.what << err;
  }

  sidecar::Command no_shell;
  no_shell.program = tmp.path() / "no-such-shell";
  // Here the missing file is the program being started directly, so the error comes back from the
  // spawn itself. A missing daemon is noticed only later, by the wrapper that was started for it.
  auto spawned = sidecar::spawn_watched_unix(no_shell, {}, {}, false);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), std::errc::no_such_file_or_directory);
}

// ---------------------------------------------------------------- running and stopping

TEST(SidecarStop, TermStopsWithoutKillAndTheSlotEmpties) {
  TempDir tmp("stop");
  sidecar::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"600"};
  qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd));
  // A reference, so that the checks below see the slot being emptied by the stop.
  auto& slot = child.slot();
  EXPECT_TRUE(sidecar::child_running(slot));
  const pid_t daemon = ready_daemon(tmp.path(), child.pid());
  ASSERT_GT(daemon, 0);
  sidecar::take_and_stop(slot, 60s);
  EXPECT_FALSE(slot);
  EXPECT_TRUE(eventually([&] { return qm_test::process_gone(daemon); }));
  // A wrapper ended by SIGKILL could not write this line, so it proves that SIGTERM was enough.
  // 143 is 128 + 15.
  EXPECT_NE(slurp(tmp.path() / "daemon.stderr.log").find("qm-sidecar: exit 143"), std::string::npos);
  // Stopping again, or an empty slot, does nothing.
  sidecar::take_and_stop(slot, 60s);
  EXPECT_FALSE(sidecar::child_running(slot));
}

TEST(SidecarStop, GroupIgnoringTermIsKilledAfterTheGrace) {
  TempDir tmp("stubborn");
  const fs::path daemon_script = tmp.path() / "stubborn";
  // An ignored signal stays ignored across exec, so the sleep commands in the loop do not react to
  // SIGTERM either.
  write_script(daemon_script, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.1; done\n");
  sidecar::Command cmd;
  cmd.program = daemon_script;
  qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd));
  auto& slot = child.slot();
  // The pid is copied because the stop empties the slot.
  const pid_t wrapper = slot->pid;
  const pid_t daemon = ready_daemon(tmp.path(), wrapper);
  ASSERT_GT(daemon, 0);
  // Until the script has run its own trap line, SIGTERM would still end it and the kill after the
  // grace would go untested.
  ASSERT_TRUE(eventually([&] { return term_in(daemon, "SigIgn:"); }));
  // The daemon ignores TERM, so the wrapper's trap waits for it until SIGKILL.
  sidecar::take_and_stop(slot, 500ms);
  EXPECT_FALSE(slot);
  // Checked without polling: the wrapper must already be gone when the stop returns. Only the
  // daemon, which is not our child, is given time.
  EXPECT_TRUE(qm_test::process_gone(wrapper));
  EXPECT_TRUE(eventually([&] { return qm_test::process_gone(daemon); }));
  // SIGKILL leaves the wrapper no chance to report, so there must be no exit line.
  EXPECT_EQ(slurp(tmp.path() / "daemon.stderr.log").find("qm-sidecar: exit"), std::string::npos);
}

TEST(SidecarStop, StopOwnedClosesTheSpareDescriptor) {
  TempDir tmp("spare");
  sidecar::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"600"};
  qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd));
  auto& slot = child.slot();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The pipe's read end is a plain number here; stop_owned takes over closing it and clears the
  // optional along with the slot.
  std::optional<int> spare = fds[0];
  sidecar::stop_owned(spare, slot);
  EXPECT_FALSE(spare);
  EXPECT_FALSE(slot);
  // F_GETFD gives -1 for a number that is no longer open, which shows that the descriptor was
  // closed and not just forgotten.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST(SidecarStop, DaemonOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the thread that forked: a daemon started
  // from a pooled thread that then ends for want of work must run on.
  TempDir tmp("thread");
  sidecar::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"600"};
  // Declared outside the thread so that the child outlives it; the join below makes sure the
  // thread has ended before anything is checked.
  std::optional<qm_test::OwnedChild> child;
  std::thread([&] { child.emplace(spawn_daemon(tmp.path(), cmd)); }).join();
  ASSERT_TRUE(child);
  const pid_t daemon = ready_daemon(tmp.path(), child->pid());
  ASSERT_GT(daemon, 0) << slurp(tmp.path() / "daemon.stderr.log");
  std::this_thread::sleep_for(300ms);  // a signal sent as the thread ended has landed by now
  EXPECT_TRUE(sidecar::child_running(child->slot()));
  EXPECT_FALSE(qm_test::process_gone(daemon));
  EXPECT_EQ(slurp(tmp.path() / "daemon.stderr.log").find("qm-sidecar: exit"), std::string::npos);
}

// The descriptor numbers a process holds.
std::set<int> open_fds(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty set and no exception, so a
  // process that has ended merely fails the comparison.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.insert(std::stoi(e.path().filename().string()));
  return out;
}

// A pipe end, socket or file this process left open without close-on-exec
// reaches neither the wrapper nor the daemon: they get the standard streams
// only, and the pipe's reader sees its end as soon as we close ours.
TEST(SidecarWrapper, DaemonGetsOnlyTheStandardStreams) {
  TempDir tmp("fds");
  int held[2];
  ASSERT_EQ(::pipe(held), 0);  // deliberately without O_CLOEXEC
  base::file::Fd read_end(held[0]), write_end(held[1]);
  base::file::Fd file(::open((tmp.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(file);
  sidecar::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"600"};
  qm_test::OwnedChild child(spawn_daemon(tmp.path(), cmd));
  const pid_t daemon = ready_daemon(tmp.path(), child.pid());
  ASSERT_GT(daemon, 0);
  // Before exec the daemon is still a copy of the shell, whose descriptors are not the ones to
  // check.
  ASSERT_TRUE(eventually([&] { return slurp("/proc/" + std::to_string(daemon) + "/comm") == "sleep\n"; }));
  const std::set<int> standard{0, 1, 2};
  EXPECT_EQ(open_fds(child.pid()), standard) << "wrapper";
  // The kernel names the new program before it closes the close-on-exec
  // descriptors: for a moment after "sleep" shows, they are still there. An
  // inherited descriptor would stay for good.
  EXPECT_TRUE(eventually([&] { return open_fds(daemon) == standard; })) << "daemon";

  write_end.reset();
  pollfd p{read_end.get(), POLLIN, 0};
  // The timeout is zero, so the hang-up must be there already. If the wrapper or daemon still held
  // a copy of the write end, poll would return 0.
  ASSERT_EQ(::poll(&p, 1, 0), 1) << "the write end is still open somewhere";
  EXPECT_TRUE(p.revents & POLLHUP);
  sidecar::take_and_stop(child.slot(), 20s);
}

TEST(SidecarStop, DaemonGoesWhenTheProgramIsKilled) {
  TempDir tmp("pdeath");
  // Carries the wrapper's pid from the forked process back to the test, which has no other handle
  // on it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Stands for the program: spawns the daemon, says so, then waits to be killed.
    ::close(report[0]);
    sidecar::Command cmd;
    cmd.program = "/bin/sleep";
    cmd.args = {"600"};
    // The logs and the spawn are written out here because spawn_daemon throws on failure, and an
    // exception in the forked copy would unwind into the test framework.
    auto logs = sidecar::open_sidecar_logs(tmp.path(), "daemon");
    // _exit skips destructors and exit handlers, so the copy does not remove the folder it shares
    // with the test. The parent then reads end of file instead of a pid and its assertion fails.
    if (!logs) ::_exit(2);
    auto child = sidecar::spawn_watched_stdio(cmd, sidecar::StdioTarget::file(std::move(logs->stdout_file)),
                                              sidecar::StdioTarget::file(std::move(logs->stderr_file)), false);
    if (!child) ::_exit(3);
    pid_t wrapper = child->pid;
    (void)!::write(report[1], &wrapper, sizeof wrapper);
    while (true) ::pause();
  }
  ::close(report[1]);
  pid_t wrapper = -1;
  // Whatever fails below, nothing of this test outlives it.
  struct Cleanup {
    // References, so the pid read from the pipe later is seen here, and setting either variable to
    // -1 switches off its part of the cleanup.
    pid_t& program;
    pid_t& wrapper;
    ~Cleanup() {
      if (program > 0) {
        ::kill(program, SIGKILL);
        int st;
        ::waitpid(program, &st, 0);
      }
      // A negative pid signals the whole group, which takes the daemon along with the wrapper.
      if (wrapper > 0) ::kill(-wrapper, SIGKILL);
    }
  } cleanup{program, wrapper};
  ASSERT_EQ(::read(report[0], &wrapper, sizeof wrapper), static_cast<ssize_t>(sizeof wrapper));
  ::close(report[0]);
  const pid_t daemon = ready_daemon(tmp.path(), wrapper);
  ASSERT_GT(daemon, 0);
  ASSERT_FALSE(qm_test::process_gone(daemon));

  ::kill(program, SIGKILL);
  int status;
  ::waitpid(program, &status, 0);
  // The process has been reaped and its number may be given to another one, so the cleanup must
  // not signal it again.
  program = -1;
  // SIGKILL gives the program no chance to stop anything itself, so the end of both processes has
  // to come from the parent-death signal. The 143 line below shows that the wrapper still handled
  // it as a SIGTERM.
  EXPECT_TRUE(eventually([&] { return qm_test::process_gone(daemon); })) << "daemon outlived the program";
  EXPECT_TRUE(eventually([&] { return qm_test::process_gone(wrapper); }));
  if (qm_test::process_gone(wrapper) && qm_test::process_gone(daemon)) wrapper = -1;  // its id may be reused now
  EXPECT_TRUE(eventually(
      [&] { return slurp(tmp.path() / "daemon.stderr.log").find("qm-sidecar: exit 143") != std::string::npos; }));
}

}  // namespace

namespace {

// The stand-in IPFS node under the wrapper, on free ports: the path a real start takes.
class StandInKubo {
 public:
  StandInKubo() {
    repo_ = tmp_.path() / "repo";
    sidecar::Command init;
    init.program = fs::path(QM_BIN_DIR) / "kubo";
    init.args = {"init"};
    init.set_env("IPFS_PATH", repo_.string());
    // Initialising runs without the wrapper and must finish first, since it writes the config that
    // is edited below.
    auto c = qm_test::start_direct(init, tmp_.path(), "init");
    auto st = c.wait_exit();
    // Returning early leaves api_ at 0, which makes start() report failure.
    if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) return;
    auto cfg = nlohmann::json::parse(slurp(repo_ / "config"));
    api_ = qm_test::free_port();
    cfg["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/" + std::to_string(api_);
    cfg["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/" + std::to_string(qm_test::free_port());
    // Unlike the other two addresses this one is a list; the braces make an array with one entry.
    cfg["Addresses"]["Swarm"] = {"/ip4/127.0.0.1/tcp/" + std::to_string(qm_test::free_port())};
    write_text(repo_ / "config", cfg.dump());
  }
  // Starts the daemon under the wrapper; true once its API answers.
  bool start() {
    sidecar::Command cmd;
    cmd.program = fs::path(QM_BIN_DIR) / "kubo";
    cmd.args = {"daemon", "--migrate=true", "--enable-gc=false"};
    cmd.set_env("IPFS_PATH", repo_.string());
    cmd.set_env("QM_STANDIN_JOURNAL", (tmp_.path() / "journal").string());
    // May be called again after a stop: it uses the same repository and ports, and the wrapper's
    // log goes on after the first run's lines.
    child_ = qm_test::OwnedChild(spawn_daemon(tmp_.path(), cmd));
    // A failed init is reported at once, without polling a port that was never chosen.
    return api_ && eventually([&] { return sidecar::http_ok("POST", url("/api/v0/id"), 1s); });
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_) + path; }
  std::string journal() const { return slurp(tmp_.path() / "journal"); }
  std::string wrapper_log() const { return slurp(tmp_.path() / "daemon.stderr.log"); }
  qm_test::OwnedChild& child() { return child_; }
  const fs::path& dir() const { return tmp_.path(); }

 private:
  // Declared first so that it is destroyed last: the child goes before the folder that holds its
  // repository and logs.
  TempDir tmp_{"standin-kubo"};
  fs::path repo_;
  std::uint16_t api_ = 0;
  qm_test::OwnedChild child_;
};

TEST(SidecarStandIn, KuboStopsOnTermThroughTheWrapperAndOnItsShutdownCall) {
  for (int round = 0; round < 3; ++round) {
    StandInKubo node;
    ASSERT_TRUE(node.start()) << node.wrapper_log();
    // An answering API only shows that the daemon is up; the wrapper's trap has to be waited for
    // separately.
    ASSERT_GT(ready_daemon(node.dir(), node.child().pid()), 0);
    sidecar::take_and_stop(node.child().slot(), 20s);
    EXPECT_NE(node.wrapper_log().find("qm-sidecar: exit 143"), std::string::npos) << node.wrapper_log();
    EXPECT_NE(node.journal().find("\"event\": \"signal\""), std::string::npos);
    EXPECT_FALSE(sidecar::http_ok("POST", node.url("/api/v0/id"), 1s));

    // No ready_daemon this time: nothing is signalled in this half, and the log's first pid line
    // belongs to the earlier run.
    ASSERT_TRUE(node.start());
    EXPECT_TRUE(sidecar::http_ok("POST", node.url("/api/v0/shutdown"), 5s));
    auto status = node.child().wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << node.wrapper_log();
    // The log also holds the first run's exit 143, so only its end tells about this run.
    EXPECT_TRUE(node.wrapper_log().ends_with("qm-sidecar: exit 0\n")) << node.wrapper_log();
  }
}

}  // namespace
