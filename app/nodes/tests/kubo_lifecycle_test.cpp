// The IPFS node's lifecycle against the stand-in node program on the fixed
// ports: start, keep, restart, take-over, refusals and stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <mutex>

#include "desktop/lib.hpp"
#include "kubo_daemon_support.hpp"
#include "nodes/kubo/api.hpp"
#include "nodes/kubo/config.hpp"
#include "nodes/kubo/kubo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::ScopedEnv;
using qm_test::slurp;
using qm_test::write_text;

class KuboLifecycle : public daemon_test::KuboDaemonTest {
 protected:
  fs::path repo() const { return home_.default_root() / ".quillmarsh-ipfs"; }
};

TEST_F(KuboLifecycle, StartsReportsAndKeepsTheNode) {
  auto r = start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->running);
  EXPECT_TRUE(r->owned);
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->message, "Local Kubo is live (1 peers). UPnP enabled.");
  EXPECT_EQ(r->data_path, repo().string());
  EXPECT_EQ(r->peers, 1u);
  EXPECT_EQ(r->reachability, "unknown");
  EXPECT_EQ(r->swarm_tcp_port, 14001);
  auto cfg = kubo::config::read_repo_config(repo());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(r->peer_id, (*cfg)["Identity"]["PeerID"].get<std::string>());

  // The daemon's command line and environment.
  auto s = daemon_test::starts(journal_file(), "kubo");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["argv"], nlohmann::json::parse(R"(["daemon","--migrate=true","--enable-gc=false"])"));
  EXPECT_EQ(s[0]["env"]["IPFS_PATH"], repo().string());
  EXPECT_EQ(s[0]["env"]["IPFS_CTR_KEYMAP"], (repo() / "quillmarsh-ctr-keymap.json").string());
  EXPECT_EQ(s[0]["env"]["GOLOG_LOG_LEVEL"], "info");
  // The daemon's output goes to the log folder, behind the wrapper's lines.
  EXPECT_NE(slurp(home_.home() / "data/org.quillmarsh.desktop/logs/kubo.stderr.log").find("qm-sidecar: pid "),
            std::string::npos);

  // Same peers, fitting repository: kept.
  r = start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->owned);
  EXPECT_EQ(daemon_starts(), 1u);
  EXPECT_EQ(kubo::data_dir(state()), repo());

  kubo::shutdown_owned(state());
  auto down = kubo::status_inner(state());
  EXPECT_FALSE(down.running);
  EXPECT_FALSE(down.live);
  EXPECT_EQ(down.reachability, "");
  EXPECT_EQ(down.peers, 0u);
  EXPECT_FALSE(down.peer_id);
  EXPECT_EQ(down.message, "Local Kubo is not running.");
}

TEST_F(KuboLifecycle, OtherPeersOrARepositoryThatNoLongerFitsRestart) {
  auto r = start(std::vector<std::string>{"/ip4/1.1.1.1/tcp/1/p2p/QmA", "/ip4/2.2.2.2/tcp/1/p2p/QmB"});
  ASSERT_TRUE(r) << r.error().text();
  // The same peers in another order count as other peers.
  r = start(std::vector<std::string>{"/ip4/2.2.2.2/tcp/1/p2p/QmB", "/ip4/1.1.1.1/tcp/1/p2p/QmA"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(daemon_starts(), 2u);
  {
    std::lock_guard lock(state().mutex);
    EXPECT_EQ(state().inner.bootstrap_peers.front(), "/ip4/2.2.2.2/tcp/1/p2p/QmB");
  }
  // No list: the remembered one; still fitting, so kept.
  r = start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(daemon_starts(), 2u);

  // A routing type the desktop node must not run with.
  auto cfg = *kubo::config::read_repo_config(repo());
  cfg["Routing"]["Type"] = "delegated";
  write_text(repo() / "config", cfg.dump());
  r = start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(daemon_starts(), 3u);
  EXPECT_EQ((*kubo::config::read_repo_config(repo()))["Routing"]["Type"], "auto");
}

TEST_F(KuboLifecycle, LeftOverNodeOfOursIsTakenOver) {
  // A node from an earlier run: started by another record, then forgotten.
  auto earlier = std::make_shared<kubo::KuboState>(std::vector<std::string>{});
  auto r = kubo::start_kubo_inner(app_.handle, *earlier, lib(), std::nullopt, kShort);
  ASSERT_TRUE(r) << r.error().text();
  pid_t old_wrapper;
  {
    std::lock_guard lock(earlier->mutex);
    old_wrapper = earlier->inner.child->pid;
  }
  const auto old_id = r->peer_id;

  r = start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->owned) << r->message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->peer_id, old_id);  // same repository, same identity
  EXPECT_EQ(daemon_starts(), 2u);
  // The old node was asked to shut down through its API and has gone.
  bool asked = false;
  for (auto& rec : daemon_test::journal(journal_file()))
    if (rec["event"] == "http" && rec["path"] == "/api/v0/shutdown") asked = true;
  EXPECT_TRUE(asked);
  EXPECT_TRUE(daemon_test::eventually([&] {
    std::lock_guard lock(earlier->mutex);
    return !sidecar::child_running(earlier->inner.child);
  }));
  (void)old_wrapper;
  kubo::shutdown_owned(*earlier);
}

