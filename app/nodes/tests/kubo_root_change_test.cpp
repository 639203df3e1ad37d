// Moving the library root with the IPFS repository, and the repository's
// config staying private across every run of the node program, against the
// stand-in node on the fixed ports: in this process, and through the harness
// in processes that are killed mid-move or change the root at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <set>

#include "kubo_daemon_support.hpp"
#include "library/library.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/kubo/config.hpp"
#include "nodes/kubo/kubo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::ScopedEnv;
using qm_test::slurp;
using qm_test::write_text;

// Uses lstat, so a symbolic link reports its own mode, not its target's. The mask drops the file
// type: a regular file's 0100600 becomes 0600. A missing path gives 0, which equals none of the
// modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `fn` at each step a move of this process passes, while in scope.
class StepHook {
 public:
  // The lambda given to the library captures nothing and finds the callback through the static
  // current_. So only one StepHook may be alive at a time: a second would replace the first, and
  // its end would remove the hook altogether.
  explicit StepHook(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {
    current_ = &fn_;
    library::set_move_step_hook([](std::string_view step) {
      if (current_) (*current_)(step);
    });
  }
  ~StepHook() {
    // The hook is removed before the pointer is cleared, and both before fn_ is destroyed, so no
    // later step calls a dead callback.
    library::set_move_step_hook(nullptr);
    current_ = nullptr;
  }
  // current_ points at the fn_ inside this object; a copy's destructor would unhook the original.
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;

 private:
  std::function<void(std::string_view)> fn_;
  static inline std::function<void(std::string_view)>* current_ = nullptr;
};

class KuboRootChange : public daemon_test::KuboDaemonTest {
 protected:
  fs::path old_repo() const { return home_.default_root() / ".quillmarsh-ipfs"; }
  // Passes the path on untouched, so tests can hand in relative paths and trailing slashes, and
  // returns the new root or the refusal.
  sidecar::Result<std::string> change(const std::string& path) {
    return kubo::set_library_root(app_.handle, state(), lib(), path, kShort);
  }
  // An unreadable config gives an empty string, so tests first check that the id is not empty;
  // otherwise two failed reads would compare as equal.
  std::string peer_id(const fs::path& repo) {
    auto cfg = kubo::config::read_repo_config(repo);
    return cfg ? (*cfg)["Identity"]["PeerID"].get<std::string>() : "";
  }

