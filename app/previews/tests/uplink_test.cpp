/*
 * Checks how the uplink rate is worked out, measured, stored and turned into the running host's
 * cap. The pure rules are tried on tables of values; the network parts run against loopback
 * servers, one answering as the node and one taking the test body. A due test goes from the state
 * file to the node's addresses, then to the discard endpoint, and back into the file and the host.
 * RUNNING, CURRENT and TESTING are shared by the whole process, so a test that sets CURRENT or
 * TESTING puts it back, while RUNNING is set once and stays.
 */
#include "previews/uplink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <vector>

#include "preview/caps.hpp"
#include "previews/cells.hpp"
#include "previews/preview_map.hpp"
#include "testing/discard_server.hpp"
#include "testing/http_server.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using preview_map::HostingState;
using preview_uplink::Point;
using qm_test::DiscardServer;
using qm_test::ScriptedServer;

// Both values count from the start of the body: t is the time elapsed and bytes the running total,
// not the amount since an earlier point.
Point at(std::chrono::nanoseconds t, std::uint64_t bytes) { return Point{t, bytes}; }

// ---- pure rules ------------------------------------------------------

TEST(SteadyKbits, WindowThenWholeBodyThenNone) {
  struct Case {
    const char* what;
    // None when the body ended before a steady point was reached; then only a complete body can
    // give a rate.
    std::optional<Point> steady;
    Point last;
    std::optional<std::uint64_t> kbits;
  };
  // The rate is bytes times 8 over the time, in kbit/s, rounded down. The first case has 1,999,750
  // bytes in 7.999 s, which is 2,000. With a window of only 0.8 s but all 25,000,000 bytes sent,
  // the whole 2.9 s is used: 200,000,000 bits give 68,965, where the window alone would have given
  // 50,000.
  const std::vector<Case> cases = {
      // 2 Mbit/s for 10 s: the window from the first read at 2 s to the last before 10 s.
      {"slow link", at(2s, 500'000), at(9'999ms, 2'499'750), 2000},
      {"window of exactly 1 s", at(2s, 1'000'000), at(3s, 2'000'000), 8000},
      {"fast link, no steady point", std::nullopt, at(1600ms, 25'000'000), 125'000},
      {"window under 1 s, body complete", at(2100ms, 20'000'000), at(2900ms, 25'000'000), 68'965},
      {"window under 1 s, body not complete", at(2100ms, 20'000'000), at(2900ms, 24'000'000), std::nullopt},
      {"stalled after the steady point", at(2s, 1'000'000), at(9s, 1'000'000), std::nullopt},
      {"last earlier than steady", at(5s, 1'000'000), at(3s, 2'000'000), std::nullopt},
      {"nothing sent", std::nullopt, at(0s, 0), std::nullopt},
      {"complete body at time zero", std::nullopt, at(0s, 25'000'000), std::nullopt},
      {"complete body, 1 ns", std::nullopt, at(1ns, 25'000'000), 200'000'000'000'000},
  };
  // A pair of points with no time or no bytes between them expects none, so a zero span is not
  // divided by and a stalled link does not count as a rate of 0.
  for (const auto& c : cases) EXPECT_EQ(preview_uplink::steady_kbits(c.steady, c.last), c.kbits) << c.what;
}

TEST(IsPublic, ExcludedRangesAndTheirEdges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"10.0.0.5", false},
      {"9.255.255.255", true},
      {"11.0.0.0", true},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"172.15.255.255", true},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"192.0.2.1", false},
      {"198.51.100.7", false},
      {"203.0.113.7", false},
      {"198.18.0.1", true},
      {"224.0.0.1", true},
      {"240.0.0.1", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"2001:db8::1", true},
      {"::ffff:10.0.0.1", true},
      {"not an ip", false},
      {"1.2.3", false},
      {"01.2.3.4", false},
      {"", false},
  };
  for (const auto& [ip, pub] : cases) EXPECT_EQ(preview_uplink::is_public(ip), pub) << ip;
}

