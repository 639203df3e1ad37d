// The whole update against a signed release on a loopback HTTPS site: the
// running "AppImage" is a file in a temp folder, the new one a script that
// records how it was started. Daemon releases and the free-space query are
// the sequence's seams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>

#include "shell/log.hpp"
#include "update/commands.hpp"
#include "update/linux.hpp"
#include "update/manifest.hpp"
#include "update_test_support.hpp"

namespace {

using namespace desktop_update;
using update_test::RecordingHost;
using update_test::ReleaseKey;
using update_test::ReleaseSite;
namespace fs = std::filesystem;
using shell::Json;

// Works for Result<void> as well, because only the error is read and success turns into a fixed
// text.
std::string message_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

// The process's logger in this test program: keeps "target: message" lines.
struct CapturedLog : shell::log::Logger {
  // Updates may log from a thread other than the one that reads the lines, as when a test runs
  // apply on a second thread, so both sides take the mutex.
  void write(const shell::log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(shell::log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                    std::string(r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Reading and emptying happen under one lock, so a line written meanwhile lands in the next
    // take instead of being lost.
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};
CapturedLog& captured_log() {
  // Installed once per process, on the first call. A test that checks log lines therefore calls
  // take before the step it watches: that puts the logger in place and drops lines left by earlier
  // tests.
  static const auto log = [] {
    auto l = std::make_shared<CapturedLog>();
    EXPECT_TRUE(shell::log::install(l));
    shell::log::set_max_level(shell::log::Level::Info);
    return l;
  }();
  return *log;
}

class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cancelled download closes its connection while the server may still be writing. Without
    // this, the resulting SIGPIPE would end the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(install);
    qm_test::write_text(target, "#!/bin/sh\necho old\n");
    fs::permissions(target, fs::perms(0755));
    // The new release records its process group, its environment and where its
    // standard input comes from.
    new_file =
        "#!/usr/bin/python3\nimport json, os\njson.dump({'pid': os.getpid(), 'pgid': os.getpgrp(), "
        "'env': dict(os.environ), 'stdin': os.readlink('/proc/self/fd/0')}, open('" +
        marker.string() + ".tmp', 'w'))\nos.rename('" + marker.string() + ".tmp', '" + marker.string() + "')\n";
    publish("4.8.0", new_file);
    // Handlers run on the server's threads while the test thread changes the list and the
    // counters, hence the lock in each handler and in publish.
    site.server.Get("/downloads/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++list_hits;
      res.set_content(list.dump(), "application/json");
    });
    site.server.Get("/downloads/app.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++file_hits;
      // The gate runs with the mutex held. While it blocks, a request for the list waits too, and
      // a gate that called publish would lock the same mutex twice.
      if (file_gate) file_gate();
      res.set_content(served, "application/octet-stream");
    });
    site.start();
    deps.settings = site.settings(key.public_hex());
    // The two seams note the order they are called in and report whether the node is down. False
    // means it is still running, which must stop the update before the swap.
    deps.release_ceramic = [this] {
      calls.push_back("ceramic");
      return ceramic_down;
    };
    deps.release_kubo = [this] {
      calls.push_back("kubo");
      return kubo_down;
    };
  }

  // The server has to stop here and not in its destructor: the handlers use the mutex, list and
  // gate, which are declared after site and so are destroyed before it.
  void TearDown() override { site.stop(); }
  // The served bytes and the list that describes them change together, with a matching checksum,
  // size and signature. Tests that need a mismatch alter one of them afterwards.
  void publish(const std::string& version, const std::string& bytes) {
    std::lock_guard lock(mutex);
    served = bytes;
    const std::string sha = update_test::sha256_hex(bytes);
    list = {{"version", version},
            {"linux",
             {{"url", "/downloads/app.AppImage"},
              {"sha256", sha},
              {"size", bytes.size()},
              {"updateSig", key.sign(update_test::signed_text(version, sha, bytes.size()))}}}};
  }

  Result<void> apply() { return linux::apply_appimage_update_unix(app, job, deps); }