  // A node program that leaves config readable by everyone after each edit.
  ScopedEnv careless_{"QM_STANDIN_KUBO_CONFIG_MODE", "0644"};
};

TEST_F(KuboRootChange, MovesAcrossFileSystemsKeepingIdentityKeymapAndPrivateConfig) {
  auto first = start();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(mode_of(old_repo() / "config"), 0600u);
  const std::string id = peer_id(old_repo());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(first->peer_id, id);
  write_text(old_repo() / "quillmarsh-ctr-keymap.json", R"({"version":1,"entries":{"a":"b"}})");
  // A key store the node keeps to its owner.
  write_text(old_repo() / "keystore/key", "k");
  ::chmod((old_repo() / "keystore/key").c_str(), 0600);
  ::chmod((old_repo() / "keystore").c_str(), 0700);

  // A restart (other peers) runs bootstrap add again.
  auto again = kubo::start_kubo_inner(app_.handle, state(), lib(),
                                      std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/p2p/QmRestart"}, kShort);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(daemon_starts(), 2u);
  EXPECT_EQ(mode_of(old_repo() / "config"), 0600u);

  // A rename cannot cross file systems, so a target on /dev/shm forces a copy. A copy creates new
  // files, which is why contents and modes are compared again below.
  library_test::TempDir shm("/dev/shm");
  const fs::path new_root = shm / "library";
  auto changed = change(new_root.string() + "/");
  ASSERT_TRUE(changed) << changed.error().text();
  // The root was asked for with a trailing slash and is answered, and used for the repository
  // path, without it.
  EXPECT_EQ(*changed, new_root.string());
  const fs::path new_repo = new_root / ".quillmarsh-ipfs";
  EXPECT_FALSE(fs::exists(old_repo()));
  EXPECT_EQ(peer_id(new_repo), id);
  EXPECT_EQ(slurp(new_repo / "quillmarsh-ctr-keymap.json"), R"({"version":1,"entries":{"a":"b"}})");
  EXPECT_EQ(mode_of(new_repo / "config"), 0600u);
  EXPECT_EQ(mode_of(new_repo / "keystore"), 0700u);
  EXPECT_EQ(mode_of(new_repo / "keystore/key"), 0600u);
  EXPECT_NE(slurp(home_.config_file()).find(new_root.string()), std::string::npos);
  EXPECT_EQ(kubo::data_dir(state()), new_repo);
  auto status = kubo::status_inner(state());
  EXPECT_TRUE(status.live);
  EXPECT_EQ(status.peer_id, id);
  // The third start: the first one, the restart with other peers, and the one on the moved
  // repository.
  EXPECT_EQ(daemon_starts(), 3u);
  // The daemon runs on the moved repository.
  EXPECT_EQ(daemon_test::starts(journal_file(), "kubo").back()["repo"], new_repo.string());
}

TEST_F(KuboRootChange, RefusalsLeaveRootRepositoryAndNodeAlone) {
  ASSERT_TRUE(start());
  const std::string id = peer_id(old_repo());
  library_test::TempDir other;
  write_text(other / "a-file", "x");
  struct Case {
    std::string path, error;
  };
  // The last case would move the repository into a folder inside itself. All three must be refused
  // before the node is stopped, which the single start and the live status below confirm.
  const Case cases[] = {
      {"relative/folder", "library folder must be an absolute path"},
      {(other / "a-file").string(), "library folder must be a directory"},
      {(old_repo() / "inner").string(), "library folder must not be inside the sidecar repo"},
  };
  for (const auto& c : cases) {
    auto r = change(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
  }
  // The same root again, also with a trailing slash: answered, the node kept.
  for (auto same : {home_.default_root().string(), home_.default_root().string() + "/"}) {
    auto r = change(same);
    ASSERT_TRUE(r) << r.error().text();
    // Both spellings answer with the plain root. A comparison of raw strings would take the one
    // with the slash for a new root and restart the node.
    EXPECT_EQ(*r, home_.default_root().string());
  }
  EXPECT_EQ(daemon_starts(), 1u);
  EXPECT_TRUE(kubo::status_inner(state()).live);
  EXPECT_EQ(peer_id(old_repo()), id);
  // Refusing the path must not have created it on the way.
  EXPECT_FALSE(fs::exists(old_repo() / "inner"));
  EXPECT_EQ(mode_of(old_repo() / "config"), 0600u);

  // Not writable (root would write anyway): refused before anything stops.
  const fs::path locked = other / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  auto text = library_test::run_as(library_test::kNobody, [&] {
    auto r = library::validate_library_root(locked);
    return r ? std::string("accepted") : r.error();
  });
  EXPECT_NE(text.find("library folder"), std::string::npos) << text;
}

TEST_F(KuboRootChange, NewRootWithARepositoryOfItsOwnIsNotOverwritten) {
  ASSERT_TRUE(start());
  const std::string id = peer_id(old_repo());
  library_test::TempDir other;
  // The foreign repository has a different PeerID, so an overwrite in either direction would show
  // in one of the two identity checks.
  write_text(other / ".quillmarsh-ipfs/config", R"({"Identity":{"PeerID":"other"}})");
  auto r = change(other.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "destination already exists: " + (other / ".quillmarsh-ipfs").string());
  EXPECT_EQ(peer_id(old_repo()), id);
  EXPECT_EQ(slurp(other / ".quillmarsh-ipfs/config"), R"({"Identity":{"PeerID":"other"}})");
  EXPECT_EQ(library::ensure_library_root(app_.handle, &lib()), home_.default_root());
  // Unlike the refusals of a bad path, this one comes after the node was stopped for the move, so
  // the old root stays valid but nothing is live.
  EXPECT_FALSE(kubo::status_inner(state()).live);  // stopped until the next start
}

TEST_F(KuboRootChange, RecordingFailureMovesTheRepositoryBack) {
  ASSERT_TRUE(start());
  const std::string id = peer_id(old_repo());
  const std::string before = slurp(home_.config_file());
  // Two targets cover both ways of undoing a move: a rename back from /tmp, and dropping a copy
  // made on /dev/shm.
  library_test::TempDir same("/tmp"), other("/dev/shm");
  for (const fs::path& target : {same / "lib", other / "lib"}) {
    // Once the repository is in place library.json cannot be replaced: a
    // folder stands in its place.
    StepHook hook([&](std::string_view step) {
      // At "placed" the repository is already at the new root while library.json still names the
      // old one, so a failure here has the most to undo.
      if (step != "placed") return;
      fs::remove(home_.config_file());
      // Creates library.json as a folder with a child in it. A file cannot be renamed over a
      // folder, so recording the new root fails.
      fs::create_directories(home_.config_file() / "blocker");
    });
    auto r = change(target.string());
    ASSERT_FALSE(r) << target;
    // Only the start of the message is compared, because the rest comes from the failure
    // underneath.
    EXPECT_EQ(r.error().text().rfind("library config persist: ", 0), 0u) << r.error().text();
    // Still the one identity, in the root library.json names; no copy left.
    EXPECT_EQ(peer_id(old_repo()), id) << target;
    EXPECT_EQ(library_test::names_in(target), std::vector<std::string>{}) << target;
    // A record left behind would stand for an unfinished move, although this one has been undone.
    EXPECT_FALSE(fs::exists(home_.config_file().parent_path() / "library-move.json")) << target;
    fs::remove_all(home_.config_file());
    // The hook destroyed library.json, so its saved text is put back before the second target is
    // tried.
    write_text(home_.config_file(), before);
  }
}

TEST_F(KuboRootChange, WhatACopyCannotTakeIsSaidWhileTheNodeStillRuns) {
  ASSERT_TRUE(start());
  const std::string id = peer_id(old_repo());
  const std::string before = slurp(home_.config_file());
  // The link's target is never created. The copy has to reject it by name, and before stopping the
  // node: the status is still live afterwards and the start count is still 1.
  fs::create_symlink(home_.home() / "gone", old_repo() / "dangling");
  library_test::TempDir shm("/dev/shm");
  auto r = change((shm / "lib").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "copy across devices: cannot copy " + (old_repo() / "dangling").string() + ": a symbolic link to nothing");
  EXPECT_TRUE(kubo::status_inner(state()).live);
  EXPECT_EQ(daemon_starts(), 1u);
  EXPECT_EQ(peer_id(old_repo()), id);
  EXPECT_EQ(library_test::names_in(shm / "lib"), std::vector<std::string>{});
  // The text is compared in full, so even a rewrite that kept the old root but changed the format
  // would fail.
  EXPECT_EQ(slurp(home_.config_file()), before);
}

TEST_F(KuboRootChange, OldRootWithoutRepositoryStartsInTheNewOne) {
  // No start comes first, so there is no repository to move. The change must still succeed and
  // start a node, whose new config supplies the PeerID checked below.
  library_test::TempDir other;
  auto r = change((other / "fresh").string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (other / "fresh").string());
  EXPECT_FALSE(peer_id(other / "fresh/.quillmarsh-ipfs").empty());
  // The private mode must hold for a newly created config too, not only for one that was moved.
  EXPECT_EQ(mode_of(other / "fresh/.quillmarsh-ipfs/config"), 0600u);
  EXPECT_FALSE(fs::exists(old_repo()));
}

}  // namespace
