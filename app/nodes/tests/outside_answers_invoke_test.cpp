// Hostile answers of the node's API and of a gateway, through the real
// dispatch in qm-invoke: bodies that are not UTF-8 end up in error texts and
// lines nested far past the bound come back from an import, and every call is
// still answered with one JSON line, the harness living on to the next.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/text.hpp"
#include "kubo_daemon_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kLookupFails = "bafylookupfails";
constexpr const char* kGatewayRefuses = "bafygatewayrefuses";
constexpr const char* kDeepImport = "bafydeepimport";
const std::string kFffd = "\xEF\xBF\xBD";

// The node's API and its gateway on 127.0.0.1:15001, answering from a table.
class HostileNode {
 public:
  HostileNode() {
    svr_.Post("/api/v0/swarm/peering/add", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("boom \xFF\xFE", "text/plain");
    });
    // A success whose JSON holds a byte that is not UTF-8.
    svr_.Post("/api/v0/swarm/peering/rm", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ID\":\"\xFF\"}", "application/json");
    });
    svr_.Post("/api/v0/pin/ls", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("arg") == kLookupFails) {
        res.status = 500;
        res.set_content("\xFF broken", "text/plain");
      } else {
        res.set_content(R"({"Keys":{}})", "application/json");
      }
    });
    svr_.Get(R"(/ipfs/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] == kGatewayRefuses) {
        res.status = 404;
        res.set_content("\xFF nope", "text/plain");
      } else {
        res.set_content("car bytes", "application/vnd.ipld.car");
      }
    });
    // The root named only at the bottom of 100,000 arrays.
    svr_.Post("/api/v0/dag/import", [](const httplib::Request&, httplib::Response& res) {
      const std::size_t levels = 100000;
      res.set_content(std::string(levels, '[') + "\"" + kDeepImport + "\"" + std::string(levels, ']') + "\n",
                      "application/json");
    });
    // Everything else (what the preview offers ask for) fails with bytes that are not UTF-8.
    svr_.Post(R"(/api/v0/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("\xFF\xFE", "text/plain");
    });
    // Connections of an earlier run may still wait out their close on the port.
    svr_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = svr_.bind_to_port("127.0.0.1", 15001);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (bound_ && !svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HostileNode() {
    svr_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  httplib::Server svr_;
  bool bound_ = false;
  std::thread thread_;
};

class OutsideAnswersInvoke : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }
  void TearDown() override { EXPECT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }
  daemon_test::PortsLock ports_;
  qm_test::TempDir home_{"outside-answers"};
};

TEST_F(OutsideAnswersInvoke, HostileAnswersBecomeErrorTextsAndTheHarnessLives) {
  HostileNode node;
  ASSERT_TRUE(node.bound());
  const auto import = [](const char* cid) {
    return json{
        {"cmd", "kubo_import_gateway_car"},
        {"args", {{"gatewayUrl", std::string("http://127.0.0.1:15001/ipfs/") + cid}, {"cid", cid}, {"pinName", "r"}}}};
  };
  std::string script;
  for (const json& line : {
           json{{"cmd", "kubo_review_peering"}, {"args", {{"on", true}}}},
           json{{"cmd", "kubo_review_peering"}, {"args", {{"on", false}}}},
           import(kLookupFails),
           import(kGatewayRefuses),
           import(kDeepImport),
           json{{"cmd", "preview_offers_reconcile"},
                {"args", {{"published", json::array()}, {"reachability", "unknown"}}}},
           json{{"cmd", "wallet_lock"}},
       })
    script += line.dump() + "\n";
  const auto r = qm_test::run_harness({"--script"}, script,
                                      {{"HOME", home_.path().string()},
                                       {"XDG_DATA_HOME", (home_ / "data").string()},
                                       {"XDG_CONFIG_HOME", (home_ / "config").string()}});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::vector<json> a;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) a.push_back(json::parse(line));
  ASSERT_EQ(a.size(), 7u) << r.out;

  EXPECT_EQ(a[0]["err"], "kubo API /api/v0/swarm/peering/add failed: 500 Internal Server Error boom " + kFffd + kFffd);
  const std::string rm = a[1]["err"];
  EXPECT_TRUE(rm.starts_with("kubo API /api/v0/swarm/peering/rm json: ")) << rm;
  EXPECT_NE(rm.find(kFffd), std::string::npos) << rm;
  EXPECT_EQ(a[2]["err"], "local Kubo pin lookup failed: 500 Internal Server Error " + kFffd + " broken");
  EXPECT_EQ(a[3]["err"], "gateway CAR download failed: 404 Not Found " + kFffd + " nope");
  EXPECT_EQ(a[4]["err"], "gateway response was not a complete CAR rooted at the requested release CID");
  ASSERT_TRUE(a[5].contains("ok")) << a[5];
  ASSERT_FALSE(a[5]["ok"]["errors"].empty()) << a[5];
  for (const auto& e : a[5]["ok"]["errors"]) EXPECT_NE(e.get<std::string>().find(kFffd), std::string::npos) << e;
  EXPECT_EQ(a[6], (json{{"ok", nullptr}}));
}

}  // namespace
