// Moving the library root through the harness build/bin/qm-invoke, in real
// processes against one data folder: a process killed at any moment of the
// move (at a named step, or at a moment picked from the outside), after which
// the next start finds the node's identity and pins; and several processes
// changing the root at once, after which library.json and the repository
// agree and every answer is true to what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include "kubo_daemon_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kRepo = ".quillmarsh-ipfs";
constexpr const char* kApi = "http://127.0.0.1:15001/api/v0";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One qm-invoke process, started and not yet waited for; output into files.
class HarnessRun {
 public:
  HarnessRun(const std::vector<std::string>& args, const Env& env) {
    std::vector<std::string> argv{std::string(QM_BIN_DIR) + "/qm-invoke"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const fs::path out = dir_ / "out", err = dir_ / "err";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fds[3] = {::open("/dev/null", O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                          ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int i = 0; i < 3; ++i)
        if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(126);
      for (const auto& [name, value] : env) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~HarnessRun() {
    if (pid_ > 0) {
      kill();
      (void)wait();
    }
  }
  HarnessRun(const HarnessRun&) = delete;
  HarnessRun& operator=(const HarnessRun&) = delete;

  void kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  bool finished() const {
    if (pid_ <= 0 || done_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    done_ = true;
    status_ = status;
    return true;
  }
  // The exit status (-1 for a death by signal) and the answer line.
  std::pair<int, std::string> wait() {
    if (!done_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      done_ = true;
    }
    pid_ = -1;
    std::string out = qm_test::slurp(dir_ / "out");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, out};
  }
  std::string err() const { return qm_test::slurp(dir_ / "err"); }

 private:
  qm_test::TempDir dir_{"run"};
  pid_t pid_ = -1;
  mutable bool done_ = false;
  mutable int status_ = 0;
};

// What a start of the node finds in the program's folders.
struct NodeFacts {
  std::string root, peer_id;
  std::set<std::string> pins;
};

// The program's folders inside `home`, plus `extra`.
Env env_of(const fs::path& home, Env extra = {}) {
  Env env{{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"QM_STANDIN_JOURNAL", (home / "journal").string()},
          {"QM_HARNESS_KILL_AT", std::nullopt}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

fs::path config_dir(const fs::path& home) { return home / "config/org.quillmarsh.desktop"; }

// A script run to its end; one answer a line.
std::vector<json> script(const fs::path& home, const std::vector<json>& lines) {
  std::string text;
  for (const auto& l : lines) text += l.dump() + "\n";
  const auto r = qm_test::run_harness({"--script"}, text, env_of(home));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> answers;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line));
  return answers;
}

std::vector<std::string> change_args(const fs::path& root) {
  return {"set_library_root", json{{"path", root.string()}}.dump()};
}

// The first start, in the default root: a pinned album manifest, a private key
// store and `filler` more files in the repository. The pin's CID.
std::string first_start(const fs::path& home, int filler) {
  auto a = script(home, {{{"cmd", "kubo_start"}, {"args", json::object()}},
                         {{"cmd", "kubo_add_chunk_manifest"},
                          {"args", {{"manifestJson", R"({"tracks":["a"]})"}, {"pinName", "Album"}}}}});
  if (a.size() != 2 || !a[1].contains("ok")) {
    ADD_FAILURE() << "first start: " << json(a);
    return "";
  }
  const fs::path repo = home / "Quillmarsh" / kRepo;
  qm_test::write_text(repo / "keystore/key", "k");
  ::chmod((repo / "keystore").c_str(), 0700);
  for (int i = 0; i < filler; ++i)
    qm_test::write_text(repo / "datastore" / ("f" + std::to_string(i)), std::string(512, 'x'));
  return a[1]["ok"]["cid"].get<std::string>();
}

// A new run starts the node and reports the root, the node's id and its pins.
NodeFacts restart(const fs::path& home) {
  auto a = script(home, {{{"cmd", "kubo_start"}, {"args", json::object()}},
                         {{"cmd", "get_library_root"}},
                         {{"cmd", "kubo_http_post"}, {"args", {{"url", std::string(kApi) + "/pin/ls"}}}}});
  NodeFacts f;
  if (a.size() != 3 || !a[0].contains("ok") || !a[2].contains("ok")) {
    ADD_FAILURE() << "restart: " << json(a);
    return f;
  }
  if (a[0]["ok"]["peerId"].is_string()) f.peer_id = a[0]["ok"]["peerId"].get<std::string>();
  f.root = a[1]["ok"].get<std::string>();
  std::string body;
  for (auto& b : a[2]["ok"]["body"]) body.push_back(static_cast<char>(b.get<int>()));
  const auto listed = json::parse(body);
  for (auto& [cid, info] : listed["Keys"].items()) f.pins.insert(cid);
  return f;
}

std::string peer_id_in(const fs::path& repo) {
  auto cfg = qm_test::slurp(repo / "config");
  if (cfg.empty()) return "";
  return json::parse(cfg)["Identity"]["PeerID"].get<std::string>();
}

// Exactly one repository among the roots, in the one library.json names, its
// key store still private; no partial copy and no unfinished move left.
void expect_one_repository(const fs::path& home, const fs::path& named, const std::vector<fs::path>& roots,
                           const std::string& label) {
  for (const auto& r : roots) {
    EXPECT_EQ(fs::exists(r / kRepo), r == named) << label << ": " << r;
    EXPECT_FALSE(fs::exists(r / ".quillmarsh-ipfs.moving")) << label << ": " << r;
  }
  EXPECT_EQ(mode_of(named / kRepo / "keystore"), 0700u) << label;
  EXPECT_FALSE(fs::exists(config_dir(home) / "library-move.json")) << label;
}

struct KillCase {
  const char* step;
  bool finished;  // whether the next start finds the move finished (else undone)
};

class RootMoveInvoke : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }
  void TearDown() override {
    // The harness's exit takes its node with it (parent-death signal).
    EXPECT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s));
  }

  // Kills a move into `target_base` at each step, starts again and checks the
  // identity, pins and root; then moves again: what the killed move left
  // never blocks the next one.
  void kill_at_each_step(const fs::path& target_base, std::initializer_list<KillCase> cases) {
    for (const auto& c : cases) {
      const std::string label = c.step;
      qm_test::TempDir home("home"), base("target", target_base);
      const fs::path old_root = home / "Quillmarsh", new_root = base / "lib";
      const std::string cid = first_start(home.path(), 30);
      ASSERT_FALSE(cid.empty()) << label;
      const std::string id = peer_id_in(old_root / kRepo);
      ASSERT_FALSE(id.empty()) << label;

      auto killed = qm_test::run_harness(change_args(new_root), "", env_of(home.path(), {{"QM_HARNESS_KILL_AT", c.step}}));
      EXPECT_EQ(killed.status, -1) << label << " was not killed: " << killed.out << killed.err;

      const NodeFacts after = restart(home.path());
      EXPECT_EQ(after.peer_id, id) << label;
      EXPECT_TRUE(after.pins.contains(cid)) << label;
      const fs::path named = c.finished ? new_root : old_root;
      EXPECT_EQ(after.root, named.string()) << label;
      expect_one_repository(home.path(), named, {old_root, new_root}, label);

      // The next move: to the target again, or back.
      const fs::path next = c.finished ? old_root : new_root;
      auto a = script(home.path(), {{{"cmd", "set_library_root"}, {"args", {{"path", next.string()}}}},
                                    {{"cmd", "kubo_status"}}});
      ASSERT_EQ(a.size(), 2u) << label;
      EXPECT_EQ(a[0], json({{"ok", next.string()}})) << label;
      EXPECT_EQ(a[1]["ok"]["peerId"], id) << label;
      expect_one_repository(home.path(), next, {old_root, new_root}, label + ", then moved again");
    }
  }

  daemon_test::PortsLock ports_;
};