TEST(PublicAddress, CanonicalSortedUniqueJoined) {
  struct Case {
    std::vector<std::string> addresses;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"/ip4/10.0.0.5/tcp/4001", "/ip4/203.0.113.7/tcp/4001", "/ip4/198.18.0.1/udp/4001/quic-v1"}, "198.18.0.1"},
      {{}, ""},
      {{"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001", "/ip6/fe80::1/tcp/4001"}, ""},
      // Canonical forms, so one address written two ways counts once.
      {{"/ip6/2001:DB8:0:0:0:0:0:1/tcp/1", "/ip6/2001:db8::1/udp/1", "/ip4/8.8.8.8/tcp/1", "/ip4/8.8.8.8/udp/1"},
       "2001:db8::1,8.8.8.8"},
      {{"/ip6/2001:db8:0:0:1:0:0:1/tcp/1"}, "2001:db8::1:0:0:1"},
      {{"/ip6/2001:0:0:1:0:0:0:1/tcp/1"}, "2001:0:0:1::1"},
      {{"/ip6/::ffff:8.8.4.4/tcp/1"}, "::ffff:8.8.4.4"},
      // The protocol name is not matched against the family; other names are skipped.
      {{"/ip4/2001:db8::2/tcp/1", "/dns4/8.8.8.8/tcp/1", "/ip4/nonsense/tcp/1", "/ip4", "ip4/9.9.9.9", "x/ip4/1.1.1.1"},
       "1.1.1.1,2001:db8::2"},
      {{"/ip4/9.9.9.9"}, "9.9.9.9"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.addresses) joined += a + " ";
    EXPECT_EQ(preview_uplink::public_address(c.addresses), c.text) << joined;
  }
}

TEST(Endpoints, TheDiscardEndpointIsASetting) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "https://quillmarsh.net/api/uplink-discard"},
      {"  ", "https://quillmarsh.net/api/uplink-discard"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/api/uplink-discard"},
      {"https://staging.example//", "https://staging.example/api/uplink-discard"},
  };
  for (const auto& [value, endpoint] : cases) {
    // The guard covers one case only, with none standing for an unset variable. Blank text falls
    // back to the default like an unset one, and trailing slashes are cut so that the path is not
    // joined with a double slash.
    qm_test::EnvGuard env(preview_uplink::kWebAppBaseVar, value);
    const auto ends = preview_uplink::Endpoints::defaults();
    EXPECT_EQ(ends.discard, endpoint) << value.value_or("(unset)");
    // The variable moves the discard endpoint alone; the node's address stays the same in each
    // case.
    EXPECT_EQ(ends.node_api, "http://127.0.0.1:15001");
  }
}

// ---- the node's addresses ----------------------------------------------