  // The state required after a refusal or a cancel: the old file with its mode, neither side file
  // left behind, no exit requested and the job flags cleared. A running flag left set would make
  // the next apply refuse.
  void expect_untouched() {
    EXPECT_EQ(qm_test::slurp(target), "#!/bin/sh\necho old\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(sibling(target, ".partial")));
    EXPECT_FALSE(fs::exists(sibling(target, ".bak")));
    EXPECT_FALSE(job.running || job.cancel_requested || job.replacing);
    EXPECT_TRUE(host->exit_codes.empty());
  }

  qm_test::TempDir dir{"update-seq"};
  ReleaseKey key{dir.path()};
  ReleaseSite site{dir.path()};
  // Later members are built from earlier ones: target needs install, install needs dir, and the
  // APPIMAGE guard below needs target. Keep the order of declaration.
  fs::path install = dir / "apps", target = install / "Quillmarsh.AppImage", marker = dir / "marker.json";
  std::string new_file, served;
  Json list;
  std::mutex mutex;
  int list_hits = 0, file_hits = 0;
  std::function<void()> file_gate;
  bool ceramic_down = true, kubo_down = true;
  std::vector<std::string> calls;
  linux::UpdateDeps deps;
  AppImageReplaceJob job;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  shell::AppHandle app{host};
  qm_test::EnvGuard appimage{"APPIMAGE", target.string()};
  // APPDIR, ARGV0 and OWD are set, like APPIMAGE, so that the swap test can show they are taken
  // out of the environment of the new process. If they were unset here, that check would pass
  // without proving anything.
  qm_test::EnvGuard appdir{"APPDIR", "/tmp/.mount_x"};
  qm_test::EnvGuard argv0{"ARGV0", "Quillmarsh.AppImage"};
  qm_test::EnvGuard owd{"OWD", "/home"};
};

TEST_F(SequenceTest, SwapsKeepsTheBackupStartsTheNewFileAndExits) {
  ASSERT_EQ(message_of(apply()), "ok");

  EXPECT_EQ(qm_test::slurp(target), new_file);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(qm_test::slurp(sibling(target, ".bak")), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(sibling(target, ".partial")));
  // Both nodes are asked to stop, Ceramic first; the order is part of what is tested.
  EXPECT_EQ(calls, (std::vector<std::string>{"ceramic", "kubo"}));
  EXPECT_EQ(host->exit_codes, std::vector<int>{0});
  EXPECT_FALSE(job.running || job.cancel_requested || job.replacing);

  // Runs of the same phase are folded into one entry, because the number of progress events may
  // vary with how the download is cut into chunks. Only the order of phases is fixed.
  std::vector<std::string> phases;
  for (const auto& e : host->events)
    if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "replacing", "restarting"}));
  EXPECT_EQ(host->events.back().received, new_file.size());
  EXPECT_EQ(host->events.back().total, new_file.size());

  // The new file ran in a process group of its own, without the AppImage
  // runtime's variables, reading from the null device.
  ASSERT_TRUE(qm_test::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
  // The script writes under a .tmp name and renames it at the end, so once the marker exists it is
  // complete and can be parsed.
  const Json m = Json::parse(qm_test::slurp(marker));
  // A process whose id equals its group id leads that group. Signals sent to the group of the old
  // app, which is about to exit, then do not reach the new one.
  EXPECT_EQ(m["pid"], m["pgid"]);
  EXPECT_NE(m["pgid"].get<int>(), ::getpgrp());
  for (const char* var : {"APPIMAGE", "APPDIR", "ARGV0", "OWD"}) EXPECT_FALSE(m["env"].contains(var)) << var;
  EXPECT_TRUE(m["env"].contains("PATH"));
  EXPECT_EQ(m["stdin"], "/dev/null");
  ::waitpid(m["pid"].get<int>(), nullptr, WNOHANG);

  // The next start removes the backup.
  remove_appimage_backup();
  // The removal finds the file through APPIMAGE, which the fixture still points at target, just as
  // a fresh start of the new release would.
  EXPECT_FALSE(fs::exists(sibling(target, ".bak")));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(SequenceTest, RefusalsBeforeTheSwapLeaveEverythingInPlace) {
  const std::string too_small = "Not enough free space to download the update.";
  // The downloads flag marks the refusals that can only come after the file was requested: wrong
  // bytes, or a node that stays up. For the other rows the file must not be fetched at all, which
  // file_hits checks. One example is the size raised by 1: the signature no longer fits, so the
  // run ends before the download.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expect;
    bool downloads = false;
  } cases[] = {
      {"older release", [&] { publish("4.7.15", new_file); }, "This build is already current."},
      {"unsigned", [&] { list["linux"].erase("updateSig"); }, "This release is not signed for in-place update."},
      {"signature of another size", [&] { list["linux"]["size"] = new_file.size() + 1; },
       "Update signature is invalid."},
      {"url elsewhere", [&] { list["linux"]["url"] = "https://localhost/other/app.AppImage"; },
       "Published download URL is not on localhost/downloads/."},
      {"no entry", [&] { list.erase("linux"); }, "Published version list is missing the AppImage."},
      {"no free space",
       [&] {
         // Free space is blocks times block size, so 0 blocks of 4096 bytes leave 0 bytes for the
         // download. Returning 0 reports the query itself as successful.
         deps.statvfs = [](const char*, struct statvfs* st) {
           st->f_bavail = 0;
           st->f_frsize = 4096;
           return 0;
         };
       },
       too_small},
      {"served file differs", [&] { served += "!"; }, "Downloaded file is larger than the published size.", true},
      {"ceramic will not stop", [&] { ceramic_down = false; },
       "Ceramic is still running, so the AppImage was not replaced. Quit and reopen the app.", true},
      {"ipfs node will not stop", [&] { kubo_down = false; },
       "The local IPFS node is still running, so the AppImage was not replaced. Quit and reopen the app.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a case may have changed is put back before arrange runs; the other way round,
    // publish would undo the change to the list.
    publish("4.8.0", new_file);
    deps.statvfs = ::statvfs;
    ceramic_down = kubo_down = true;
    calls.clear();
    file_hits = 0;
    // A leftover from an earlier run must be gone after each case. This includes refusals that
    // come before any download, such as the older release.
    qm_test::write_text(sibling(target, ".partial"), "left by an earlier run");
    c.arrange();
    EXPECT_EQ(message_of(apply()), c.expect);
    expect_untouched();
    EXPECT_EQ(file_hits, c.downloads ? 1 : 0);
  }
  // A node that stays up stops the sequence before the next one is touched.
  ceramic_down = false;
  calls.clear();
  (void)apply();
  // The release left by the last case is valid, so this run gets as far as the nodes. With Ceramic
  // still up, kubo must not be asked to stop, or the app would go on running without its IPFS
  // node.
  EXPECT_EQ(calls, std::vector<std::string>{"ceramic"});
}

TEST_F(SequenceTest, ThePageSeesTheListThatTheUpdateRefuses) {
  for (const char* change : {"older", "unsigned"}) {
    SCOPED_TRACE(change);
    publish(std::string(change) == "older" ? "4.7.15" : "4.8.0", new_file);
    if (std::string(change) == "unsigned") list["linux"].erase("updateSig");
    auto shown = fetch_desktop_latest_manifest(deps.settings);
    ASSERT_TRUE(shown) << shown.error().message;
    // Fetching for display hands the list back unchanged and judges neither age nor signature;
    // those rules apply only when an update is started.
    EXPECT_EQ(*shown, list);
    EXPECT_FALSE(apply());
    expect_untouched();
  }
}

TEST_F(SequenceTest, TheRunningFileMustBeReplaceable) {
  const std::string cannot = "This AppImage cannot be replaced in place.";
  fs::create_directories(dir / "folder.AppImage");
  // The .bak and .partial files exist as regular files, so their refusal rests on the name alone.
  // An update uses both names for its own side files.
  qm_test::write_text(install / "x.bak", "b");
  qm_test::write_text(install / "x.partial", "p");
  fs::create_symlink(target, install / "link.AppImage");
  fs::create_symlink(dir / "folder.AppImage", install / "folderlink.AppImage");
  // An unset variable and an empty one are different cases: unset means this is no AppImage, empty
  // means one that cannot be replaced. A relative path is refused, and links are followed, so a
  // link to a folder counts as a folder.
  struct Case {
    std::optional<std::string> appimage;
    std::string expect;
  } cases[] = {
      {std::nullopt, "This install is not an AppImage."},
      {"", cannot},
      {"apps/Quillmarsh.AppImage", cannot},
      {(dir / "folder.AppImage").string(), cannot},
      {(install / "x.bak").string(), cannot},
      {(install / "x.partial").string(), cannot},
      {(install / "missing.AppImage").string(), cannot},
      {(install / "folderlink.AppImage").string(), cannot},
      {std::string("/tmp/\xff.AppImage"), "This install is not an AppImage."},  // not Unicode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appimage.value_or("(unset)"));
    qm_test::EnvGuard env("APPIMAGE", c.appimage);
    EXPECT_EQ(message_of(apply()), c.expect);
    EXPECT_FALSE(job.running);
  }
  // None of the cases asked for the version list: the running file is checked before any network
  // access.
  EXPECT_EQ(list_hits, 0);
  // A link to the file counts as the file.
  EXPECT_TRUE(appimage_ready((install / "link.AppImage").string()));
}

TEST_F(SequenceTest, ASecondUpdateIsRefusedWhileOneRuns) {
  // Atomic because the test thread and the server thread running the gate both use them.
  std::atomic<bool> entered{false}, release{false};
  file_gate = [&] {
    entered = true;
    qm_test::eventually([&] { return release.load(); });
  };
  Result<void> first;
  std::thread t([&] { first = apply(); });
  ASSERT_TRUE(qm_test::eventually([&] { return entered.load(); }));
  (void)captured_log().take();
  // The gate still holds the server's mutex here, so the second call must be refused by the job's
  // running flag before it asks for the list; otherwise it would wait behind the first.
  EXPECT_EQ(message_of(linux::apply_appimage_update_unix(app, job, deps)), "An update is already running.");
  EXPECT_TRUE(captured_log().take().empty());  // the refusal of a second update is not logged
  EXPECT_TRUE(job.running);
  // Has to come before join, since the first update cannot finish until the gate lets its download
  // go. The result is read only after join, when the thread no longer writes it.
  release = true;
  t.join();
  EXPECT_EQ(message_of(first), "ok");
}

TEST_F(SequenceTest, EachFailureIsLoggedOnce) {
  (void)captured_log().take();
  publish("4.7.15", new_file);
  EXPECT_EQ(message_of(apply()), "This build is already current.");
  EXPECT_EQ(
      captured_log().take(),
      std::vector<std::string>{"WARN app_lib::desktop_update::linux: appimage update: This build is already current."});
}

TEST_F(SequenceTest, CancelDuringTheDownloadAndAfterReplacingBegan) {
  // Cancelled while the file is being fetched: it ends at the next chunk.
  file_gate = [&] { EXPECT_EQ(message_of(cancel_desktop_update(job)), "ok"); };
  // The gate sets the cancel flag from the server thread before the body is sent, so the update is
  // certain to be in its download at that moment.
  EXPECT_EQ(message_of(apply()), "Update cancelled.");
  expect_untouched();

  // No update running: nothing to flag, and the next update starts clear.
  file_gate = nullptr;
  EXPECT_EQ(message_of(cancel_desktop_update(job)), "ok");
  // A flag set while idle would cancel the next update as soon as it looked.
  EXPECT_FALSE(job.cancel_requested);

  // Once replacing, the cancel is refused and the update goes on.
  deps.release_ceramic = [&] {
    // This seam runs once the replacing phase has begun, the point from which a cancel is refused.
    // Returning true lets the update carry on to its end.
    EXPECT_EQ(message_of(cancel_desktop_update(job)), "The update is already replacing this install.");
    return true;
  };
  EXPECT_EQ(message_of(apply()), "ok");
}

TEST_F(SequenceTest, SwapFailuresKeepAnExecutableFileInPlace) {
  // An old backup that cannot be removed (a folder) stops the swap before the target is touched.
  fs::create_directories(sibling(target, ".bak") / "x");
  // The folder holds an entry, so a plain, non-recursive remove fails on it. The second apply in
  // the message runs only if the check fails.
  EXPECT_TRUE(message_of(apply()).starts_with("Could not remove the old backup: ")) << message_of(apply());
  EXPECT_EQ(qm_test::slurp(target), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(sibling(target, ".partial")));
  fs::remove_all(sibling(target, ".bak"));

  // The swap itself, alone: the new file is executable before it takes the name.
  const auto partial = sibling(target, ".partial");
  qm_test::write_text(partial, "new");
  // 0600 has no execute bit, so the 0755 found after the swap must come from swap_appimage and not
  // from the downloaded file.
  fs::permissions(partial, fs::perms(0600));
  ASSERT_EQ(message_of(swap_appimage(target, partial)), "ok");
  EXPECT_EQ(qm_test::slurp(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(qm_test::slurp(sibling(target, ".bak")), "#!/bin/sh\necho old\n");

  // Without hard links (a FAT stick, say) the old file moves aside by a rename.
  fs::remove(sibling(target, ".bak"));
  qm_test::write_text(partial, "newer");
  // EPERM is what link reports on Linux when the file system has no hard links; it selects the
  // fallback by rename. The backup then holds "new", the file installed in the step before, so
  // each swap keeps just the release it replaced.
  const LinkFn no_links = [](const char*, const char*) {
    errno = EPERM;
    return -1;
  };
  ASSERT_EQ(message_of(swap_appimage(target, partial, no_links)), "ok");
  EXPECT_EQ(qm_test::slurp(target), "newer");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(qm_test::slurp(sibling(target, ".bak")), "new");

  // Any other link failure stops before the target is touched.
  qm_test::write_text(partial, "newest");
  // EACCES says nothing about missing link support, so it must not lead to the fallback by rename.
  const LinkFn denied = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  EXPECT_TRUE(
      message_of(swap_appimage(target, partial, denied)).starts_with("Could not move the current AppImage aside: "));
  EXPECT_EQ(qm_test::slurp(target), "newer");
  fs::remove(partial);

  // A new "file" that cannot take the name (a folder): the old file never moved.
  fs::remove(sibling(target, ".bak"));
  // A folder cannot be renamed over a regular file, so the last step fails after the backup link
  // was made. The target kept its name throughout, and the extra link is removed again.
  fs::create_directories(partial / "x");
  auto dir_swap = swap_appimage(target, partial);
  EXPECT_TRUE(message_of(dir_swap).starts_with("Could not install the new AppImage: ")) << message_of(dir_swap);
  EXPECT_EQ(qm_test::slurp(target), "newer");
  EXPECT_FALSE(fs::exists(sibling(target, ".bak")));
  fs::remove_all(partial);

  // A missing partial file: the installed file stays and no backup is left.
  fs::remove(sibling(target, ".bak"));
  auto r = swap_appimage(target, partial);
  // Setting the mode is the first step to fail here, before a backup exists, so there is nothing
  // to undo.
  EXPECT_TRUE(message_of(r).starts_with("Could not mark the new AppImage executable: ")) << message_of(r);
  EXPECT_EQ(qm_test::slurp(target), "newer");
  EXPECT_FALSE(fs::exists(sibling(target, ".bak")));
}

TEST_F(SequenceTest, AStartFailureLeavesTheNewFileAndTheBackup) {
  // The bytes are properly signed, so checks and swap succeed, but with neither a program header
  // nor a #! line the system cannot execute them.
  publish("4.8.0", "not a program\n");
  auto r = apply();
  EXPECT_TRUE(message_of(r).starts_with("The new AppImage is in place but did not start (")) << message_of(r);
  EXPECT_EQ(qm_test::slurp(target), "not a program\n");
  // The backup stays as the only copy of the old release, and no exit is requested, so the running
  // app stays open to show the error.
  EXPECT_TRUE(fs::exists(sibling(target, ".bak")));
  EXPECT_TRUE(host->exit_codes.empty());
}

TEST(RemoveAppImageBackup, OnlyARegularBackupBesideARegularFile) {
  qm_test::TempDir d{"update-bak"};
  const auto app = d / "Q.AppImage";
  qm_test::write_text(app, "a");
  qm_test::write_text(d / "Q.AppImage.bak", "b");
  {
    // Without APPIMAGE there is no path to derive the backup from, so nothing may be deleted.
    qm_test::EnvGuard env("APPIMAGE", std::nullopt);
    remove_appimage_backup();
    EXPECT_TRUE(fs::exists(d / "Q.AppImage.bak"));
  }
  qm_test::EnvGuard env("APPIMAGE", app.string());
  remove_appimage_backup();
  EXPECT_FALSE(fs::exists(d / "Q.AppImage.bak"));
  // A folder under the backup's name was not made by a swap, so it and its contents must stay.
  fs::create_directories(d / "Q.AppImage.bak" / "inner");
  remove_appimage_backup();
  EXPECT_TRUE(fs::exists(d / "Q.AppImage.bak" / "inner"));
}

}  // namespace
