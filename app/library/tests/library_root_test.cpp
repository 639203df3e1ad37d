// The library root: resolution and its cache, library.json, validation of a
// candidate (with an unprivileged child for "not writable"), moving folders
// within and across file systems, and the shared path rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "library/library.hpp"
#include "library/root_files.hpp"
#include "shell/log.hpp"
#include "testing/library_test_support.hpp"

namespace {

using namespace library_test;
namespace fs = std::filesystem;

// Each record starts with a newline, so a result such as "ok" can be put in front of the text and
// the whole compared as one string.
struct Capture : shell::log::Logger {
  std::string text;
  void write(const shell::log::Record& r) override {
    text += fmt::format("\n{} {} {}", shell::log::level_name(r.level), r.target, r.message);
  }
};

// The path goes in without JSON escaping, so this fits roots without quotes, backslashes or
// control characters. There is no newline at the end of the file.
std::string expected_file_text(const std::string& root) { return "{\n  \"libraryRoot\": \"" + root + "\"\n}"; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target. A path that cannot be read gives 0,
  // which matches none of the modes expected below.
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A Unix socket bound at `p` (the descriptor stays open for the test).
int bind_socket(const fs::path& p) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf keeps the path within the fixed-size sun_path and always ends it with a NUL.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Runs fn in a forked child that kills itself (SIGKILL) the nth time a move
// passes `step`; true when it died that way.
std::string g_kill_step;
// The hook captures nothing and finds its step name and countdown in these two globals. They are
// set after the fork, so the parent's values never change.
int g_kill_left = 0;
bool killed_at(const std::string& step, int nth, const std::function<void()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    g_kill_step = step;
    g_kill_left = nth;
    library::set_move_step_hook([](std::string_view s) {
      // The && counts down just for the matching step. With nth 3 the counter goes 2, 1, 0 and the
      // third pass raises SIGKILL, which cannot be caught, so no cleanup code gets to run.
      if (s == g_kill_step && --g_kill_left == 0) raise(SIGKILL);
    });
    fn();
    // _exit skips destructors and exit handlers, so the child does not delete temporary folders
    // that the parent still uses. Getting here means the step was passed fewer than nth times, and
    // the result is false.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WTERMSIG has a meaning only when WIFSIGNALED is true, so the order of the two tests matters.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(LibraryRoot, FirstRunCreatesTheDefaultAndRemembersIt) {
  TempHome home;
  App app;
  auto& state = *app.states.library;
  auto root = library::ensure_library_root(app.handle, &state);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, home.default_root());
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_EQ(read_file(home.config_file()), expected_file_text(home.default_root().string()));
  // Neither the temporary used for writing the config nor the probe used for testing the folder
  // may outlive the call.
  EXPECT_FALSE(fs::exists(home.config_file().string() + ".tmp"));
  EXPECT_FALSE(fs::exists(*root / ".quillmarsh-write-probe"));

  // The second call answers from the cache: the disk is not consulted.
  fs::remove(home.config_file());
  fs::remove_all(*root);
  auto again = library::ensure_library_root(app.handle, &state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, home.default_root());
  EXPECT_FALSE(fs::exists(home.config_file()));

  // Without the state the cache is neither read nor filled.
  library::LibraryState empty;
  auto fresh = library::ensure_library_root(app.handle, &empty);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::is_directory(home.default_root()));
  auto uncached = library::ensure_library_root(app.handle, nullptr);
  ASSERT_TRUE(uncached);
  // The value comes from the call that was given this state; the one with nullptr had nowhere to
  // store its answer.
  EXPECT_EQ(*library::cached_root(empty), home.default_root());
}