TEST_F(RootMoveInvoke, KillAtAnyStepOfACopyAcrossFileSystemsKeepsIdentityAndPins) {
  kill_at_each_step("/dev/shm", {{"intent", false},
                                 {"copy", false},
                                 {"copy:25", false},
                                 {"copied", false},
                                 {"placed", true},
                                 {"recorded", true},
                                 {"remove", true},
                                 {"remove:25", true}});
}

TEST_F(RootMoveInvoke, KillAtAnyStepOfARenameKeepsIdentityAndPins) {
  kill_at_each_step("/tmp", {{"intent", false}, {"placed", true}, {"recorded", true}});
}

TEST_F(RootMoveInvoke, KillAtMomentsPickedFromOutsideKeepsIdentityAndPins) {
  qm_test::TempDir home("home"), shm("target", "/dev/shm");
  const fs::path a = home / "Quillmarsh", b = shm / "lib";
  // Enough of a block store that the copy and the removal take a while.
  const std::string cid = first_start(home.path(), 3000);
  ASSERT_FALSE(cid.empty());
  const std::string id = peer_id_in(a / kRepo);
  const fs::path record = config_dir(home.path()) / "library-move.json";

  // One whole move measures how long the move proper lasts, from its record
  // appearing to the answer.
  std::chrono::steady_clock::duration span{};
  {
    HarnessRun run(change_args(b), env_of(home.path()));
    ASSERT_TRUE(daemon_test::eventually([&] { return fs::exists(record) || run.finished(); }, 60s, 1ms));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon_test::eventually([&] { return run.finished(); }, 120s, 1ms));
    span = std::chrono::steady_clock::now() - began;
    auto [status, out] = run.wait();
    ASSERT_EQ(status, 0) << out << run.err();
    EXPECT_EQ(out, json(b.string()).dump());
  }

  fs::path current = b;
  constexpr int kKills = 8;
  for (int i = 0; i < kKills; ++i) {
    const fs::path target = current == a ? b : a;
    const std::string label = "kill " + std::to_string(i) + " of a move to " + target.string();
    {
      HarnessRun run(change_args(target), env_of(home.path()));
      daemon_test::eventually([&] { return fs::exists(record) || run.finished(); }, 60s, 1ms);
      std::this_thread::sleep_for(span * i / kKills);
      run.kill();
      (void)run.wait();
    }
    const NodeFacts after = restart(home.path());
    EXPECT_EQ(after.peer_id, id) << label;
    EXPECT_TRUE(after.pins.contains(cid)) << label;
    ASSERT_TRUE(after.root == a.string() || after.root == b.string()) << label << ": " << after.root;
    current = after.root;
    expect_one_repository(home.path(), current, {a, b}, label);
  }
}

