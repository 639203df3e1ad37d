// The Ceramic node against the stand-in ceramic-one on the fixed ports: start,
// keep, restart with other peers, take-over refusals, the delivery watch and
// its budget, and the stops. Plus the pure pieces (arguments, log tails).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "kubo_daemon_support.hpp"
#include "nodes/ceramic.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::ScopedEnv;
using qm_test::slurp;
using qm_test::write_text;

const ceramic::StartLimits kShort{20s, 8s};

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Every model id the page reads, from the page's own file.
std::vector<std::string> page_model_ids() {
  std::vector<std::string> ids;
  for (const auto& id : nlohmann::json::parse(slurp(QM_MODEL_IDS_JSON))) ids.push_back(id.get<std::string>());
  return ids;
}

// The interest list holds the model of models first, then exactly the page's models.
void expect_interests_are_the_page_models(const std::string& list) {
  EXPECT_EQ(list.find_first_of(" \t\r\n"), std::string::npos) << list;
  auto ids = split_commas(list);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0].size(), 29u);
  EXPECT_EQ(ids[0].front(), 'k');
  std::vector<std::string> rest(ids.begin() + 1, ids.end()), page = page_model_ids();
  std::sort(rest.begin(), rest.end());
  std::sort(page.begin(), page.end());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(rest, page);
}

class Ceramic : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)) << "a daemon port is busy before the test";
  }
  void TearDown() override {
    ceramic::shutdown_owned(*state_);
    // A delivery watch notices the flag and ends while the test still holds the app.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(daemon_test::eventually([] { return !daemon_test::port_open(15101); }, 30s));
  }
  sidecar::Result<ceramic::CeramicNodeStatus> start(std::optional<std::vector<std::string>> peers = std::nullopt) {
    return ceramic::start_ceramic_inner(app_.handle, *state_, peers, kShort);
  }
  fs::path journal_file() const { return home_.home() / "journal"; }
  std::size_t daemon_starts() const { return daemon_test::starts(journal_file(), "ceramic-one").size(); }
  fs::path log_dir() const { return home_.home() / "data/org.quillmarsh.desktop/logs"; }

  daemon_test::PortsLock ports_;  // first in, last out
  library_test::TempHome home_;
  ScopedEnv journal_{"QM_STANDIN_JOURNAL", (home_.home() / "journal").string()};
  library_test::App app_;
  std::shared_ptr<ceramic::CeramicState> state_ = app_.states.ceramic;
};

TEST_F(Ceramic, FreshStatus) {
  auto s = ceramic::status_inner(*state_);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.owned);
  EXPECT_FALSE(s.live);
  EXPECT_FALSE(s.store_dir);
  EXPECT_EQ(s.bootstrap_peers, ceramic::default_bootstrap_peers());
  EXPECT_EQ(s.message, "Local ceramic-one is not running.");
  shell::Json j = s;
  EXPECT_EQ(j.dump(),
            R"({"running":false,"owned":false,"live":false,"apiUrl":"http://127.0.0.1:15101","storeDir":null,)"
            R"("bootstrapPeers":)" +
                shell::Json(s.bootstrap_peers).dump() + R"(,"message":"Local ceramic-one is not running."})");
}

