// Offers on runtimes with small blocking pools, where a held thread shows:
// reconcile runs through the real command handler never overlap, a run
// waiting for the one before it holds no thread and the answers come in the
// order the calls were made; announcements that hang on the stand-in node run
// side by side, yet leave the pool room for other work.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "desktop/dispatch.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "nodes/tests/standin_node.hpp"
#include "previews/offers.hpp"
#include "previews/preview_map.hpp"
#include "previews_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using previews_test::FakeNode;
using previews_test::NodeCall;
using previews_test::NodeReply;
using shell::Json;

// Holds every call of one command until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 60s, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ReconcileLock, AWaitingRunHoldsNoThreadAndRunsAnswerInOrder) {
  qm_test::TempDir home("reconcile-lock");
  qm_test::EnvGuard data("XDG_DATA_HOME", (home / "data").string());
  FakeNode node;
  Gate gate;
  // The node holds the first step of every run (its listener list) until the
  // gate opens.
  node.on("p2p/ls", [&](const NodeCall&) {
    gate.pass();
    return NodeReply{200, R"({"Listeners":[]})"};
  });
  std::mutex m;
  std::condition_variable cv;
  // Each answer with the number of runs the node had seen start by then.
  std::vector<std::pair<std::size_t, Json>> answers;
  // Two pooled threads: the run under way holds one; the runs waiting for the
  // lock must leave the other free. Declared last, so its jobs end first.
  auto host = std::make_shared<previews_test::RuntimeHost>(shell::BlockingPool{.max_threads = 2});
  const shell::AppHandle app(host);
  constexpr std::size_t kRuns = 4;
  for (std::size_t i = 0; i < kRuns; ++i) {
    shell::Invocation inv;
    inv.cmd = "preview_offers_reconcile";
    inv.args = Json{{"published", Json::array()}, {"reachability", "not-reachable"}};
    inv.responder = shell::Responder([&](bool ok, std::string json) {
      const std::size_t started = node.calls_of("p2p/ls").size();
      std::lock_guard lock(m);
      answers.emplace_back(started, Json{{ok ? "ok" : "err", Json::parse(json)}});
      cv.notify_all();
    });
    ASSERT_TRUE(lib::invoke_handler(app, inv));
  }
  ASSERT_TRUE(qm_test::eventually([&] { return node.calls_of("p2p/ls").size() == 1; }, 10s));

  std::atomic<bool> probed{false};
  host->runtime().spawn_blocking([&] { probed = true; });
  EXPECT_TRUE(qm_test::eventually([&] { return probed.load(); }, 10s)) << "the waiting runs hold the pool";
  EXPECT_EQ(node.calls_of("p2p/ls").size(), 1u) << "runs overlap";
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(answers.empty());
  }

  gate.open();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return answers.size() == kRuns; }));
  // Every run answered before the next one began. (Calls made together may
  // take their turns in any order.)
  for (std::size_t i = 0; i < kRuns; ++i) {
    EXPECT_EQ(answers[i].first, i + 1);
    EXPECT_EQ(answers[i].second, Json({{"ok", {{"offers", 0}, {"added", 0}, {"withdrawn", 0}, {"errors", Json::array()}}}}));
  }
  EXPECT_EQ(node.calls_of("p2p/ls").size(), kRuns);
}

TEST(Announcements, HangingOnesRunSideBySideAndLeaveThePoolRoom) {
  qm_test::TempDir home("announcements");
  const auto journal = home / "journal";
  standin_test::StandinNode node(home / "node");
  {
    auto cfg = nlohmann::json::parse(qm_test::slurp(home / "node/config"));
    cfg["Experimental"]["Libp2pStreamMounting"] = true;  // the host's listener
    qm_test::write_text(home / "node/config", cfg.dump());
  }
  // Every announcement outlasts the test, as a DHT walk can.
  ASSERT_TRUE(node.start({{"QM_STANDIN_KUBO_PROVIDE_SLOW", "300"}, {"QM_STANDIN_KUBO_JOURNAL", journal.string()}}));
  preview_node::set_api_base(node.api());
  struct Restore {
    ~Restore() { preview_node::set_api_base(""); }
  } restore;

  // More albums than the pool has threads.
  constexpr int kAlbums = 100;
  constexpr unsigned kThreads = 72;
  preview_map::HostingState state;
  state.hosting = true;
  std::vector<std::string> published;
  for (int i = 0; i < kAlbums; ++i) {
    const std::string hash = fmt::format("0x{:064x}", i + 1);
    const auto dir = home / "albums" / std::to_string(i);
    qm_test::write_text(dir / "01.flac", "audio");
    state.dirs[hash] = dir.string();
    published.push_back(hash);
  }
  const auto state_path = home / "data/preview-hosting.json";
  ASSERT_TRUE(preview_map::write_state(state_path, state));
  auto host = std::make_shared<previews_test::RuntimeHost>(shell::BlockingPool{.max_threads = kThreads});
  const shell::AppHandle app(host);

  auto provides = [&] {
    std::size_t n = 0;
    for (const auto& r : daemon_test::journal(journal))
      if (r["event"] == "http" && r.value("path", "") == "/api/v0/routing/provide") ++n;
    return n;
  };
  auto result = preview_offers::reconcile(app, state_path, published, preview_offers::Reachability::Reachable);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->added, std::size_t{kAlbums});
  EXPECT_TRUE(result->errors.empty()) << result->errors.front();

  // Many announcements at once, none of them over ...
  EXPECT_TRUE(qm_test::eventually([&] { return provides() >= 64; }, 30s)) << provides();
  // ... and still a thread for other work.
  std::atomic<bool> probed{false};
  host->runtime().spawn_blocking([&] { probed = true; });
  EXPECT_TRUE(qm_test::eventually([&] { return probed.load(); }, 10s)) << "the announcements hold the pool";
  EXPECT_LT(provides(), std::size_t{kThreads});

  // The node goes: the announcements fail and free their threads.
  node.stop();
  host->runtime().shutdown();
}

}  // namespace
