// The hosting server against a scripted node: the listener kept in line, the
// host started once, its counts as events and a real preview served. The host
// is process-wide and set once, so the run order below is the story of one
// program run.
#include "previews/host_server.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "../../../preview/tests/host_fixtures.hpp"
#include "base/http.hpp"
#include "preview/caps.hpp"
#include "preview/listen.hpp"
#include "preview/protocol.hpp"
#include "previews/cells.hpp"
#include "previews/preview_map.hpp"
#include "previews_test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::atomic<int> uplink_checks{0};
void count_check(const fs::path&) { ++uplink_checks; }
using namespace std::chrono_literals;
using previews_test::FakeNode;

const std::string kProto = std::string(preview_node::kProtocol);

std::string listeners(const std::vector<std::pair<std::string, std::string>>& entries) {
  preview_node::Json list = preview_node::Json::array();
  for (const auto& [listen, target] : entries)
    list.push_back({{"Protocol", kProto}, {"ListenAddress", listen}, {"TargetAddress", target}});
  return preview_node::Json{{"Listeners", list}}.dump();
}

TEST(PreviewTargets, OnlyRealListenersOfTheProtocol) {
  using J = preview_node::Json;
  struct Case {
    const char* what;
    J answer;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"null", J(nullptr), {}},
      {"no list", J::object(), {}},
      {"not an array", J{{"Listeners", "x"}}, {}},
      {"a listener and a forward",
       J::parse(listeners({{"/p2p/12D3self", "/ip4/127.0.0.1/tcp/1"}, {"/ip4/127.0.0.1/tcp/2", "/p2p/12D3peer"}})),
       {"/ip4/127.0.0.1/tcp/1"}},
      {"other protocols and shapes",
       J{{"Listeners",
          {{{"Protocol", "/x/other/1"}, {"ListenAddress", "/p2p/a"}, {"TargetAddress", "/ip4/127.0.0.1/tcp/3"}},
           {{"Protocol", kProto}, {"ListenAddress", "/p2p/a"}, {"TargetAddress", 4}},
           {{"Protocol", kProto}, {"TargetAddress", "/ip4/127.0.0.1/tcp/5"}},
           {{"Protocol", kProto}, {"ListenAddress", "/p2p/a"}, {"TargetAddress", "/ip4/127.0.0.1/tcp/6"}},
           "garbage",
           {{"Protocol", kProto}, {"ListenAddress", "/p2p/b"}, {"TargetAddress", "/ip4/127.0.0.1/tcp/7"}}}}},
       {"/ip4/127.0.0.1/tcp/6", "/ip4/127.0.0.1/tcp/7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_host::preview_targets(c.answer), c.targets) << c.what;
}

TEST(BindLoopback, OnlyTheLoopbackInterface) {
  auto bound = preview_host::bind_loopback();
  ASSERT_TRUE(bound) << bound.error();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(bound->fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(a.sin_port), bound->port);
  EXPECT_NE(bound->port, 0);
  ::close(bound->fd);
}

// One program run: a node that is down, hosting off, hosting on, listeners
// of earlier runs, a preview served, the encoding cost measured.
TEST(HostServer, OneRun) {
  qm_test::TempDir dir("host-server");
  const fs::path state = dir / "data/preview-hosting.json";
  auto app_host = std::make_shared<previews_test::RuntimeHost>();
  shell::AppHandle app(app_host);

  EXPECT_EQ(preview_host::preview_host_status(), std::nullopt);

  {
    // The node is down: the host is not started.
    preview_node::set_api_base("http://127.0.0.1:" + std::to_string(qm_test::free_port()));
    auto r = preview_host::sync_p2p_listen(app, state, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("kubo p2p/ls: ")) << r.error();
    EXPECT_EQ(preview_host::RUNNING.get(), nullptr);
  }

  preview_host::set_uplink_check(count_check);
  FakeNode node;
  node.answer("p2p/ls", 200, R"({"Listeners":[]})");
  ASSERT_TRUE(preview_host::sync_p2p_listen(app, state, false));
  EXPECT_EQ(uplink_checks.load(), 0) << "no uplink check while hosting is off";
  EXPECT_EQ(node.commands(), std::vector<std::string>{"p2p/ls"});
  EXPECT_EQ(preview_host::RUNNING.get(), nullptr);

  // Starts asked for at once make one host.
  {
    std::vector<std::thread> starters;
    std::vector<std::uint16_t> ports(4);
    for (std::size_t i = 0; i < ports.size(); ++i)
      starters.emplace_back([&, i] { ports[i] = preview_host::ensure_server(app, state).value_or(0); });
    for (auto& t : starters) t.join();
    EXPECT_NE(ports[0], 0);
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 1u);
  }

  // Hosting on: the node listens for the host.
  node.clear();
  ASSERT_TRUE(preview_host::sync_p2p_listen(app, state, true));
  const auto* running = preview_host::RUNNING.get();
  ASSERT_NE(running, nullptr);
  const std::string want = preview_host::target_address(running->port);
  EXPECT_TRUE(qm_test::eventually([] { return uplink_checks.load() == 1; }, 10s)) << "one check a sync";
  EXPECT_EQ(node.commands(), (std::vector<std::string>{"p2p/ls", "p2p/listen"}));
  EXPECT_EQ(node.calls_of("p2p/listen").at(0).query,
            "arg=%2Fx%2Fquillmarsh-preview%2F1&arg=" + base::http::percent_encode(want) + "&report-peer-id=true");
  // Without an uplink figure the cap is the uplink rule's default.
  const std::size_t first_cap = preview::caps::stream_cap(std::nullopt, 1, 0.0);
  ASSERT_FALSE(app_host->events().empty());
  EXPECT_EQ(app_host->events().front().first, "preview-host");
  EXPECT_EQ(app_host->events().front().second.dump(), shell::Json({{"active", 0}, {"cap", first_cap}}).dump());

  // The node lists exactly our listener (and a forward of this side): nothing to do.
  node.clear();
  node.answer("p2p/ls", 200, listeners({{"/p2p/12D3self", want}, {"/ip4/127.0.0.1/tcp/9", "/p2p/12D3peer"}}));
  ASSERT_TRUE(preview_host::sync_p2p_listen(app, state, true));
  EXPECT_EQ(node.commands(), std::vector<std::string>{"p2p/ls"});
  EXPECT_EQ(preview_host::ensure_server(app, state).value(), running->port) << "started once per run";

  // A listener of an earlier run: closed by its target, ours registered; the
  // forward stays.
  node.clear();
  node.answer("p2p/ls", 200,
              listeners({{"/p2p/12D3self", "/ip4/127.0.0.1/tcp/1"}, {"/ip4/127.0.0.1/tcp/9", "/p2p/12D3peer"}}));
  ASSERT_TRUE(preview_host::sync_p2p_listen(app, state, true));
  EXPECT_EQ(node.commands(), (std::vector<std::string>{"p2p/ls", "p2p/close", "p2p/listen"}));
  EXPECT_EQ(node.calls_of("p2p/close").at(0).query,
            "protocol=%2Fx%2Fquillmarsh-preview%2F1&target-address=%2Fip4%2F127.0.0.1%2Ftcp%2F1");

  // A failed close is returned and no listen is tried.
  node.clear();
  node.answer("p2p/close", 500, "no");
  ASSERT_EQ(preview_host::sync_p2p_listen(app, state, true).error(),
            "kubo p2p/close failed: 500 Internal Server Error no");
  EXPECT_EQ(node.commands(), (std::vector<std::string>{"p2p/ls", "p2p/close"}));

  // A real preview through the host's port, as the node hands it over.
  const std::string hash = "0x" + std::string(64, 'c');
  fixtures::make_tone(dir / "album/01.flac", 3.0);
  {
    preview_map::HostingState s;
    s.hosting = true;
    s.dirs[hash] = (dir / "album").string();
    s.offers = {hash};
    ASSERT_TRUE(preview_map::write_state(state, s));
  }
  const int fd = fixtures::connect_loopback(running->port);
  fixtures::send_all(fd, "12D3KooWListener\n" + preview::listen::request_line(hash, 0, 0) + "\n");
  preview::io::FdReader source(fd, 20s);
  preview::io::BufReader reader(source);
  auto answer = preview::listen::read_answer(reader);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->refusal);
  ASSERT_EQ(answer->files.size(), 1u);
  EXPECT_TRUE(qm_test::eventually([&] { return preview_host::preview_host_status()->active == 1; }, 10s));
  std::string webm(reader.buffered().begin(), reader.buffered().end());
  webm += fixtures::read_all(fd);
  ::close(fd);
  EXPECT_TRUE(qm_test::eventually([&] { return preview_host::preview_host_status()->active == 0; }, 20s));
  qm_test::write_text(dir / "stream.webm", webm);
  const auto probe =
      qm_test::run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                            "csv=p=0", (dir / "stream.webm").string()});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "opus,48000,2\n") << probe.err;
  bool saw_one = false, saw_zero_after = false;
  for (const auto& [name, payload] : app_host->events()) {
    if (name != "preview-host") continue;
    if (payload["active"] == 1) saw_one = true;
    if (saw_one && payload["active"] == 0) saw_zero_after = true;
  }
  EXPECT_TRUE(saw_one && saw_zero_after);

  // Peers that send garbage, half a line or nothing get no stream and hold
  // no slot; the host goes on serving.
  struct Bad {
    std::string sent;
    std::string answer;  // a part of the answer, or "" for none
  };
  for (const Bad& b :
       {Bad{"12D3KooWOther\nnot a request\n", "bad-request"}, Bad{"12D3KooWOther\n{\"v\":1,", "bad-request"},
        Bad{"12D3Koo", ""}, Bad{"", ""}, Bad{"\r\n", ""}}) {
    const int bad = fixtures::connect_loopback(running->port);
    fixtures::send_all(bad, b.sent);
    ::shutdown(bad, SHUT_WR);
    const std::string got = fixtures::read_all(bad);
    ::close(bad);
    if (b.answer.empty()) {
      EXPECT_EQ(got, "") << b.sent;
    } else {
      EXPECT_NE(got.find(b.answer), std::string::npos) << b.sent << " -> " << got;
    }
  }
  EXPECT_EQ(preview_host::preview_host_status()->active, 0u);

  // Once the encoding cost is known the cap carries its bound.
  ASSERT_TRUE(qm_test::eventually([] { return preview_host::CPU.get() != nullptr; }, 120s));
  const auto* cpu = preview_host::CPU.get();
  EXPECT_GE(cpu->cores, 1u);
  EXPECT_TRUE(qm_test::eventually(
      [&] {
        return preview_host::preview_host_status()->cap ==
               preview::caps::stream_cap(std::nullopt, cpu->cores, cpu->cost);
      },
      10s));
}

}  // namespace