TEST_F(KuboLifecycle, ForeignListenerIsNeitherKilledNorReplaced) {
  write_text(repo() / "config", R"({"Identity":{"PeerID":"keep"}})");
  daemon_test::ForeignListener foreign(15001);
  ASSERT_TRUE(foreign.ready());

  auto status = kubo::status_inner(state());
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.live);
  EXPECT_FALSE(status.owned);
  EXPECT_EQ(status.message, "Port 127.0.0.1:15001 is occupied by another process (not the quillmarsh sidecar).");

  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Port 127.0.0.1:15001 is still in use after shutdown. Quit from the tray and retry.");
  EXPECT_TRUE(foreign.running());
  EXPECT_EQ(slurp(repo() / "config"), R"({"Identity":{"PeerID":"keep"}})");
  EXPECT_EQ(daemon_starts(), 0u);
}

TEST_F(KuboLifecycle, DaemonThatNeverAnswers) {
  ScopedEnv never("QM_STANDIN_KUBO_API_DELAY", "never");
  auto r = kubo::start_kubo_inner(app_.handle, state(), lib(), std::nullopt, {3s, 8s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kubo started but API did not become ready in time");
  auto s = kubo::status_inner(state());
  EXPECT_TRUE(s.owned);
  EXPECT_FALSE(s.live);
  EXPECT_EQ(s.message, "Owned Kubo process is present but API is not ready.");
  // The next start waits again for the same child and fails the same way.
  r = kubo::start_kubo_inner(app_.handle, state(), lib(), std::nullopt, {1s, 8s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kubo started but API did not become ready in time");
  EXPECT_EQ(daemon_starts(), 1u);
}

// Quitting while a start waits on the node: the quit's stop takes no start
// lock, the start stops at its next wait, and no node is left behind.
TEST_F(KuboLifecycle, QuittingCutsAStartShortAndLeavesNoNode) {
  struct Case {
    const char* knob;
    const char* value;
    bool api_live;  // the start is past its API wait, in the peer wait
  };
  for (const Case& c : std::initializer_list<Case>{{"QM_STANDIN_KUBO_API_DELAY", "never", false},
                                                   {"QM_STANDIN_KUBO_CONNECT", "fail", true}}) {
    ScopedEnv knob(c.knob, c.value);
    library_test::App app;  // a fresh program: each quits once
    const std::size_t before = daemon_starts();
    // The real limits: a 60 s API wait, a 20 s wait for a first peer.
    auto started = std::async(std::launch::async, [&] {
      return kubo::start_kubo_inner(app.handle, *app.states.kubo, *app.states.library, std::nullopt);
    });
    auto connecting = [&] {
      for (const auto& r : daemon_test::journal(journal_file()))
        if (r["event"] == "http" && r["path"] == "/api/v0/swarm/connect") return true;
      return false;
    };
    ASSERT_TRUE(daemon_test::eventually([&] { return daemon_starts() == before + 1; }, 30s)) << c.knob;
    if (c.api_live) {
      ASSERT_TRUE(daemon_test::eventually(connecting, 30s)) << c.knob;
    }
    const pid_t node = daemon_test::starts(journal_file(), "kubo").back()["pid"].get<pid_t>();

    lib::stop_sidecars(*app.states.ceramic, *app.states.kubo);
    // Well before the wait it was in could have ended by itself.
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << c.knob;
    auto r = started.get();
    ASSERT_FALSE(r) << c.knob;
    EXPECT_EQ(r.error().text(), "Kubo is shutting down.") << c.knob;
    EXPECT_TRUE(daemon_test::eventually([&] { return !daemon_test::alive(node); }, 10s)) << c.knob;
    EXPECT_TRUE(daemon_test::eventually([] { return !daemon_test::port_open(15001); }, 10s)) << c.knob;
    // Later starts only report.
    auto later = kubo::start_kubo_inner(app.handle, *app.states.kubo, *app.states.library, std::nullopt);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_FALSE(later->owned);
    EXPECT_EQ(daemon_starts(), before + 1);
  }
}

// Calls that wait for a start under way hold no thread: while the start waits
// on a node that never answers, they queue on the start lock, and once it ends
// (cut short by quitting) they answer in the order they came.
TEST_F(KuboLifecycle, CallsWaitingForAStartHoldNoThreadAndAnswerInTurn) {
  ScopedEnv never("QM_STANDIN_KUBO_API_DELAY", "never");
  library_test::App app;
  auto& kubo_state = *app.states.kubo;
  auto& library = *app.states.library;
  const std::size_t before = daemon_starts();
  struct Answers {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> got;  // call number, what it answered
    void add(int i, std::string what) {
      std::lock_guard lock(mutex);
      got.emplace_back(i, std::move(what));
    }
    std::size_t size() {
      std::lock_guard lock(mutex);
      return got.size();
    }
  };
  auto answers = std::make_shared<Answers>();
  constexpr int kCalls = 200, kRootChange = 100;
  fs::create_directories(home_.home() / "elsewhere");
  for (int i = 0; i < kCalls; ++i) {
    if (i == kRootChange) {
      kubo::set_library_root(app.handle, kubo_state, library, (home_.home() / "elsewhere").string(),
                             [answers, i](const sidecar::Result<std::string>& r) {
                               answers->add(i, r ? "root " + *r : r.error().text());
                             });
      continue;
    }
    kubo::start_kubo(app.handle, kubo_state, library, std::nullopt,
                     [answers, i](const sidecar::Result<kubo::KuboNodeStatus>& r) {
                       // Whether it still says "owned" depends on how far the
                       // stop, which runs beside them, has come.
                       answers->add(i, r ? "status" : r.error().text());
                     });
  }
  ASSERT_TRUE(daemon_test::eventually([&] { return daemon_starts() == before + 1; }, 30s));
  // One thread runs the start; the calls behind it hold none.
  const auto pool = app.handle.runtime().pool_stats();
  EXPECT_LE(pool.threads - pool.idle, 2u) << pool.threads << " threads, " << pool.idle << " idle";
  EXPECT_EQ(answers->size(), 0u);
  const auto status = kubo::status_inner(kubo_state);
  EXPECT_TRUE(status.owned);
  EXPECT_FALSE(status.live);

  lib::stop_sidecars(*app.states.ceramic, kubo_state);
  ASSERT_TRUE(daemon_test::eventually([&] { return answers->size() == kCalls; }, 30s)) << answers->size();
  std::lock_guard lock(answers->mutex);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(answers->got[i].first, i);
    const std::string want = i == 0 || i == kRootChange ? "Kubo is shutting down." : "status";
    EXPECT_EQ(answers->got[i].second, want) << i;
  }
  EXPECT_EQ(daemon_starts(), before + 1);
  EXPECT_FALSE(kubo::status_inner(kubo_state).owned);
  EXPECT_FALSE(fs::exists(home_.home() / "elsewhere" / ".quillmarsh-ipfs"));
}

TEST_F(KuboLifecycle, DaemonThatDiesAtOnceLeavesItsNotes) {
  ScopedEnv exit_now("QM_STANDIN_KUBO_EXIT_AFTER", "0");
  ScopedEnv note("QM_STANDIN_KUBO_N_FAIL", "  node failed: bad datastore \n");
  ScopedEnv health("QM_STANDIN_KUBO_CTR_HEALTH_FAIL", "keymap unreadable");
  auto r = kubo::start_kubo_inner(app_.handle, state(), lib(), std::nullopt, {3s, 8s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kubo started but API did not become ready in time");
  auto s = kubo::status_inner(state());
  EXPECT_FALSE(s.owned);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.fail_log, "n.fail: node failed: bad datastore quillmarsh-ctr-health.fail: keymap unreadable");
  EXPECT_EQ(
      s.message,
      "Local Kubo is not running. n.fail: node failed: bad datastore quillmarsh-ctr-health.fail: keymap unreadable");
}

TEST_F(KuboLifecycle, BadInputStartsNothing) {
  struct Case {
    std::vector<std::string> peers;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"/ip4/1.1.1.1/tcp/1/p2p/QmA", "not-a-multiaddr"}, "bootstrap peer must start with '/': not-a-multiaddr"},
           {{"/ip4/1.1.1.1/tcp/1/p2p/QmA", " /ip4/1.1.1.1"},
            "bootstrap peer must not contain leading or trailing whitespace"},
           {{"  "}, "bootstrap peer must not be empty"},
       }) {
    auto r = start(c.peers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(daemon_starts(), 0u);

  // A config that is not JSON is refused and left as it is.
  write_text(repo() / "config", "{\"Identity\": {\"PrivKey\": \"secret\"");
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "kubo repo config missing or invalid: [json.exception.parse_error.101] parse error at line 1, column 34: "
            "syntax error while parsing object - unexpected end of input; expected '}'");
  EXPECT_EQ(slurp(repo() / "config"), "{\"Identity\": {\"PrivKey\": \"secret\"");
  EXPECT_EQ(daemon_starts(), 0u);
}

TEST_F(KuboLifecycle, ReleaseForUpdateStopsForGood) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(kubo::release_owned_for_update(state(), 12s));
  EXPECT_FALSE(daemon_test::port_open(15001));
  // Later starts only report.
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->running);
  EXPECT_EQ(daemon_starts(), 1u);
}

}  // namespace
