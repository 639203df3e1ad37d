// Offers through qm-invoke against a node on its fixed API port that is slow
// where a real one can be: a reconcile's announcements run beside the command
// and beside each other, and while they hang a listening session still says
// "finding" at once and other commands answer; runs against a node that never
// answers wait their turn and hold up nothing else.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/http.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "previews/cells.hpp"
#include "testing/harness_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
  std::vector<std::pair<std::string, std::optional<std::string>>> env(
      std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    extra.insert(extra.end(), {{"HOME", home_.path().string()},
                               {"XDG_DATA_HOME", (home_ / "data").string()},
                               {"XDG_CONFIG_HOME", (home_ / "config").string()},
                               {"QM_STANDIN_KUBO_JOURNAL", journal_.string()}});
    return extra;
  }

  daemon_test::PortsLock ports_;
  qm_test::TempDir home_{"offers-invoke"};
  fs::path journal_ = home_ / "journal";
};

Json call(const std::string& cmd, const Json& args = Json::object()) { return Json{{"cmd", cmd}, {"args", args}}; }

// One script line to the harness, and the next answer line it prints.
void send(qm_test::HarnessSession& h, const Json& line) { ASSERT_TRUE(h.send(line.dump())); }
std::optional<Json> answer_line(qm_test::HarnessSession& h, std::chrono::milliseconds wait) {
  auto line = h.read_line(wait);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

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
  qm_test::HarnessSession h(env({{"QM_STANDIN_KUBO_PROVIDE_SLOW", "300"}}));
  send(h, call("kubo_start"));
  const auto started = answer_line(h, 60s);
  ASSERT_TRUE(started && started->contains("ok")) << started.value_or(Json());

  constexpr int kAlbums = 40;
  std::vector<std::string> hashes;
  for (int i = 0; i < kAlbums; ++i) {
    const std::string hash = fmt::format("0x{:064x}", i + 1);
    const fs::path dir = home_ / "albums" / std::to_string(i);
    qm_test::write_text(dir / "01.mp3", "audio");
    hashes.push_back(hash);
    send(h, call("preview_map_record", {{"contentHash", hash}, {"dir", dir.string()}}));
    ASSERT_EQ(answer_line(h, 10s), Json({{"ok", nullptr}})) << i;
  }
  send(h, call("preview_hosting_set", {{"enabled", true}}));
  ASSERT_EQ(answer_line(h, 10s), Json({{"ok", nullptr}}));
  const Json reconcile = call("preview_offers_reconcile", {{"published", hashes}, {"reachability", "reachable"}});
  send(h, reconcile);
  EXPECT_EQ(answer_line(h, 60s), Json({{"ok", {{"offers", kAlbums}, {"added", kAlbums}, {"withdrawn", 0}, {"errors", Json::array()}}}}));

  // Every announcement is under way at once, none of them over.
  EXPECT_TRUE(daemon_test::eventually([&] { return calls("routing/provide").size() == kAlbums; }, 30s))
      << calls("routing/provide").size();
  std::set<std::string> announced;
  for (const auto& c : calls("routing/provide")) announced.insert(c["query"]["arg"][0].get<std::string>());
  EXPECT_EQ(announced.size(), std::size_t{kAlbums});
  EXPECT_TRUE(announced.contains(preview_offers::offer_cid(hashes.front())));

  // Meanwhile: a session says "finding" at once, other commands answer, and
  // the next run has nothing to add.
  send(h, call("preview_play", {{"contentHash", hashes.front()}, {"file", 0}, {"startMs", 0}}));
  EXPECT_EQ(answer_line(h, 10s), Json({{"ok", 1}}));
  send(h, Json{{"wait", "preview-listen"}, {"match", {{"session", 1}, {"state", "finding"}}}, {"timeoutMs", 10000}});
  const auto finding = answer_line(h, 20s);
  ASSERT_TRUE(finding && finding->contains("ok")) << finding.value_or(Json());
  send(h, call("wallet_provider_request", {{"method", "eth_chainId"}, {"params", nullptr}}));
  EXPECT_EQ(answer_line(h, 10s), Json({{"ok", "0x66eee"}}));
  send(h, call("preview_host_status"));
  EXPECT_TRUE(answer_line(h, 10s).value_or(Json()).contains("ok"));
  send(h, reconcile);
  EXPECT_EQ(answer_line(h, 60s), Json({{"ok", {{"offers", kAlbums}, {"added", 0}, {"withdrawn", 0}, {"errors", Json::array()}}}}));
  send(h, Json{{"wait", "preview-listen"}, {"match", {{"session", 1}, {"state", "unavailable"}}}, {"timeoutMs", 30000}});
  const auto ended = answer_line(h, 40s);
  EXPECT_TRUE(ended && ended->contains("ok")) << ended.value_or(Json());

  // The node goes: the announcements fail (a log line each) and the harness ends.
  stop_node();
  h.close_input();
  EXPECT_EQ(h.wait(60s), 0) << h.err();
}

// A node that takes connections on the API port and never answers: each run
// waits out its first call (10 s), one run after the other, while commands
// that do not need the node answer at once.
TEST_F(OffersInvoke, RunsAgainstAStalledNodeWaitTheirTurnAndHoldUpNothingElse) {
  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(stalled, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15001);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(stalled, 128), 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_stalled{stalled};

  qm_test::HarnessSession h(env());
  const Json run = call("preview_offers_reconcile", {{"published", Json::array()}, {"reachability", "not-reachable"}});
  for (const char* id : {"run1", "run2"}) {
    Json line = run;
    line["id"] = id;
    send(h, line);
  }
  for (const auto& [id, cmd, args] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"chain", "wallet_provider_request", {{"method", "eth_chainId"}, {"params", nullptr}}},
           {"status", "wallet_status", Json::object()},
           {"stop", "preview_stop", Json::object()}}) {
    Json line = call(cmd, args);
    line["id"] = id;
    send(h, line);
  }
  std::vector<std::string> order;
  std::map<std::string, Json> got;
  for (int i = 0; i < 5; ++i) {
    const auto line = answer_line(h, 60s);
    ASSERT_TRUE(line) << "answered: " << order.size();
    order.push_back(line->value("id", ""));
    got[order.back()] = *line;
  }
  h.close_input();
  EXPECT_EQ(h.wait(30s), 0) << h.err();

  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 3), (std::set<std::string>{"chain", "status", "stop"}));
  EXPECT_EQ(got["chain"]["ok"], "0x66eee");
  EXPECT_EQ(got["stop"]["ok"], nullptr);
  for (const char* id : {"run1", "run2"}) {
    const Json& r = got[id]["ok"];
    ASSERT_TRUE(r.is_object()) << got[id];
    EXPECT_EQ(r["offers"], 0);
    ASSERT_EQ(r["errors"].size(), 1u) << r;
    EXPECT_TRUE(r["errors"][0].get<std::string>().starts_with("kubo p2p/ls: ")) << r;
  }
}

}  // namespace