TEST(KuboAddresses, StringsOfTheArrayWhateverTheStatus) {
  // The answers are handed out in order, one per call, so the calls below must keep the order of
  // this list. In the first one the 5 and the null are dropped without losing the strings around
  // them.
  ScriptedServer node({
      ScriptedServer::answer("200 OK",
                             R"({"ID": "x", "Addresses": ["/ip4/8.8.8.8/tcp/1", 5, null, "/ip6/::1/tcp/1"]})"),
      ScriptedServer::answer("500 Internal Server Error", R"({"Addresses": ["/ip4/1.1.1.1/tcp/1"]})"),
      ScriptedServer::answer("200 OK", "not json"),
      ScriptedServer::answer("200 OK", R"({"Addresses": "/ip4/1.1.1.1/tcp/1"})"),
      ScriptedServer::answer("200 OK", R"({"Addresses": null})"),
  });
  const std::string api = "http://127.0.0.1:" + std::to_string(node.port());
  EXPECT_EQ(preview_uplink::kubo_addresses(api), (std::vector<std::string>{"/ip4/8.8.8.8/tcp/1", "/ip6/::1/tcp/1"}));
  EXPECT_EQ(preview_uplink::kubo_addresses(api), (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1"}));
  EXPECT_TRUE(preview_uplink::kubo_addresses(api).empty());
  EXPECT_TRUE(preview_uplink::kubo_addresses(api).empty());
  EXPECT_TRUE(preview_uplink::kubo_addresses(api).empty());
  const auto heads = node.heads();
  // Five calls made five requests, so an unusable answer is not asked for again.
  ASSERT_EQ(heads.size(), 5u);
  EXPECT_TRUE(heads[0].starts_with("POST /api/v0/id HTTP/1.1\r\n")) << heads[0];
}

TEST(KuboAddresses, NodeDownGivesNone) {
  const std::string api = "http://127.0.0.1:" + std::to_string(qm_test::free_port());
  EXPECT_TRUE(preview_uplink::kubo_addresses(api).empty());
  // A node that is down ends as the same empty text as a node with private addresses only, so a
  // caller needs no separate case for it.
  EXPECT_EQ(preview_uplink::public_address(preview_uplink::kubo_addresses(api)), "");
}

// ---- one measurement ---------------------------------------------------

TEST(Measure, AFastLinkSendsTheWholeBodyAsZeroBytes) {
  DiscardServer site;
  auto kbits = preview_uplink::measure(site.url());
  ASSERT_TRUE(kbits) << kbits.error();
  EXPECT_GT(*kbits, 0u);
  // Over loopback the body ends by its size, well before any time limit, so the server must count
  // exactly the full 25,000,000 bytes.
  EXPECT_EQ(site.body_bytes(), 25'000'000u);
  const auto heads = site.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("POST /api/uplink-discard HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(ScriptedServer::header(heads[0], "content-type"), "application/octet-stream");
  EXPECT_EQ(ScriptedServer::header(heads[0], "transfer-encoding"), "chunked");  // streamed, never held
}

TEST(Measure, ASlowLinkIsMeasuredOverTheSteadyWindow) {
  // At 1,000,000 bytes a second the full body would need about 25 s, so the time limit has to end
  // it first.
  DiscardServer site(1'000'000);  // 8,000 kbit/s
  auto kbits = preview_uplink::measure(site.url());
  ASSERT_TRUE(kbits) << kbits.error();
  std::cout << "measured " << *kbits << " kbit/s through a link of 8000\n";
  // Generous bounds: this only shows the figure follows the link, not the loopback.
  EXPECT_GT(*kbits, 4'000u);
  EXPECT_LT(*kbits, 16'000u);
  EXPECT_LT(site.body_bytes(), 25'000'000u);  // ended by time, not by size
}

TEST(Measure, FailuresAreUplinkTestTexts) {
  DiscardServer refusing(0, "503 Service Unavailable");
  auto r = preview_uplink::measure(refusing.url());
  ASSERT_FALSE(r);
  // The server's status code and reason go into the text as they came, behind the fixed prefix.
  EXPECT_EQ(r.error(), "uplink test: 503 Service Unavailable");

  r = preview_uplink::measure("http://127.0.0.1:" + std::to_string(qm_test::free_port()) + "/api/uplink-discard");
  ASSERT_FALSE(r);
  // What follows the prefix depends on how the connection failed, so only the prefix is pinned
  // here and, below, that something follows it.
  EXPECT_TRUE(r.error().starts_with("uplink test: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("uplink test: ").size());
}

// ---- when a test runs --------------------------------------------------

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The argument is pasted in as it is, so it must be a complete JSON value such as an array, not a
// bare address.
std::string node_answer(const std::string& addresses_json) {
  return ScriptedServer::answer("200 OK", R"({"ID": "self", "Addresses": )" + addresses_json + "}");
}

// A state file in a temporary directory with a node and a site of its own, so request counts start
// at zero for each instance. The member order matters: file is built from dir, and ends reads the
// address of node and site, so those must exist first.
struct Due {
  qm_test::TempDir dir{"uplink"};
  fs::path file = dir / "preview-hosting.json";
  // The first answer puts a private address next to the public one, so the stored address also
  // shows that the private one was filtered out.
  ScriptedServer node{{node_answer(R"(["/ip4/10.0.0.5/tcp/4001", "/ip4/198.18.0.1/tcp/4001"])"),
                       node_answer(R"(["/ip4/198.18.0.1/tcp/4001"])")}};
  DiscardServer site;
  preview_uplink::Endpoints ends{"http://127.0.0.1:" + std::to_string(node.port()), site.url()};

  // Without a second argument the file holds no measurement, which makes a test due as soon as
  // nothing else prevents it. The fatal assertion leaves only this function; the calling test goes
  // on.
  void write(bool hosting, std::optional<preview_map::UplinkMeasure> uplink = {}) {
    HostingState s;
    s.hosting = hosting;
    s.uplink = std::move(uplink);
    ASSERT_TRUE(preview_map::write_state(file, s));
  }
  void run() { preview_uplink::test_if_due(file, ends); }
};

// The host a test sets into RUNNING; the cell is set once, so later tests of
// the same process find the same host.
std::shared_ptr<preview::Host> running_host() {
  // Has no folder for any request: the tests need a host only for its slots and its cap.
  class NoFolders : public preview::FolderSource {
    std::optional<fs::path> folder(const std::string&) override { return std::nullopt; }
  };
  (void)preview_host::RUNNING.set(preview_host::Running{preview::Host::create(std::make_unique<NoFolders>(), 50), 1});
  // Read back from the cell instead of using the host just created, because after the first call
  // the set has no effect and the new host is dropped.
  return preview_host::RUNNING.get()->host;
}

TEST(TestIfDue, NotIdleMeansNoRequestAtAll) {
  {
    // Each block sets up one obstacle alone and stores no measurement, so age and address cannot
    // be the reason that no request is made.
    Due d;
    d.write(false);  // hosting off
    d.run();
    EXPECT_EQ(d.node.heads().size(), 0u);
    EXPECT_EQ(d.site.requests(), 0);
  }
  {
    Due d;
    d.write(true);
    {
      // The lock is held only for the write, so that the code under test can take the same mutex
      // on this thread.
      std::lock_guard lock(preview_listen::CURRENT.mutex);
      preview_listen::CURRENT.value = preview_listen::Current{};
    }
    d.run();
    {
      // CURRENT outlives the test; left set, it would keep later tests in this process from being
      // idle.
      std::lock_guard lock(preview_listen::CURRENT.mutex);
      preview_listen::CURRENT.value.reset();
    }
    EXPECT_EQ(d.node.heads().size(), 0u);
    EXPECT_EQ(d.site.requests(), 0);
  }
  {
    Due d;
    d.write(true);
    auto host = running_host();
    // The slot is kept in a variable so that it is still taken while run decides; the host would
    // otherwise look idle.
    auto slot = preview::Host::take_slot(host, "peer");
    ASSERT_TRUE(slot);
    d.run();
    EXPECT_EQ(d.node.heads().size(), 0u);
    EXPECT_EQ(d.site.requests(), 0);
  }
  {
    Due d;  // another test already measuring
    d.write(true);
    // Set by hand to stand for a measurement in progress, and cleared right after the run because
    // the flag is global.
    preview_uplink::TESTING = true;
    d.run();
    preview_uplink::TESTING = false;
    EXPECT_EQ(d.site.requests(), 0);
  }
}

TEST(TestIfDue, DueByAgeAndByAddress) {
  // Ages are relative to the second the case runs in: a case whose run
  // crossed into the next second is run again, so 86,399 s stays 86,399 s on
  // a slow machine.
  struct Case {
    const char* what;
    // Signed, so that a negative age can place the measurement in the future: -1000 stores a time
    // of now + 1000.
    std::optional<std::int64_t> age;  // none: no measurement
    const char* address;
    bool due;
  };
  const std::vector<Case> cases = {
      {"no measurement", std::nullopt, "", true},
      {"86,399 s old, same address", 86'399, "198.18.0.1", false},
      {"86,400 s old", 86'400, "198.18.0.1", true},
      {"from the future", -1000, "198.18.0.1", false},
      {"another public address", 0, "198.18.0.2", true},
      {"one public address fewer", 0, "198.18.0.1,8.8.8.8", true},
  };
  for (const auto& c : cases) {
    // Each attempt builds a new Due, so a repeated case starts with fresh servers, counts and
    // state file.
    for (int attempt = 0;; ++attempt) {
      const std::uint64_t now = now_secs();
      std::optional<preview_map::UplinkMeasure> stored;
      if (c.age) stored = preview_map::UplinkMeasure{700, static_cast<std::uint64_t>(now - *c.age), c.address};
      Due d;
      d.write(true, stored);
      d.run();
      // Only a case that must not be due can be spoiled by the clock: 86,399 s becomes 86,400 s
      // once the second changes. After five repeats the sixth run is judged whatever the clock
      // did.
      if (!c.due && now_secs() != now && attempt < 5) continue;  // a due case stays due
      // The node is asked once even when no test follows, since its current address is needed to
      // tell whether the stored one still holds.
      EXPECT_EQ(d.node.heads().size(), 1u) << c.what;
      EXPECT_EQ(d.site.requests(), c.due ? 1 : 0) << c.what;
      const HostingState after = preview_map::read_state(d.file);
      ASSERT_TRUE(after.uplink) << c.what;
      if (c.due) {
        EXPECT_EQ(after.uplink->address, "198.18.0.1") << c.what;  // the private one is left out
        // Not an exact match, because the measurement itself takes time and may end in a later
        // second.
        EXPECT_GE(after.uplink->at, now) << c.what;
        EXPECT_GT(after.uplink->kbits, 0u) << c.what;
      } else {
        // The whole record is compared, so the stored rate of 700 must survive along with the time
        // and address.
        EXPECT_EQ(after.uplink, stored) << c.what;
      }
      EXPECT_FALSE(preview_uplink::TESTING.load());
      break;
    }
  }
}

TEST(TestIfDue, TestingIsSetBeforeTheBodyGoesAndClearedAfter) {
  Due d;
  d.write(true);
  // Starts at -1 so that a handler that never ran is told apart from one that saw the flag
  // cleared. It is atomic because run blocks this thread while the server calls the handler on
  // another.
  std::atomic<int> seen_testing{-1};
  d.site.on_head([&](const std::string&) { seen_testing = preview_uplink::TESTING.load() ? 1 : 0; });
  d.run();
  EXPECT_EQ(seen_testing.load(), 1);
  EXPECT_FALSE(preview_uplink::TESTING.load());
}

TEST(TestIfDue, AFailedTestKeepsTheLastValueAndTheNodeDownCountsAsNoAddress) {
  qm_test::TempDir dir("uplink-fail");
  const fs::path file = dir / "preview-hosting.json";
  HostingState s;
  s.hosting = true;
  // A time of 1 is one second after the epoch, so the measurement is due by age whatever the node
  // says.
  s.uplink = preview_map::UplinkMeasure{700, 1, "198.18.0.1"};  // old
  ASSERT_TRUE(preview_map::write_state(file, s));
  DiscardServer failing(0, "500 Internal Server Error");
  const std::string node_down = "http://127.0.0.1:" + std::to_string(qm_test::free_port());
  preview_uplink::test_if_due(file, {node_down, failing.url()});
  // The request was made although the node is down, so a missing address does not hold the test
  // back.
  EXPECT_EQ(failing.requests(), 1);
  // The old time stays as well, so the measurement is still due at the next call; the second half
  // of this test depends on that.
  EXPECT_EQ(preview_map::read_state(file), s);
  EXPECT_FALSE(preview_uplink::TESTING.load());

  // The same with a working endpoint stores the measurement with no address.
  DiscardServer site;
  preview_uplink::test_if_due(file, {node_down, site.url()});
  const HostingState after = preview_map::read_state(file);
  ASSERT_TRUE(after.uplink);
  EXPECT_EQ(after.uplink->address, "");
  // A new time shows that the record was replaced as a whole and did not just lose its address.
  EXPECT_NE(after.uplink->at, 1u);
}

TEST(TestIfDue, AMeasurementRecapsTheRunningHost) {
  Due d;
  d.write(true);
  auto host = running_host();
  // Set to a known value first, so that a cap left by an earlier test in this process cannot pass
  // for the new one.
  host->set_cap(999);
  d.run();
  const HostingState after = preview_map::read_state(d.file);
  ASSERT_TRUE(after.uplink);
  // The measured rate differs from run to run, so the expected cap is computed from the rate just
  // stored, with no override in the file.
  EXPECT_EQ(host->cap(), preview::caps::stream_cap(after.uplink->kbits, 1, 0.0));
}

// ---- the commands ------------------------------------------------------

struct Home {
  // Declared first because the guards below take their paths from it; it is also removed last,
  // after the variables have been restored.
  qm_test::TempDir home{"uplink-cmd"};
  qm_test::EnvGuard h{"HOME", home.path().string()};
  qm_test::EnvGuard d{"XDG_DATA_HOME", (home / "data").string()};
  std::shared_ptr<qm_test::PathsOnlyHost> host = std::make_shared<qm_test::PathsOnlyHost>();
  shell::AppHandle app{host};
  // Must be the path the commands resolve through app, as the tests write and read the file
  // directly, behind the commands' back.
  fs::path file = home / "data" / "org.quillmarsh.desktop" / "preview-hosting.json";
};

// RUNNING is set once per process; CTest runs every test in a process of its own.
TEST(UplinkStatus, ReadsTheFileAndHasNoCapWithoutAHost) {
  if (preview_host::RUNNING.get()) GTEST_SKIP() << "a host was started earlier in this process";
  Home h;
  // No state file exists yet, and that must give a status with empty values, not an error.
  auto st = preview_uplink::preview_uplink_status(h.app);
  ASSERT_TRUE(st);
  EXPECT_EQ(shell::Json(*st).dump(),
            R"({"measuredKbits":null,"measuredAt":null,"overrideKbits":null,"cap":null,"testing":false})");
  HostingState s;
  s.uplink = preview_map::UplinkMeasure{1234, 1700000000, "198.18.0.1"};
  s.uplink_override_kbits = 55;
  ASSERT_TRUE(preview_map::write_state(h.file, s));
  // The status is read from the file on each call, so the direct write above shows up at once. The
  // cap stays null even with a rate known, because there is no host to have one.
  st = preview_uplink::preview_uplink_status(h.app);
  ASSERT_TRUE(st);
  EXPECT_EQ(shell::Json(*st).dump(),
            R"({"measuredKbits":1234,"measuredAt":1700000000,"overrideKbits":55,"cap":null,"testing":false})");
}

TEST(UplinkOverride, BoundsAndTheCapFollowingIt) {
  Home h;
  HostingState s;
  s.uplink = preview_map::UplinkMeasure{10'000, 1700000000, ""};
  ASSERT_TRUE(preview_map::write_state(h.file, s));
  auto host = running_host();

  struct Case {
    // In kbit/s, while the error text speaks of Mbit/s: 1 is 0.001 Mbit/s and 100'000'000 is
    // 100000 Mbit/s, both still allowed. None clears the override.
    std::optional<std::uint64_t> kbits;
    bool ok;
  };
  // The cases share one file and one host, so the order counts: none comes last, when 650 is
  // stored and there is something to clear.
  const std::vector<Case> cases = {{0, false},          {100'000'001, false}, {1, true},
                                   {100'000'000, true}, {650, true},          {std::nullopt, true}};
  for (const auto& c : cases) {
    // Kept as raw text, so that a refused value must leave the file unchanged to the byte, not
    // just equal once parsed.
    const std::string before = qm_test::slurp(h.file);
    auto st = preview_uplink::preview_uplink_override(h.app, c.kbits);
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), "Uplink must be between 0.001 and 100000 Mbit/s.");
      EXPECT_EQ(qm_test::slurp(h.file), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->override_kbits, c.kbits);
    EXPECT_EQ(preview_map::read_state(h.file).uplink_override_kbits, c.kbits);
    // The override is stored beside the measurement and does not replace it, which is what lets
    // clearing it bring the measured rate back.
    EXPECT_EQ(st->measured_kbits, 10'000u);
    // With no override the measured rate feeds the cap again.
    const std::size_t cap = preview::caps::stream_cap(c.kbits ? c.kbits : std::optional<std::uint64_t>(10'000), 1, 0.0);
    EXPECT_EQ(host->cap(), cap);
    // The status must already show the new cap, so the host has to be updated before the status is
    // put together.
    EXPECT_EQ(st->cap, cap);
  }
}

}  // namespace
