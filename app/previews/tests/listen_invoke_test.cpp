// The listening commands through the real command handler (qm-invoke), and
// the harness's wait line that follows a session's events. Each run is in a
// network namespace of its own: no IPFS node answers there, whatever daemons
// run on this machine, so every session ends the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "shell/json.hpp"
#include "testing/test_support.hpp"

namespace {

using shell::Json;

// Scripts of JSON lines are fed to qm-invoke, and its two output streams are checked apart: stdout
// carries one answer per script line, stderr carries the events. play and wait build the lines,
// and script runs them in one process with a fresh home, so session ids start at 1 in each script.
// The tests find answers by line position, so adding a line shifts the indexes after it. A wait
// consumes the event it matches, which makes the order of waits part of each test.
const std::string kHash = "0x" + std::string(62, '0') + "ab";
// States that close a session. The session test requires exactly one of them per session, in last
// place.
const std::set<std::string> kFinal = {"ended", "stopped", "error", "unavailable"};

struct ScriptRun {
  std::vector<Json> answers;
  std::vector<Json> events;  // payloads of "preview-listen"
  std::string err;
};

class ListenInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // Probes with a harmless command first, so a machine that forbids new network namespaces skips
    // the tests instead of failing them.
    if (qm_test::run_program({"unshare", "-n", "true"}).status != 0) GTEST_SKIP() << "unshare -n is not permitted here";
  }
  ScriptRun script(const std::vector<Json>& lines) {
    qm_test::TempDir home("listen");
    std::string input;
    // dump() escapes line breaks inside strings, so each command stays on one input line.
    for (const auto& l : lines) input += l.dump() + "\n";
    const std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()}};
    auto r = qm_test::run_program({"unshare", "-n", std::string(QM_BIN_DIR) + "/qm-invoke", "--script"}, input, env);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the output is
    // still parsed after a bad exit status.
    EXPECT_EQ(r.status, 0) << r.err;
    ScriptRun out;
    out.err = r.err;
    std::istringstream o(r.out), e(r.err);
    // Parsing is strict here: anything on stdout that is not JSON throws and fails the test.
    for (std::string line; std::getline(o, line);) out.answers.push_back(Json::parse(line));
    for (std::string line; std::getline(e, line);) {
      // stderr also carries plain log text. With exceptions off, such a line parses to a discarded
      // value, which is_object() turns away.
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "preview-listen") out.events.push_back(j["payload"]);
    }
    return out;
  }
  static Json play(const std::string& hash, std::uint32_t file, std::uint64_t start, const Json& last_peer = nullptr) {
    Json args{{"contentHash", hash}, {"file", file}, {"startMs", start}};
    // Only null leaves the key out; an empty string is still sent as lastPeer.
    if (!last_peer.is_null()) args["lastPeer"] = last_peer;
    return Json{{"cmd", "preview_play"}, {"args", args}};
  }
  // match names only some keys of the payload, yet the answer's "ok" holds the whole payload.
  static Json wait(const Json& match, int ms) {
    return Json{{"wait", "preview-listen"}, {"match", match}, {"timeoutMs", ms}};
  }
};

TEST_F(ListenInvoke, InvalidHashesAreRefusedAndStartNothing) {
  // Bad in four ways: no hex at all, 64 zeros, 65 digits, and 64 characters of which the first is
  // a g.
  auto r = script({play("nope", 0, 0), play("0x" + std::string(64, '0'), 0, 0), play(kHash + "0", 0, 0),
                   Json{{"cmd", "preview_warm"}, {"args", {{"contentHash", " 0xg" + std::string(63, '1')}}}},
                   Json{{"cmd", "preview_stop"}}});
  const Json refused{{"err", "Invalid content hash."}};
  ASSERT_EQ(r.answers.size(), 5u) << r.err;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.answers[i], refused) << i;
  EXPECT_EQ(r.answers[4], Json({{"ok", nullptr}}));
  EXPECT_TRUE(r.events.empty());
}

