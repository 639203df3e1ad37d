// The daemon commands through the real dispatch in build/bin/qm-invoke, which
// finds the stand-in daemons beside itself.
#include <gtest/gtest.h>

#include "kubo_daemon_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs a qm-invoke script with the program's folders in `home`; one answer a line.
std::vector<json> run_script(const fs::path& home, const std::vector<json>& lines) {
  // Each request is dumped without indentation, and a newline inside a string is escaped, so one
  // request stays on one line of the script.
  std::string text;
  for (const auto& l : lines) text += l.dump() + "\n";
  // The journal sits in the same home as the data, so a later run with that home can be compared
  // with, and counted beside, an earlier one.
  const auto r = qm_test::run_harness({"--script"}, text,
                                      {{"HOME", home.string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"QM_STANDIN_JOURNAL", (home / "journal").string()}});
  // An ASSERT would not compile here, since it returns void from a function that returns a value.
  // The answers are still parsed after a failure, so callers check their number before indexing.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> answers;
  std::istringstream s(r.out);
  for (std::string line; std::getline(s, line);) answers.push_back(json::parse(line));
  return answers;
}

// The daemons listen on fixed ports, so a test begins and ends with those ports silent. Both waits
// run while ports_ exists, because members are built before SetUp and destroyed after TearDown.
class KuboInvoke : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }
  void TearDown() override {
    // The harness's exit takes its daemons with it (parent-death signal).
    EXPECT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s));
  }
  // Declared before home_ so that it is destroyed last, after the temporary folder has gone.
  daemon_test::PortsLock ports_;
  qm_test::TempDir home_;
};

TEST_F(KuboInvoke, StartAndStatusOfBothNodes) {
  // One process answers these nine commands in order, so each sees the state the earlier ones
  // left. That is why a[0] is the status before a start, and a[3] a second start that meets a
  // running node.
  auto a = run_script(home_.path(), {
                                        {{"cmd", "kubo_status"}},
                                        {{"cmd", "kubo_start"}, {"args", json::object()}},
                                        {{"cmd", "kubo_status"}},
                                        {{"cmd", "kubo_start"}, {"args", {{"bootstrapPeers", nullptr}}}},
                                        {{"cmd", "ceramic_start"}, {"args", json::object()}},
                                        {{"cmd", "ceramic_status"}},
                                        {{"cmd", "kubo_start"}, {"args", {{"bootstrapPeers", {"nope"}}}}},
                                        {{"cmd", "ceramic_start"}, {"args", {{"bootstrapPeers", {""}}}}},
                                        {{"cmd", "kubo_start"}, {"args", {{"bootstrapPeers", "nope"}}}},
                                    });
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0]["ok"]["message"], "Local Kubo is not running.");
  EXPECT_EQ(a[0]["ok"]["dataPath"], nullptr);
  EXPECT_EQ(a[1]["ok"]["live"], true) << a[1];
  EXPECT_EQ(a[1]["ok"]["owned"], true);
  EXPECT_EQ(a[1]["ok"]["message"], "Local Kubo is live (1 peers). UPnP enabled.");
  // Keys in the order the page reads them.
  std::vector<std::string> keys;
  // The json alias is ordered_json, which keeps keys in the order they were parsed. Plain
  // nlohmann::json would sort them, and the comparison would then say nothing about the order
  // sent.
  for (auto& [k, v] : a[2]["ok"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "owned", "live", "apiUrl", "gatewayUrl", "dataPath", "peerId",
                                            "peers", "natPortMapEnabled", "reachability", "reachableTcp",
                                            "swarmTcpPort", "failLog", "message"}));
  EXPECT_EQ(a[2]["ok"]["dataPath"], (home_ / "Quillmarsh/.quillmarsh-ipfs").string());
  // A null list counts as no list: the start succeeds with the same identity, and the single kubo
  // start in the journal shows that the running node was kept.
  EXPECT_EQ(a[3]["ok"]["peerId"], a[2]["ok"]["peerId"]);
  EXPECT_EQ(a[4]["ok"]["message"], "Local ceramic-one is live (2 Recon bootstrap peers).") << a[4];
  EXPECT_EQ(a[5]["ok"]["owned"], true);
  EXPECT_EQ(a[6]["err"], "bootstrap peer must start with '/': nope");
  EXPECT_EQ(a[7]["err"], "bootstrap peer must not be empty");
  EXPECT_TRUE(a[8]["err"].is_string());  // the shell's own rejection of a non-list
  // One daemon of each was started.
  EXPECT_EQ(daemon_test::starts(home_ / "journal", "kubo").size(), 1u);
  // The refused lists in a[6] to a[8] must not add a start either, so the counts are taken after
  // the full script.
  EXPECT_EQ(daemon_test::starts(home_ / "journal", "ceramic-one").size(), 1u);
}

TEST_F(KuboInvoke, SecondRunTakesOverTheFirstRunsNode) {
  // A node that survived its program (as after a crash before the parent-death
  // signal): started by hand under our wrapper's name, then taken over.
  auto first = run_script(home_.path(), {{{"cmd", "kubo_start"}, {"args", json::object()}}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0]["ok"]["live"], true) << first[0];
  // The first run's daemon must have let go of the ports before the orphan is started, or the two
  // would compete for them.
  ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s));

  // The orphan gets the repository the first run created, which is what makes the peerId
  // comparison at the end meaningful.
  const fs::path repo = home_ / "Quillmarsh/.quillmarsh-ipfs";
  const pid_t pid =
      daemon_test::start_orphan({std::string(QM_BIN_DIR) + "/kubo", "daemon"},
                                {{"IPFS_PATH", repo.string()}, {"QM_STANDIN_JOURNAL", (home_ / "journal").string()}});
  ASSERT_GT(pid, 0);
  // Without this wait the second run could look before the orphan listens, and would start a node
  // with nothing to take over.
  ASSERT_TRUE(daemon_test::eventually([] { return daemon_test::port_open(15001); }));

  // Asking for the status first, in the same process, shows the node as found but not owned; the
  // start after it must turn owned to true.
  auto second = run_script(home_.path(), {{{"cmd", "kubo_status"}}, {{"cmd", "kubo_start"}, {"args", json::object()}}});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["ok"]["owned"], false);
  EXPECT_EQ(second[1]["ok"]["owned"], true) << second[1];
  EXPECT_EQ(second[1]["ok"]["peerId"], first[0]["ok"]["peerId"]);
  EXPECT_TRUE(daemon_test::eventually([pid] { return !daemon_test::alive(pid); }));
  // Reached with a living orphan only when the take-over failed. Killing it frees the ports for
  // TearDown and the next test.
  if (daemon_test::alive(pid)) kill(pid, SIGKILL);
}

}  // namespace