TEST(LibraryRoot, FileWithoutAUsableRootFallsBackToTheDefault) {
  // In order: a blank root, null, a missing key, text that is not JSON, an array, a number, and a
  // byte that is not valid UTF-8. These count as naming no root, unlike a relative path, which the
  // next test expects to be an error.
  for (std::string content : {R"({"libraryRoot": "   "})", R"({"libraryRoot": null})", R"({"other": 1})", "not json",
                              R"(["/x"])", R"({"libraryRoot": 7})", "{\"libraryRoot\": \"/\xE9\"}"}) {
    TempHome home;
    App app;
    write_file(home.config_file(), content);
    auto root = library::ensure_library_root(app.handle, app.states.library.get());
    ASSERT_TRUE(root) << content << ": " << root.error();
    EXPECT_EQ(*root, home.default_root()) << content;
    // The unusable content is replaced, so the next start finds the default root named in the
    // file.
    EXPECT_EQ(read_file(home.config_file()), expected_file_text(home.default_root().string())) << content;
  }
}

TEST(LibraryRoot, FileNamingARootIsUsedAsIsOrItsErrorReturned) {
  TempHome home;
  {
    // Each block has its own App, so the second starts with an empty cache and reads the file
    // again.
    App app;
    write_file(home.config_file(), R"({"libraryRoot": "relative/music"})");
    auto root = library::ensure_library_root(app.handle, app.states.library.get());
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "library folder must be an absolute path");
    EXPECT_FALSE(fs::exists(home.default_root()));
    // A failure is not cached, so correcting the file is enough for a later call to succeed.
    EXPECT_FALSE(library::cached_root(*app.states.library));
  }
  {
    App app;
    // The doubled backslash leaves \t in the file, which JSON reads as a tab. The space, the tab
    // and the closing U+3000 are trimmed as white space, then the extra slashes go, leaving
    // Music/lib.
    std::string named = " \\t" + (home.home() / "Music/lib///").string() + "\u3000";
    std::string content = "{\"libraryRoot\": \"" + named + "\", \"extra\": true}";
    write_file(home.config_file(), content);
    auto root = library::ensure_library_root(app.handle, app.states.library.get());
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, home.home() / "Music/lib");
    EXPECT_TRUE(fs::is_directory(*root));
    EXPECT_EQ(*library::cached_root(*app.states.library), home.home() / "Music/lib");
    EXPECT_EQ(read_file(home.config_file()), content);  // never written back
  }
}