TEST_F(Ceramic, StartsKeepsAndRestartsWithOtherPeers) {
  auto r = start(std::vector<std::string>{"/dns4/a.example/tcp/4101/p2p/QmA"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->live);
  EXPECT_TRUE(r->owned);
  EXPECT_EQ(r->message, "Local ceramic-one is live (1 Recon bootstrap peer).");
  const fs::path store = home_.home() / "data/org.quillmarsh.desktop/ceramic-one";
  EXPECT_EQ(r->store_dir, store.string());
  EXPECT_TRUE(fs::is_directory(store / "p2p"));

  auto s = daemon_test::starts(journal_file(), "ceramic-one");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["options"]["--store-dir"], store.string());
  EXPECT_EQ(s[0]["options"]["--p2p-key-dir"], (store / "p2p").string());
  EXPECT_EQ(s[0]["options"]["--extra-ceramic-peer-addresses"],
            nlohmann::json::parse(R"(["/dns4/a.example/tcp/4101/p2p/QmA"])"));
  // The node as started is told to sync every model the page reads.
  expect_interests_are_the_page_models(s[0]["options"]["--extra-interests"].get<std::string>());
  EXPECT_EQ(s[0]["env"]["CERAMIC_ONE_DB_OPTIMIZE"], "false");
  EXPECT_EQ(s[0]["env"]["RUST_LOG"], "info");

  // Same list: kept.
  ASSERT_TRUE(start(std::vector<std::string>{"/dns4/a.example/tcp/4101/p2p/QmA"}));
  ASSERT_TRUE(start());
  EXPECT_EQ(daemon_starts(), 1u);

  // Another list: stopped and started again with it; an empty list is the defaults.
  r = start(std::vector<std::string>{"/dns4/b.example/tcp/4101/p2p/QmB", "/dns4/c.example/tcp/4101/p2p/QmC"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->message, "Local ceramic-one is live (2 Recon bootstrap peers).");
  EXPECT_EQ(daemon_starts(), 2u);
}

TEST_F(Ceramic, NoPeersSentence) {
  ScopedEnv none("CERAMIC_BOOTSTRAP_PEERS", ",");
  auto fresh = ceramic::CeramicState::create();
  auto r = ceramic::start_ceramic_inner(app_.handle, *fresh, std::nullopt, kShort);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->message, "Local ceramic-one is live (no Recon bootstrap peers \u2014 catalog will not sync).");
  ceramic::shutdown_owned(*fresh);
}

TEST_F(Ceramic, LeftOverNodeOfOursIsTakenOverAndAForeignOneIsNot) {
  // A node from an earlier run, forgotten by its record: named ceramic-one, so freed.
  auto earlier = ceramic::CeramicState::create();
  ASSERT_TRUE(ceramic::start_ceramic_inner(app_.handle, *earlier, std::nullopt, kShort));
  {
    std::lock_guard lock(earlier->mutex);
    earlier->inner.child.reset();  // the wrapper and the daemon keep running, unowned
  }
  auto r = start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->owned);
  EXPECT_EQ(daemon_starts(), 2u);
  ceramic::shutdown_owned(*state_);
  ASSERT_TRUE(daemon_test::eventually([] { return !daemon_test::port_open(15101); }));

  // Something else on the port: left alone, and the start gives up.
  daemon_test::ForeignListener foreign(15101);
  ASSERT_TRUE(foreign.ready());
  auto other = ceramic::CeramicState::create();
  auto s = ceramic::status_inner(*other);
  EXPECT_TRUE(s.live);
  EXPECT_FALSE(s.owned);
  EXPECT_EQ(s.message, "Port 127.0.0.1:15101 is occupied by another process (not the quillmarsh sidecar).");
  auto failed = ceramic::start_ceramic_inner(app_.handle, *other, std::nullopt, kShort);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Port 127.0.0.1:15101 is still in use after shutdown. Quit leftover ceramic-one and retry.");
  EXPECT_TRUE(foreign.running());
  EXPECT_EQ(daemon_starts(), 2u);
}