TEST_F(RootMoveInvoke, ChangesAtOnceFromSeveralProcessesAgreeWithTheFile) {
  qm_test::TempDir home("home"), shm("target", "/dev/shm");
  const std::string cid = first_start(home.path(), 50);
  ASSERT_FALSE(cid.empty());
  const fs::path old_root = home / "Quillmarsh";
  const std::string id = peer_id_in(old_root / kRepo);
  const std::size_t starts_before = daemon_test::starts(home / "journal", "kubo").size();
  const std::vector<fs::path> targets = {home / "x", shm / "y", home / "z"};

  std::vector<std::unique_ptr<HarnessRun>> runs;
  for (const auto& t : targets) runs.push_back(std::make_unique<HarnessRun>(change_args(t), env_of(home.path())));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto [status, out] = runs[i]->wait();
    // Each change was made, in its turn, and answered with its own root.
    EXPECT_EQ(status, 0) << targets[i] << ": " << out << runs[i]->err();
    EXPECT_EQ(out, json(targets[i].string()).dump()) << runs[i]->err();
  }

  // The changes ran one after the other, each starting the node on the
  // repository it had just moved; the last one is what library.json names.
  auto starts = daemon_test::starts(home / "journal", "kubo");
  ASSERT_EQ(starts.size(), starts_before + targets.size());
  std::set<std::string> started;
  for (std::size_t i = starts_before; i < starts.size(); ++i) started.insert(starts[i]["repo"].get<std::string>());
  std::set<std::string> moved_to;
  for (const auto& t : targets) moved_to.insert((t / kRepo).string());
  EXPECT_EQ(started, moved_to);
  const fs::path last = fs::path(starts.back()["repo"].get<std::string>()).parent_path();
  const auto file = json::parse(qm_test::slurp(config_dir(home.path()) / "library.json"));
  EXPECT_EQ(file["libraryRoot"], last.string());

  std::vector<fs::path> roots = targets;
  roots.push_back(old_root);
  expect_one_repository(home.path(), last, roots, "after the changes");
  EXPECT_EQ(peer_id_in(last / kRepo), id);
  const NodeFacts after = restart(home.path());
  EXPECT_EQ(after.root, last.string());
  EXPECT_EQ(after.peer_id, id);
  EXPECT_TRUE(after.pins.contains(cid));
}

}  // namespace