TEST(LibraryRoot, SomethingOtherThanAFileIsRefusedWithoutWaitingOrReplacingIt) {
  TempHome home;
  const fs::path file = home.config_file();
  // Only the parent is created, so the config's own name is free for each case to plant something
  // there.
  fs::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::function<void()> make;
    fs::file_type type;
  };
  int socket_fd = -1;
  const Case cases[] = {
      // A FIFO nobody writes to: an open that waited for a writer would hang here.
      {"fifo", [&] { mkfifo(file.c_str(), 0600); }, fs::file_type::fifo},
      {"socket", [&] { socket_fd = bind_socket(file); }, fs::file_type::socket},
      {"folder", [&] { fs::create_directories(file / "x"); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    c.make();
    App app;
    auto root = library::ensure_library_root(app.handle, app.states.library.get());
    ASSERT_FALSE(root) << c.what;
    EXPECT_EQ(root.error(), "library config is not a regular file: " + file.string()) << c.what;
    // symlink_status neither opens nor follows the entry, so it is a harmless way to confirm that
    // the planted thing is still there and still of its own kind.
    EXPECT_EQ(fs::symlink_status(file).type(), c.type) << c.what;
    EXPECT_FALSE(fs::exists(home.default_root())) << c.what;
    EXPECT_FALSE(library::cached_root(*app.states.library)) << c.what;
    // Clears the name for the next case; remove_all is needed because the folder case is not
    // empty.
    fs::remove_all(file);
  }
  if (socket_fd >= 0) close(socket_fd);
}

TEST(LibraryRoot, HomeThatCannotBeFoundFailsEvenWithAFile) {
  TempHome home;
  fs::path named = home.home() / "named";
  write_file(home.config_file(), "{\"libraryRoot\": \"" + named.string() + "\"}");
  // A user with no password entry and no HOME has no home folder.
  std::string out = run_as(54321, [] {
    unsetenv("HOME");
    App app;
    auto r = library::ensure_library_root(app.handle, nullptr);
    return r ? "ok" : r.error();
  });
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message may vary.
  EXPECT_EQ(out.rfind("home dir: unknown path", 0), 0u) << out;
  // The file names a valid root, yet it is not created, because the home folder has to be found
  // first.
  EXPECT_FALSE(fs::exists(named));
}

TEST(LibraryRoot, ValidationRules) {
  TempDir dir;
  write_file(dir / "file", "x");
  struct Case {
    fs::path candidate;
    std::string error;  // empty: accepted
  };
  // The sidecar name is matched as a path component and by exact case, so .Quillmarsh-IPFS is an
  // ordinary folder. A trailing slash does not hide that "file/" is a file, and missing levels
  // such as new/deep are created.
  for (const Case& c : std::initializer_list<Case>{
           {"music", "library folder must be an absolute path"},
           {"", "library folder must be an absolute path"},
           {dir / ".quillmarsh-ipfs/lib", "library folder must not be inside the sidecar repo"},
           {dir / ".quillmarsh-ipfs", "library folder must not be inside the sidecar repo"},
           {dir / ".Quillmarsh-IPFS/lib", ""},
           {dir / "file", "library folder must be a directory"},
           {dir / "file/", "library folder must be a directory"},
           {dir / "new/deep", ""},
       }) {
    auto r = library::validate_library_root(c.candidate);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.candidate << ": " << r.error();
      EXPECT_TRUE(fs::is_directory(*r));
      EXPECT_FALSE(fs::exists(*r / ".quillmarsh-write-probe"));
    } else {
      ASSERT_FALSE(r) << c.candidate;
      EXPECT_EQ(r.error(), c.error) << c.candidate;
    }
  }
  // No .quillmarsh-ipfs appears here, which shows that those candidates were refused before a
  // folder was created for them.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".Quillmarsh-IPFS", "file", "new"}));
  // Here the file is a parent of the candidate, so creating the folder fails, and the error
  // differs from the one for a candidate that is itself a file.
  auto under_file = library::validate_library_root(dir / "file/sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().rfind("cannot create library folder: ", 0), 0u) << under_file.error();
}

TEST(LibraryRoot, NotWritableIsReportedAndLeavesNoProbe) {
  TempDir dir;
  fs::create_directories(dir / "locked");
  // The other user must be able to enter both folders but not write to them. Without access to the
  // outer one, the test would fail on reaching "locked" and not on writing in it.
  chmod(dir.path().c_str(), 0755);
  chmod((dir / "locked").c_str(), 0755);
  std::string existing = run_as(kNobody, [&] {
    auto r = library::validate_library_root(dir / "locked");
    return r ? "ok" : r.error();
  });
  EXPECT_EQ(existing.rfind("library folder is not writable: ", 0), 0u) << existing;
  // Error 13 is EACCES, "Permission denied", on Linux, so the refusal comes from the permissions
  // and not from a missing folder.
  EXPECT_NE(existing.find("os error 13"), std::string::npos) << existing;
  EXPECT_FALSE(fs::exists(dir / "locked/.quillmarsh-write-probe"));

  // The folder does not exist yet, so the same lack of permission shows up one step earlier, at
  // creation, with a different message.
  std::string missing = run_as(kNobody, [&] {
    auto r = library::validate_library_root(dir / "locked/new");
    return r ? "ok" : r.error();
  });
  EXPECT_EQ(missing.rfind("cannot create library folder: ", 0), 0u) << missing;
  EXPECT_FALSE(fs::exists(dir / "locked/new"));
}

TEST(LibraryRoot, ProbeNeverWritesThroughALinkOrFailsOnAStaleProbe) {
  TempDir dir;
  fs::create_directories(dir / "root");
  write_file(dir / "victim", "keep me");
  // Opening the probe name for writing in the usual way would follow this link and overwrite
  // "victim".
  fs::create_symlink(dir / "victim", dir / "root/.quillmarsh-write-probe");
  auto r = library::validate_library_root(dir / "root");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  // symlink_status looks at the link itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "root/.quillmarsh-write-probe")));

  // A probe left by an interrupted run is an ordinary file. It must not make the folder look
  // unwritable, and it is cleaned up too.
  write_file(dir / "root/.quillmarsh-write-probe", "stale");
  r = library::validate_library_root(dir / "root");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(dir / "root/.quillmarsh-write-probe"));
}