TEST_F(Ceramic, NeverAnsweringAndDyingDaemons) {
  {
    ScopedEnv never("QM_STANDIN_CERAMIC_API_DELAY", "never");
    auto r = ceramic::start_ceramic_inner(app_.handle, *state_, std::nullopt, {2s, 8s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ceramic-one started but /ceramic/liveness did not become ready in time");
    auto s = ceramic::status_inner(*state_);
    EXPECT_TRUE(s.owned);
    EXPECT_EQ(s.message, "Owned ceramic-one process is present but not answering liveness.");
  }
  {
    ScopedEnv exit_now("QM_STANDIN_CERAMIC_EXIT_AFTER", "0");
    // Other peers, so the owned child is replaced.
    auto r = ceramic::start_ceramic_inner(app_.handle, *state_,
                                          std::vector<std::string>{"/dns4/x.example/tcp/1/p2p/QmX"}, {2s, 8s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ceramic-one started but /ceramic/liveness did not become ready in time");
    EXPECT_TRUE(daemon_test::eventually([&] { return !ceramic::status_inner(*state_).owned; }));
    // The status already shows the new list.
    EXPECT_EQ(ceramic::status_inner(*state_).bootstrap_peers,
              std::vector<std::string>{"/dns4/x.example/tcp/1/p2p/QmX"});
  }
}

// The program's stop while a start waits for a node that never answers: the
// start ends with its wait (it held a thread of the pool until then), reports
// the node stopped, and leaves no node behind.
TEST_F(Ceramic, StopCutsAStartShortAndLeavesNoNode) {
  ScopedEnv never("QM_STANDIN_CERAMIC_API_DELAY", "never");
  // The real limits: a 45 s wait for the node to answer.
  auto started = std::async(std::launch::async,
                            [&] { return ceramic::start_ceramic_inner(app_.handle, *state_, std::nullopt); });
  ASSERT_TRUE(daemon_test::eventually([&] { return daemon_starts() == 1; }, 30s));
  const pid_t node = daemon_test::starts(journal_file(), "ceramic-one").back()["pid"].get<pid_t>();
  ceramic::shutdown_owned(*state_);
  // Well before the wait it was in could have ended by itself.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  auto r = started.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->live);
  EXPECT_FALSE(r->owned);
  EXPECT_TRUE(daemon_test::eventually([&] { return !daemon_test::alive(node); }, 10s));
  EXPECT_EQ(daemon_starts(), 1u);
}

TEST_F(Ceramic, DeliveryFailureRestartsThreeTimesThenTheWatchEnds) {
  ScopedEnv fail("QM_STANDIN_CERAMIC_DELIVERY_FAIL", "10");
  ScopedEnv after("QM_STANDIN_CERAMIC_DELIVERY_AFTER", "0.2");
  // Text from before the spawn never counts.
  write_text(log_dir() / "ceramic-one.stderr.log", "old: entered unreachable code\n");
  ASSERT_TRUE(start());
  ceramic::ensure_delivery_watch(app_.handle, state_, 300ms);
  ceramic::ensure_delivery_watch(app_.handle, state_, 300ms);  // once per run
  ASSERT_TRUE(daemon_test::eventually([&] { return daemon_starts() == 4; }, 180s)) << daemon_starts();
  EXPECT_TRUE(daemon_test::eventually([&] { return ceramic::status_inner(*state_).live; }));
  EXPECT_EQ(state_->delivery_restarts.load(), 3);
  // The budget is spent: no fourth restart, from the watch or from a start.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(daemon_starts(), 4u);
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_EQ(daemon_starts(), 4u);
  EXPECT_EQ(state_->delivery_restarts.load(), 3);
}

TEST_F(Ceramic, OldFailureTextDoesNotRestart) {
  write_text(log_dir() / "ceramic-one.stderr.log", "entered unreachable code\n");
  write_text(log_dir() / "ceramic-one.stdout.log", "Delivery task closed. shutting down\n");
  ASSERT_TRUE(start());
  ceramic::ensure_delivery_watch(app_.handle, state_, 200ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(daemon_starts(), 1u);
  EXPECT_EQ(state_->delivery_restarts.load(), 0);
}

TEST_F(Ceramic, StoppedForGood) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(ceramic::release_owned_for_update(*state_, 12s));
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->running);
  EXPECT_EQ(daemon_starts(), 1u);

  auto again = ceramic::CeramicState::create();
  ceramic::shutdown_owned(*again);
  ceramic::shutdown_owned(*again);  // twice is fine
  auto s = ceramic::start_ceramic_inner(app_.handle, *again, std::nullopt, kShort);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->running);
  EXPECT_EQ(daemon_starts(), 1u);
}

TEST(CeramicPieces, DaemonArguments) {
  {
    ScopedEnv blank("CERAMIC_EXTERNAL_SWARM_ADDRESSES", " \t ");
    auto a = ceramic::daemon_args("/store", {"/p1", "/p2"});
    EXPECT_EQ(std::find(a.begin(), a.end(), "--external-swarm-addresses"), a.end());
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(a.end() - 4, a.end()),
        (std::vector<std::string>{"--extra-ceramic-peer-addresses", "/p1", "--extra-ceramic-peer-addresses", "/p2"}));
    auto it = std::find(a.begin(), a.end(), "--extra-interests");
    ASSERT_NE(it, a.end());
    expect_interests_are_the_page_models(*(it + 1));
    EXPECT_EQ(a[0], "daemon");
    EXPECT_EQ(std::find(a.begin(), a.end(), "--experimental-features") + 1,
              std::find(a.begin(), a.end(), "--flight-sql-bind-address"));
  }
  {
    ScopedEnv set("CERAMIC_EXTERNAL_SWARM_ADDRESSES", "  /ip4/8.8.8.8/tcp/14121 ");
    auto a = ceramic::daemon_args("/store", {});
    auto it = std::find(a.begin(), a.end(), "--external-swarm-addresses");
    ASSERT_NE(it, a.end());
    EXPECT_EQ(*(it + 1), "/ip4/8.8.8.8/tcp/14121");
  }
}

TEST(CeramicPieces, ReadAppendedAndTheFailureTest) {
  qm_test::TempDir tmp;
  const fs::path err = tmp / "ceramic-one.stderr.log";
  const fs::path out = tmp / "ceramic-one.stdout.log";
  write_text(err, "before\n");
  write_text(out, "");
  ceramic::Inner inner;
  EXPECT_FALSE(ceramic::delivery_died_since_spawn(inner));  // no log folder recorded
  ceramic::mark_sidecar_logs(inner, tmp.path());
  EXPECT_EQ(inner.stderr_mark, 7u);
  EXPECT_EQ(ceramic::read_appended(err, inner.stderr_mark), "");
  EXPECT_FALSE(ceramic::delivery_died_since_spawn(inner));
  std::ofstream(out, std::ios::app) << "INFO ok\nERROR Delivery task closed. shutting down\n";
  EXPECT_TRUE(ceramic::delivery_died_since_spawn(inner));

  // Shorter than its mark (rotated): read from the start.
  write_text(err, "x");
  EXPECT_EQ(ceramic::read_appended(err, 7), "x");
  EXPECT_EQ(ceramic::read_appended(err, 1), "");
  write_text(err, "abc\xff");
  EXPECT_EQ(ceramic::read_appended(err, 0), "");  // not UTF-8
  EXPECT_EQ(ceramic::read_appended(tmp / "missing", 0), "");

  // Something else at a log's name: a FIFO is not waited on, a device not read.
  fs::remove(err);
  ASSERT_EQ(::mkfifo(err.c_str(), 0600), 0);
  EXPECT_EQ(ceramic::read_appended(err, 0), "");
  fs::create_symlink("/dev/zero", tmp / "zero.log");
  EXPECT_EQ(ceramic::read_appended(tmp / "zero.log", 0), "");
  // A sparse log of 1 TiB since the mark: only its newest lines are read, and
  // the failure at its end is still seen.
  {
    const std::string last = "\nERROR Delivery task closed. shutting down\n";
    write_text(out, "");
    fs::resize_file(out, std::uintmax_t{1} << 40);
    std::fstream f(out, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>((std::uintmax_t{1} << 40) - last.size()));
    f << last;
  }
  inner.stdout_mark = 0;
  EXPECT_TRUE(ceramic::delivery_died_since_spawn(inner));
}

}  // namespace