TEST_F(ListenInvoke, SessionsGetIdsInOrderAndEachEndsWithOneFinalEvent) {
  std::string upper = kHash;
  // The prefix is raised too, giving "0X00...AB"; with the blanks added below, this checks
  // trimming and lower-casing together.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto r = script({
      play(kHash, 0, 1500, ""),
      play("  " + upper + " ", 1, 0, "12D3KooW&evil"),
      wait({{"session", 2}, {"state", "finding"}}, 20000),
      // Its last peer is asked once the failed search is over, and misses.
      wait({{"session", 2}, {"state", "unavailable"}}, 20000),
      // Session 1's events all came before session 2's "finding": taken.
      wait({{"session", 1}}, 300),
      Json{{"cmd", "preview_warm"}, {"args", {{"contentHash", kHash}}}},
      Json{{"cmd", "preview_stop"}},
  });
  ASSERT_EQ(r.answers.size(), 7u) << r.err;
  EXPECT_EQ(r.answers[0], Json({{"ok", 1}}));
  EXPECT_EQ(r.answers[1], Json({{"ok", 2}}));
  const Json& finding = r.answers[2]["ok"];
  EXPECT_EQ(finding["contentHash"], kHash) << "the hash is normalized";
  EXPECT_EQ(finding["file"], 1);
  EXPECT_EQ(finding["files"], Json::array());
  EXPECT_EQ(finding["message"], nullptr);
  const Json& unavailable = r.answers[3]["ok"];
  // A wait that timed out has only "err", so reading "ok" above yields null. Stop here, before a
  // key is looked up in it.
  ASSERT_TRUE(unavailable.is_object()) << r.answers[3];
  EXPECT_EQ(unavailable["message"], nullptr);
  EXPECT_EQ(r.answers[4], Json({{"err", "timeout"}}));
  EXPECT_EQ(r.answers[5], Json({{"ok", nullptr}}));
  EXPECT_EQ(r.answers[6], Json({{"ok", nullptr}}));

  // stderr keeps the events that waits have consumed, so the full course of both sessions can be
  // checked here.
  for (int id : {1, 2}) {
    std::vector<std::string> states;
    for (const auto& e : r.events)
      if (e["session"] == id) states.push_back(e["state"]);
    ASSERT_FALSE(states.empty()) << id;
    EXPECT_EQ(states.front(), "finding") << id;
    // One final state overall and a final state at the end together mean that nothing follows it:
    // "finding, ended, finding" would pass this count but fail the next check.
    EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return kFinal.contains(s); }), 1) << id;
    EXPECT_TRUE(kFinal.contains(states.back())) << id;
  }
  // Keys of every event in their fixed order.
  std::vector<std::string> keys;
  // Relies on Json keeping insertion order; sorted keys would put "contentHash" first.
  for (const auto& [k, v] : r.events.front().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "state", "contentHash", "files", "file", "startMs",
                                            "positionMs", "message"}));
}

TEST_F(ListenInvoke, WaitLinesTakeOnlyLaterEventsAndRefuseBadForms) {
  // The first wait runs before any session exists and must time out. The last four lines are
  // malformed, and each must still get its own answer without ending the script.
  auto r = script({
      Json{{"wait", "preview-listen"}, {"timeoutMs", 50}},  // nothing yet
      play(kHash, 0, 0),
      wait({{"state", "finding"}}, 20000),
      wait({{"state", "error"}}, 20000),
      wait({{"state", "finding"}}, 300),  // the one "finding" was taken
      Json{{"wait", 5}, {"timeoutMs", 10}},
      Json{{"wait", "preview-listen"}, {"match", 3}, {"timeoutMs", 10}},
      Json{{"wait", "preview-listen"}},
      Json{{"wait", "preview-listen"}, {"timeoutMs", -1}},
  });
  ASSERT_EQ(r.answers.size(), 9u) << r.err;
  EXPECT_EQ(r.answers[0], Json({{"err", "timeout"}}));
  EXPECT_EQ(r.answers[1], Json({{"ok", 1}}));
  EXPECT_EQ(r.answers[2]["ok"]["state"], "finding");
  // No node: the search fails, nobody was tried, its text is the message.
  const Json& error = r.answers[3]["ok"];
  // Without a last peer the failed search ends in "error" with a text, whereas session 2 in the
  // test above, which had one, ends in "unavailable" with no message.
  ASSERT_TRUE(error.is_object()) << r.answers[3];
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("findprovs: ")) << error;
  EXPECT_EQ(r.answers[4], Json({{"err", "timeout"}}));
  // Answers 5 to 8: a wait that is no string, a match that is no object, a missing timeout and a
  // negative one.
  for (int i = 5; i < 9; ++i)
    EXPECT_TRUE(r.answers[i]["err"].get<std::string>().starts_with("invalid script line: ")) << r.answers[i];
}

}  // namespace