TEST(LibraryRoot, RootFileIsPrettyJsonWithReplacedBytes) {
  TempDir dir;
  fs::path file = dir / "cfg/sub/library.json";
  // The missing folders cfg/sub are created on the way. The lone 0xE9 becomes the three bytes of
  // U+FFFD, so the file stays valid UTF-8, and the quotes are escaped for JSON.
  ASSERT_TRUE(library::write_library_root_file(file, fs::path("/music/caf\xE9 \"q\"")));
  EXPECT_EQ(read_file(file), "{\n  \"libraryRoot\": \"/music/caf\xEF\xBF\xBD \\\"q\\\"\"\n}");
  EXPECT_FALSE(fs::exists(dir / "cfg/sub/library.json.tmp"));

  // A rename that cannot land keeps what was there.
  fs::create_directories(dir / "cfg/dir.json/x");
  auto r = library::write_library_root_file(dir / "cfg/dir.json", "/m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("library config persist: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(dir / "cfg/dir.json/x"));

  // A temporary that cannot be written leaves the file as it was.
  fs::create_directories(dir / "cfg/sub/library.json.tmp");
  r = library::write_library_root_file(file, "/other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "library config write: Is a directory (os error 21)");
  EXPECT_EQ(read_file(file), "{\n  \"libraryRoot\": \"/music/caf\xEF\xBF\xBD \\\"q\\\"\"\n}");

  // A regular file stands where the parent folder should be. The three prefixes, dir, write and
  // persist, tell a maintainer which step failed.
  write_file(dir / "blocker", "");
  r = library::write_library_root_file(dir / "blocker/library.json", "/m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("library config dir: ", 0), 0u) << r.error();
}

TEST(LibraryRoot, PersistValidatesWritesAndCachesOrChangesNothing) {
  TempHome home;
  App app;
  auto& state = *app.states.library;
  // Fills the cache and writes the file first, so the refused change below has something it could
  // damage.
  ASSERT_TRUE(library::ensure_library_root(app.handle, &state));
  std::string before = read_file(home.config_file());

  // Validation comes before both the write and the cache update, so a refused candidate leaves the
  // two in agreement.
  auto bad = library::persist_library_root(app.handle, state, home.home() / ".quillmarsh-ipfs/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(*library::cached_root(state), home.default_root());
  EXPECT_EQ(read_file(home.config_file()), before);

  // The trailing slash is gone from the returned path, the cache and the file alike, so they hold
  // the same spelling of the root.
  auto good = library::persist_library_root(app.handle, state, home.home() / "Elsewhere/");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, home.home() / "Elsewhere");
  EXPECT_EQ(*library::cached_root(state), home.home() / "Elsewhere");
  EXPECT_EQ(read_file(home.config_file()), expected_file_text((home.home() / "Elsewhere").string()));
}

TEST(LibraryRoot, NormalizeAndContainment) {
  EXPECT_EQ(library::normalize_abs("/"), fs::path("/"));
  // A path made of nothing but slashes is returned as it is; trimming it would leave an empty
  // path.
  EXPECT_EQ(library::normalize_abs("///"), fs::path("///"));
  EXPECT_EQ(library::normalize_abs(""), fs::path(""));
  // Trailing backslashes are trimmed along with slashes, so "/a/b//\/" ends as "/a/b". Inner "."
  // and ".." are kept, as the next check shows.
  EXPECT_EQ(library::normalize_abs("/a/b//\\/"), fs::path("/a/b"));
  EXPECT_EQ(library::normalize_abs("/a/./../b"), fs::path("/a/./../b"));
  EXPECT_EQ(library::normalize_abs("/a/\xE9"), fs::path("/a/\xEF\xBF\xBD"));

  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // Whole components are compared, not characters, so /library is not under /lib although the text
  // starts the same. A path that leaves the root through ".." is outside, even when it starts with
  // the root.
  for (const Case& c : std::initializer_list<Case>{
           {"/lib", "/lib", true},
           {"/lib/", "/lib", true},
           {"/lib", "/lib//", true},
           {"/lib/album/x", "/lib", true},
           {"/lib//./album", "/lib", true},
           {"/library", "/lib", false},
           {"/lib-2/album", "/lib", false},
           {"/lib/../etc", "/lib", false},
           {"/lib/a/../../etc", "/lib", false},
           {"/other", "/lib", false},
           {"/", "/lib", false},
       }) {
    EXPECT_EQ(library::is_under_root(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

TEST(MoveRecord, OnlyARecordAsWeWriteItIsTaken) {
  const library::MoveRecord copy{"/home/u/Quillmarsh", "/media/m\xC3\xA9", true};
  // The text has to parse back to an equal record, including the non-ASCII folder name.
  EXPECT_EQ(library::parse_move_record(library::move_record_text(copy)), copy);
  const library::MoveRecord rename{"/a", "/b", false};
  EXPECT_EQ(library::parse_move_record(library::move_record_text(rename)), rename);
  for (std::string_view text : {
           R"({"from": "/a", "to": "/b"})",
           R"({"from": "/a", "to": "/b", "how": "move"})",
           R"({"from": "a", "to": "/b", "how": "copy"})",
           R"({"from": "/a", "to": "", "how": "copy"})",
           R"({"from": "/a", "to": 7, "how": "copy"})",
           // Cut short at the NUL, the old root's repository would be some other folder.
           R"({"from": "/home\u0000/u", "to": "/b", "how": "copy"})",
           R"(["/a", "/b", "copy"])",
           "{\"from\": \"/\xE9\", \"to\": \"/b\", \"how\": \"copy\"}",
           "",
       }) {
    EXPECT_FALSE(library::parse_move_record(text)) << text;
  }
}

TEST(RelocateDir, RenamesWithinAFileSystem) {
  TempDir dir;
  write_file(dir / "from/a/x", "1");
  // The parents deep/new do not exist yet; the move creates them before renaming.
  auto r = library::relocate_dir(dir / "from", dir / "deep/new/to");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "deep/new/to/a/x"), "1");
  EXPECT_FALSE(fs::exists(dir / "from"));

  // An existing target is neither merged nor replaced, and the refused source stays where it was.
  write_file(dir / "other/y", "2");
  r = library::relocate_dir(dir / "other", dir / "deep/new/to");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "destination already exists: " + (dir / "deep/new/to").string());
  EXPECT_TRUE(fs::exists(dir / "other/y"));

  r = library::relocate_dir(dir / "missing", dir / "t2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nothing to move: " + (dir / "missing").string());
}

TEST(RelocateDir, CopiesAcrossFileSystemsAndRemovesTheSource) {
  // The two folders must be on different file systems, or a plain rename would succeed and the
  // copy would not be tested. On Linux /dev/shm is normally a mount of its own.
  TempDir src("/tmp"), dst("/dev/shm");
  write_file(src / "repo/config", "cfg");
  write_file(src / "repo/blocks/a/b", "data");
  fs::create_directories(src / "repo/empty");
  chmod((src / "repo/config").c_str(), 0600);
  // The target is relative, so it is resolved beside the link, to repo/config.
  fs::create_symlink("config", src / "repo/link");
  auto r = library::relocate_dir(src / "repo", dst / "lib/.quillmarsh-ipfs");
  ASSERT_TRUE(r) << r.error();
  fs::path to = dst / "lib/.quillmarsh-ipfs";
  EXPECT_EQ(read_file(to / "config"), "cfg");
  EXPECT_EQ(read_file(to / "blocks/a/b"), "data");
  EXPECT_TRUE(fs::is_directory(to / "empty"));
  EXPECT_EQ(fs::status(to / "config").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(to / "link"), "cfg");  // copied as the file it points to
  EXPECT_FALSE(fs::is_symlink(to / "link"));
  EXPECT_FALSE(fs::exists(src / "repo"));
}

TEST(RelocateDir, CopyAcrossFileSystemsKeepsFolderModes) {
  TempDir src("/tmp"), dst("/dev/shm");
  struct Folder {
    const char* name;
    unsigned mode;
  };
  // The 0555 folder has contents of its own, so a copier has to fill it before giving it that
  // mode, or an ordinary user could not write into it.
  const Folder folders[] = {{"repo", 0750}, {"repo/keystore", 0700}, {"repo/shared", 0775},
                            {"repo/sealed", 0555}, {"repo/sealed/inner", 0711}};
  for (const auto& f : folders) fs::create_directories(src / f.name);
  write_file(src / "repo/keystore/key", "secret");
  chmod((src / "repo/keystore/key").c_str(), 0600);
  write_file(src / "repo/sealed/inner/f", "x");
  // The modes are set last for the same reason: the files above must be in place before "sealed"
  // loses its write permission.
  for (const auto& f : folders) chmod((src / f.name).c_str(), f.mode);
  auto r = library::relocate_dir(src / "repo", dst / "lib/.quillmarsh-ipfs");
  ASSERT_TRUE(r) << r.error();
  const fs::path to = dst / "lib/.quillmarsh-ipfs";
  EXPECT_EQ(mode_of(to), 0750u);
  EXPECT_EQ(mode_of(to / "keystore"), 0700u);
  // Under the common umask 022 a new folder would get at most 0755, so 0775 shows that the mode is
  // set explicitly and not left to folder creation.
  EXPECT_EQ(mode_of(to / "shared"), 0775u);
  EXPECT_EQ(mode_of(to / "sealed"), 0555u);
  EXPECT_EQ(mode_of(to / "sealed/inner"), 0711u);
  EXPECT_EQ(mode_of(to / "keystore/key"), 0600u);
  EXPECT_EQ(read_file(to / "sealed/inner/f"), "x");
  EXPECT_FALSE(fs::exists(src / "repo"));
}

TEST(RelocateDir, WhatCannotBeCopiedIsNamedBeforeAnythingIsCopied) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a symbolic link to nothing", [](const fs::path& p) { fs::create_symlink("/nonexistent/quillmarsh", p); }},
      {"a symbolic link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/tmp", p); }},
      {"not a file or folder", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    TempDir src("/tmp"), dst("/dev/shm");
    // Ordinary files surround the odd entry by name and by depth, so a copier that met it along
    // the way would likely have copied something first.
    write_file(src / "repo/a-first", "1");
    write_file(src / "repo/keys/z-last", "2");
    c.plant(src / "repo/keys/odd");
    auto r = library::relocate_dir(src / "repo", dst / "lib/to");
    ASSERT_FALSE(r) << c.why;
    // The message gives the source path of the entry, so the user can find and remove it. Links to
    // folders are refused, while a link to a file is followed, as in the copy test above.
    EXPECT_EQ(r.error(), "copy across devices: cannot copy " + (src / "repo/keys/odd").string() + ": " + c.why);
    // Nothing was copied, not even under a staging name.
    EXPECT_EQ(names_in(dst / "lib"), std::vector<std::string>{}) << c.why;
    EXPECT_EQ(read_file(src / "repo/a-first"), "1");
    EXPECT_EQ(read_file(src / "repo/keys/z-last"), "2");
  }
}

