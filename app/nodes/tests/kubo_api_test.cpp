// The IPFS node's API client against small HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "nodes/kubo/api.hpp"
#include "test_server.hpp"
#include "testing/cpu_limit.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kubo::api::Json;

using node_test::TestServer;

// A loopback URL where nothing listens (a port bound and released).
std::string closed_base() { return "http://127.0.0.1:" + std::to_string(qm_test::free_port()); }

TEST(KuboApi, JsonQueryAnswersAndFailures) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expect;  // dumped JSON on success, error text (or its prefix) on failure
  };
  // An empty or blank body on a 2xx status counts as an empty object, while text after the first
  // value is an error. An error status is reported with its reason phrase and the trimmed body; a
  // blank body adds nothing, not even a trailing space.
  const std::vector<Case> cases = {
      {200, "", true, "{}"},
      {200, " \n\t ", true, "{}"},
      {204, "", true, "{}"},
      {200, " {\"ID\":\"abc\",\"n\":[1,2]} \n", true, R"({"ID":"abc","n":[1,2]})"},
      {200, "{} {}", false, "kubo API /api/v0/x json: "},
      {200, "{nope", false, "kubo API /api/v0/x json: "},
      {500, "  boom \n", false, "kubo API /api/v0/x failed: 500 Internal Server Error boom"},
      {404, " \r\n ", false, "kubo API /api/v0/x failed: 404 Not Found"},
  };
  for (const auto& c : cases) {
    TestServer server;
    std::string method;
    // This handler does nothing, so an error status reaches the client with the body set below.
    server.svr().set_error_handler([](const httplib::Request&, httplib::Response&) {});
    server.svr().Post("/api/v0/x", [&](const httplib::Request& req, httplib::Response& res) {
      method = req.method;
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    auto base = server.start();
    auto r = kubo::api::api_json_query("/api/v0/x", {}, 5s, base);
    EXPECT_EQ(method, "POST");
    ASSERT_EQ(r.has_value(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.expect);
    } else if (c.expect.ends_with(": ")) {
      // An expected text ending in a colon and a space is a prefix, because the parser's own words
      // follow; the size check makes sure that something does follow.
      EXPECT_TRUE(r.error().text().starts_with(c.expect)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.expect.size());
    } else {
      EXPECT_EQ(r.error().text(), c.expect);
    }
  }
}

// A node's answer of a million objects (a peering list, say) is read in time
// linear in its size, however it nests them.
TEST(KuboApi, AnswerOfManyObjectsIsReadInLinearTime) {
  constexpr std::size_t kItems = 1'000'000;
  std::string body = R"({"Peers":[)";
  for (std::size_t i = 0; i < kItems; ++i) body += i ? ",{}" : "{}";
  body += "]}";
  TestServer server;
  server.svr().Post("/api/v0/swarm/peering/ls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  const auto base = server.start();
  // A reader that went over the earlier items again for each new one would need about half a
  // million million steps here, so a generous limit is enough to tell it from a linear one.
  EXPECT_TRUE(qm_test::within_cpu(20, [&] {
    const auto r = kubo::api::api_json_query("/api/v0/swarm/peering/ls", {}, 60s, base);
    return r && (*r)["Peers"].size() == kItems;
  }));
}

TEST(KuboApi, QueryArgumentsKeepOrderAndAreEncoded) {
  TestServer server;
  std::string target;
  std::vector<std::string> args;
  server.svr().Post("/api/v0/swarm/connect", [&](const httplib::Request& req, httplib::Response& res) {
    // target is the request target as sent, still encoded, while params is already decoded, so the
    // test sees both sides.
    target = req.target;
    // params is a multimap, which keeps equal keys in the order they were inserted, so args shows
    // the order on the wire.
    for (auto it = req.params.lower_bound("arg"); it != req.params.upper_bound("arg"); ++it) args.push_back(it->second);
    res.set_content("{}", "application/json");
  });
  auto base = server.start();
  auto r = kubo::api::api_json_query("/api/v0/swarm/connect",
                                     {{"arg", "/ip4/1.2.3.4/tcp/1/p2p/Qm"}, {"arg", "a b&c=d"}}, 5s, base);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(target.starts_with("/api/v0/swarm/connect?arg=")) << target;
  EXPECT_EQ(target.find(' '), std::string::npos);
  EXPECT_EQ(args, (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/p2p/Qm", "a b&c=d"}));

  // No arguments: no query at all.
  r = kubo::api::api_json_query("/api/v0/swarm/connect", {}, 5s, base);
  // The second request has overwritten target; the exact compare also rules out a bare question
  // mark at the end.
  EXPECT_EQ(target, "/api/v0/swarm/connect");
}

TEST(KuboApi, TransportFailureIsTheClientsError) {
  auto r = kubo::api::api_json_query("/api/v0/id", {}, 2s, closed_base());
  ASSERT_FALSE(r);
  // A failed connection is carried as another kind of error than a plain message, but it still has
  // a text to show.
  EXPECT_FALSE(r.error().is_message());
  EXPECT_FALSE(r.error().text().empty());
}

TEST(KuboApi, ResponseErrorText) {
  base::http::Response res;
  res.status = 502;
  // The line breaks and blanks around the body are trimmed, and Bad Gateway comes from the status
  // number, as the test sets no phrase.
  res.body = "\n upstream gone \n";
  EXPECT_EQ(kubo::api::response_error(res, "pin add"), "pin add failed: 502 Bad Gateway upstream gone");
  res.body = "   ";
  EXPECT_EQ(kubo::api::response_error(res, "pin add"), "pin add failed: 502 Bad Gateway");
}

TEST(KuboApi, ProbeIsTrueOnlyFor2xx) {
  for (auto [status, want] : std::vector<std::pair<int, bool>>{{200, true}, {204, true}, {404, false}, {500, false}}) {
    TestServer server;
    server.svr().Post("/api/v0/id",
                      [&, status = status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    auto base = server.start();
    EXPECT_EQ(kubo::api::probe_api(1500, base), want) << status;
  }
  EXPECT_FALSE(kubo::api::probe_api(800, closed_base()));

  // An answer slower than the probe's time-out is a failure.
  TestServer slow;
  slow.svr().Post("/api/v0/id", [](const httplib::Request&, httplib::Response& res) {
    // 1500 ms against the 200 ms that the probe allows, so the answer cannot come in time.
    std::this_thread::sleep_for(1500ms);
    res.status = 200;
  });
  auto base = slow.start();
  EXPECT_FALSE(kubo::api::probe_api(200, base));
}

TEST(KuboApi, WaitUntilProbesAtLeastOnceAndAgainAtTheDeadline) {
  int probes = 0;
  // The arguments are the total wait, the pause between probes, the answer waited for and the
  // probe. Even a wait of zero probes once. Here the probe says false and true is wanted, so the
  // call fails; below, false is wanted, so the same probe succeeds.
  EXPECT_FALSE(sidecar::wait_until(0ms, 10ms, true, [&] { return ++probes, false; }));
  EXPECT_EQ(probes, 1);

  probes = 0;
  EXPECT_TRUE(sidecar::wait_until(0ms, 10ms, false, [&] { return ++probes, false; }));
  EXPECT_EQ(probes, 1);

  // Answers on the third probe.
  probes = 0;
  EXPECT_TRUE(sidecar::wait_until(5s, 1ms, true, [&] { return ++probes >= 3; }));
  EXPECT_EQ(probes, 3);

  // Never answers: the last probe comes at or after the deadline.
  probes = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration last{};
  EXPECT_FALSE(sidecar::wait_until(100ms, 20ms, true, [&] {
    ++probes;
    // Time of the latest probe since the start. Without a probe at the end, an answer that came
    // during the last pause would be missed.
    last = std::chrono::steady_clock::now() - start;
    return false;
  }));
  EXPECT_GE(last, 100ms);
  EXPECT_GE(probes, 2);
}

TEST(KuboApi, WaitForApiAndForItsEnd) {
  TestServer server;
  server.svr().Post("/api/v0/id", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto base = server.start();
  EXPECT_TRUE(kubo::api::wait_for_api(0ms, base));
  // Still answering at the deadline.
  EXPECT_FALSE(kubo::api::wait_for_api_down(300ms, base));
  server.stop();
  EXPECT_TRUE(kubo::api::wait_for_api_down(0ms, base));
  EXPECT_FALSE(kubo::api::wait_for_api(0ms, base));
}

TEST(KuboApi, SwarmPeerCount) {
  struct Case {
    int status;
    std::string body;
    std::uint32_t count;
  };
  // Just a list under Peers is counted. Null, an object, a missing field or a list at the top
  // gives 0, and so does an error status even when its body holds a peer: failures are not told
  // apart from having no peers.
  for (const auto& c : std::vector<Case>{{200, R"({"Peers":[{"Peer":"a"},{"Peer":"b"}]})", 2},
                                         {200, R"({"Peers":null})", 0},
                                         {200, R"({"Peers":{}})", 0},
                                         {200, R"({})", 0},
                                         {200, R"([1,2])", 0},
                                         {500, R"({"Peers":[1]})", 0}}) {
    TestServer server;
    server.svr().Post("/api/v0/swarm/peers", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto base = server.start();
    EXPECT_EQ(kubo::api::swarm_peer_count(base), c.count) << c.body;
  }
  EXPECT_EQ(kubo::api::swarm_peer_count(closed_base()), 0u);
}

TEST(KuboApi, BootstrapConnectStopsAtTheFirstPeer) {
  TestServer server;
  // The server answers on its own threads, and both handlers use the list of connected peers.
  std::mutex m;
  std::vector<std::string> connected;
  server.svr().Post("/api/v0/swarm/connect", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    connected.push_back(req.get_param_value("arg"));
    res.set_content("{}", "application/json");
  });
  server.svr().Post("/api/v0/swarm/peers", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(m);
    // A peer shows up as soon as one connect has arrived, so address B must not be tried.
    res.set_content(connected.empty() ? R"({"Peers":[]})" : R"({"Peers":[{}]})", "application/json");
  });
  auto base = server.start();
  kubo::api::connect_bootstrap_and_wait({"/ip4/1.1.1.1/tcp/1/p2p/A", "/ip4/2.2.2.2/tcp/1/p2p/B"}, 5s, base);
  EXPECT_EQ(connected, std::vector<std::string>{"/ip4/1.1.1.1/tcp/1/p2p/A"});
}

TEST(KuboApi, BootstrapConnectTriesEveryPeerThenWaitsForOne) {
  TestServer server;
  std::mutex m;
  std::vector<std::string> connected;
  std::atomic<int> peer_queries{0};
  server.svr().Post("/api/v0/swarm/connect", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    connected.push_back(req.get_param_value("arg"));
    res.status = 500;  // failures are ignored
  });
  server.svr().Post("/api/v0/swarm/peers", [&](const httplib::Request&, httplib::Response& res) {
    // The first peer shows up on the fifth count.
    res.set_content(++peer_queries >= 5 ? R"({"Peers":[{}]})" : R"({"Peers":[]})", "application/json");
  });
  auto base = server.start();
  // The connects fail and no peer shows, so both addresses are tried and the counting goes on. The
  // 30 seconds are just an upper bound: the call returns at the first count above zero, which is
  // why exactly five counts are seen.
  kubo::api::connect_bootstrap_and_wait({"/a", "/b"}, 30s, base);
  EXPECT_EQ(connected, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(peer_queries.load(), 5);

  // An empty list only waits, and gives up at the wait's end.
  connected.clear();
  // More than a thousand counts would be needed to reach 5, so no peer appears within the one
  // second.
  peer_queries = -1000;
  auto start = std::chrono::steady_clock::now();
  kubo::api::connect_bootstrap_and_wait({}, 1s, base);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(connected.empty());
  EXPECT_GE(peer_queries.load(), -1000 + 2);
}

TEST(KuboApi, ParseAutonat) {
  struct Case {
    std::string answer;
    std::string reachability;
    std::vector<std::string> tcp;
  };
  // Reachability is lowered in case and kept if it is public or private; the other texts and types
  // here become unknown. In the long list a trailing slash, port 65536, an empty port, a further
  // part after the port and an item that is no text are refused. An empty host, extra slashes in
  // front and a plus sign before the port pass, and what passes is kept as written.
  const std::vector<Case> cases = {
      {R"({"reachability":"Public","reachable":["/ip4/1.2.3.4/tcp/4001"]})", "public", {"/ip4/1.2.3.4/tcp/4001"}},
      {R"({"reachability":"PRIVATE"})", "private", {}},
      {R"({"reachability":""})", "unknown", {}},
      {R"({"reachability":"relayed"})", "unknown", {}},
      {R"({"reachability":5})", "unknown", {}},
      {R"({})", "unknown", {}},
      {R"([])", "unknown", {}},
      {R"({"reachable":[
           "/ip4/1.2.3.4/tcp/4001/",
           "/ip4/1.2.3.4/udp/4001",
           "/ip4/1.2.3.4/tcp/65536",
           "/ip6/::1/tcp/65535",
           "/dns4//tcp/80",
           "///dns/example.org/tcp/+443",
           "/dns6/h/tcp/",
           "/ip4/1.2.3.4/tcp/4001/p2p/Qm",
           "/quic/1.2.3.4/tcp/1",
           7,
           "/dns/h/tcp/8a"]})",
       "unknown",
       {"/ip6/::1/tcp/65535", "/dns4//tcp/80", "///dns/example.org/tcp/+443"}},
      {R"({"reachable":"not a list"})", "unknown", {}},
  };
  for (const auto& c : cases) {
    auto s = kubo::api::parse_autonat(Json::parse(c.answer));
    EXPECT_EQ(s.reachability, c.reachability) << c.answer;
    EXPECT_EQ(s.reachable_tcp, c.tcp) << c.answer;
  }
}

}  // namespace
