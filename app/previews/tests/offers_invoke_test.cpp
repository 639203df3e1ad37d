// Offers through qm-invoke against the stand-in node on its fixed ports, with
// the node slow where a real one is: a reconcile's announcements run beside
// the command and beside each other, and while they hang a listening session
// still says "finding" at once and other commands answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "previews/cells.hpp"
#include "testing/live_script.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm_test::LiveScript;
using shell::Json;

class OffersInvoke : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }
  void TearDown() override { EXPECT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }

  std::vector<nlohmann::json> calls(const std::string& command) {
    std::vector<nlohmann::json> out;
    for (auto& r : daemon_test::journal(journal_))
      if (r["event"] == "http" && r.value("path", "") == "/api/v0/" + command) out.push_back(r);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.end(), {{"HOME", home_.path().string()},
                               {"XDG_DATA_HOME", (home_ / "data").string()},
                               {"XDG_CONFIG_HOME", (home_ / "config").string()},
                               {"QM_STANDIN_KUBO_JOURNAL", journal_.string()}});
    return extra;
  }

  daemon_test::PortsLock ports_;
  qm_test::TempDir home_{"offers-invoke"};
  fs::path journal_ = home_ / "journal";
  fs::path events_ = home_ / "events";
};

// Asks the node on its fixed API port to shut down.
void stop_node() {
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:15001/api/v0/shutdown";
  req.timeout = 10s;
  (void)base::http::Client().send(req);
}

TEST_F(OffersInvoke, HangingAnnouncementsLeaveSessionsAndCommandsFree) {
  // Announcements take longer than the whole test, as a DHT walk can.
  LiveScript h(events_, env({{"QM_STANDIN_KUBO_PROVIDE_SLOW", "300"}}));
  h.send(LiveScript::call("kubo_start"));
  const auto started = h.next(60s);
  ASSERT_TRUE(started && started->contains("ok")) << started.value_or(Json());

  constexpr int kAlbums = 40;
  std::vector<std::string> hashes;
  for (int i = 0; i < kAlbums; ++i) {
    const std::string hash = fmt::format("0x{:064x}", i + 1);
    const fs::path dir = home_ / "albums" / std::to_string(i);
    qm_test::write_text(dir / "01.mp3", "audio");
    hashes.push_back(hash);
    h.send(LiveScript::call("preview_map_record", {{"contentHash", hash}, {"dir", dir.string()}}));
    ASSERT_EQ(h.next(10s), Json({{"ok", nullptr}})) << i;
  }
  h.send(LiveScript::call("preview_hosting_set", {{"enabled", true}}));
  ASSERT_EQ(h.next(10s), Json({{"ok", nullptr}}));
  const Json reconcile = LiveScript::call("preview_offers_reconcile", {{"published", hashes}, {"reachability", "reachable"}});
  h.send(reconcile);
  EXPECT_EQ(h.next(60s), Json({{"ok", {{"offers", kAlbums}, {"added", kAlbums}, {"withdrawn", 0}, {"errors", Json::array()}}}}));

  // Every announcement is under way at once, none of them over.
  EXPECT_TRUE(daemon_test::eventually([&] { return calls("routing/provide").size() == kAlbums; }, 30s))
      << calls("routing/provide").size();
  std::set<std::string> announced;
  for (const auto& c : calls("routing/provide")) announced.insert(c["query"]["arg"][0].get<std::string>());
  EXPECT_EQ(announced.size(), std::size_t{kAlbums});
  EXPECT_TRUE(announced.contains(preview_offers::offer_cid(hashes.front())));

  // Meanwhile: a session says "finding" at once, other commands answer, and
  // the next run has nothing to add.
  h.send(LiveScript::call("preview_play", {{"contentHash", hashes.front()}, {"file", 0}, {"startMs", 0}}));
  EXPECT_EQ(h.next(10s), Json({{"ok", 1}}));
  h.send(Json{{"wait", "preview-listen"}, {"match", {{"session", 1}, {"state", "finding"}}}, {"timeoutMs", 10000}});
  const auto finding = h.next(20s);
  ASSERT_TRUE(finding && finding->contains("ok")) << finding.value_or(Json());
  h.send(LiveScript::call("wallet_provider_request", {{"method", "eth_chainId"}, {"params", nullptr}}));
  EXPECT_EQ(h.next(10s), Json({{"ok", "0x66eee"}}));
  h.send(LiveScript::call("preview_host_status"));
  EXPECT_TRUE(h.next(10s).value_or(Json()).contains("ok"));
  h.send(reconcile);
  EXPECT_EQ(h.next(60s), Json({{"ok", {{"offers", kAlbums}, {"added", 0}, {"withdrawn", 0}, {"errors", Json::array()}}}}));
  h.send(Json{{"wait", "preview-listen"}, {"match", {{"session", 1}, {"state", "unavailable"}}}, {"timeoutMs", 30000}});
  const auto ended = h.next(40s);
  EXPECT_TRUE(ended && ended->contains("ok")) << ended.value_or(Json());

  // The node goes: the announcements fail (a log line each) and the harness ends.
  stop_node();
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