TEST(RelocateDir, CopyKilledAtAnyStepLeavesNothingInTheWayOfTheNextTry) {
  struct Case {
    const char* step;
    int nth;
    bool moved;  // whether the target is whole after the kill
  };
  // Up to "copied" the target is missing, and from the first "remove" it is whole, so the finished
  // copy gets its final name between those two steps.
  for (const Case& c : std::initializer_list<Case>{
           {"copy", 1, false}, {"copy", 3, false}, {"copied", 1, false}, {"remove", 1, true}, {"remove", 4, true}}) {
    const std::string label = std::string(c.step) + ":" + std::to_string(c.nth);
    TempDir src("/tmp"), dst("/dev/shm");
    for (int i = 0; i < 5; ++i) write_file(src / ("repo/blocks/b" + std::to_string(i)), std::to_string(i));
    write_file(src / "repo/config", "identity");
    const fs::path to = dst / "lib/.quillmarsh-ipfs";
    // The assertion also proves that the step was passed nth times; otherwise the child would exit
    // normally and the case would test nothing.
    ASSERT_TRUE(killed_at(c.step, c.nth, [&] { (void)library::relocate_dir(src / "repo", to); })) << label;
    // The target is either missing or whole; a partial copy never takes its name.
    EXPECT_EQ(fs::exists(to), c.moved) << label;
    // The source is untouched at this point, so a second try can start from it. After a kill
    // during removal there is no retry, since the target exists and would be refused.
    if (!c.moved) {
      EXPECT_EQ(read_file(src / "repo/config"), "identity") << label;
      auto again = library::relocate_dir(src / "repo", to);
      ASSERT_TRUE(again) << label << ": " << again.error();
      EXPECT_FALSE(fs::exists(src / "repo")) << label;
    }
    EXPECT_EQ(read_file(to / "config"), "identity") << label;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_file(to / ("blocks/b" + std::to_string(i))), std::to_string(i)) << label;
    // Just the target's name may remain, so a partial copy left by the killed child has to be gone
    // by now.
    EXPECT_EQ(names_in(dst / "lib"), std::vector<std::string>{".quillmarsh-ipfs"}) << label;
  }
}

TEST(RelocateDir, FailedCopyAcrossFileSystemsLeavesNoPartialTarget) {
  TempDir src("/tmp"), dst("/dev/shm");
  write_file(src / "repo/a", "1");
  write_file(src / "repo/z", "2");
  // The link's name sorts between "a" and "z", and its target does not exist, so the copy is
  // refused.
  fs::create_symlink(src / "nowhere", src / "repo/m-dangling");
  auto r = library::relocate_dir(src / "repo", dst / "to");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("copy across devices: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(dst / "to"));
  EXPECT_EQ(read_file(src / "repo/a"), "1");

  // So a second try is not stopped by "destination already exists".
  fs::remove(src / "repo/m-dangling");
  r = library::relocate_dir(src / "repo", dst / "to");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dst / "to/z"), "2");
}

TEST(RelocateDir, SourceThatCannotBeRemovedStillSucceeds) {
  TempDir src("/tmp"), dst("/dev/shm");
  write_file(src / "repo/sub/f", "1");
  // The child runs as this user, so it needs to own the source and the folder it copies into.
  // Giving files away with chown takes root.
  for (auto p : {src.path(), src / "repo", src / "repo/sub", src / "repo/sub/f", dst.path()})
    chown(p.c_str(), kNobody, kNobody);
  // Deleting a file needs write permission on its folder, so f can be read and copied but not
  // removed, even by its owner.
  chmod((src / "repo/sub").c_str(), 0555);
  // The child has a process of its own, so its logger does not touch other tests.
  std::string out = run_as(kNobody, [&] {
    auto capture = std::make_shared<Capture>();
    // If a logger is already installed, the capture would stay empty; returning a distinct text
    // makes the comparison below say why it failed.
    if (!shell::log::install(capture)) return std::string("<logger taken>");
    shell::log::set_max_level(shell::log::Level::Info);
    auto r = library::relocate_dir(src / "repo", dst / "to");
    return (r ? "ok" : r.error()) + capture->text;
  });
  // The whole text is compared, so exactly one warning is logged, and the move still counts as a
  // success.
  EXPECT_EQ(out, "ok\nWARN app_lib::library album is in the library; left the original at " + (src / "repo").string() +
                     ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(dst / "to/sub/f"), "1");
  // The file now exists in both places: the failed removal must not undo the finished copy.
  EXPECT_TRUE(fs::exists(src / "repo/sub/f"));
}

}  // namespace
