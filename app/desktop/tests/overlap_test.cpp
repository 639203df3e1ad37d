// Calls that wait on someone outside (an endpoint that never answers, a person
// at a dialog) leave every other command answering: driven through the
// harness's overlapping script calls, with real processes and sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/dispatch.hpp"
#include "testing/harness_session.hpp"

namespace {

using namespace std::chrono_literals;
using Json = shell::Json;

// Long enough for any answer on a loaded machine, far below the time-outs of
// the calls left hanging (an hour for gateway posts).
constexpr auto kAnswerWithin = 30s;

class Overlap : public testing::Test {
 protected:
  std::vector<std::pair<std::string, std::optional<std::string>>> env(
      std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> e = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"DISPLAY", std::nullopt},
        {"GATEWAY_AUTH_BASE", silent.base()},
    };
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  // The first answer line not taken yet that carries `id` (or, for an empty
  // id, that carries none), reading more lines as needed; every line read is
  // kept in `seen`, since answers come in the order the calls end.
  std::optional<Json> answer_for(qm_test::HarnessSession& s, const std::string& id) {
    auto match = [&](const Json& j) { return id.empty() ? !j.contains("id") : j.value("id", Json()) == id; };
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (!taken[i] && match(seen[i])) {
        taken[i] = true;
        return seen[i];
      }
    const auto end = std::chrono::steady_clock::now() + kAnswerWithin;
    while (std::chrono::steady_clock::now() < end) {
      auto line = s.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      seen.push_back(Json::parse(*line));
      taken.push_back(match(seen.back()));
      if (taken.back()) return seen.back();
    }
    return std::nullopt;
  }

  std::string hanging_post(const std::string& id) const {
    return Json{{"id", id}, {"cmd", "gateway_http_post"}, {"args", {{"url", silent.base() + "/upload"}}}}.dump();
  }

  std::size_t answered_with_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& j : seen)
      if (j.contains("id") && j["id"].get<std::string>().starts_with(prefix)) ++n;
    return n;
  }

  qm_test::TempDir home{"overlap"};
  qm_test::SilentServer silent;
  std::vector<Json> seen;
  std::vector<bool> taken;  // beside seen: returned by answer_for
};

TEST_F(Overlap, ScriptLinesWithAnIdOverlapAndCarryTheirId) {
  qm_test::HarnessSession s(env());
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.send(hanging_post("slow")));
  // Lines without an id still answer in turn, while "slow" waits on its endpoint.
  ASSERT_TRUE(s.send(R"({"cmd":"wallet_lock"})"));
  auto plain = answer_for(s, "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Json::parse(R"({"ok":null})"));
  struct Case {
    std::string line;
    Json answer;  // the whole answer line
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"status","cmd":"get_library_root"})", Json()},  // checked below: any "ok"
           {R"({"id":"nf","cmd":"nope"})", Json::parse(R"({"id":"nf","err":"command nope not found"})")},
           {R"({"id":"args","cmd":"preview_warm","args":{}})", Json()},
           {R"({"id":"","cmd":"wallet_lock"})", Json::parse(R"({"id":"","ok":null})")},
       }) {
    ASSERT_TRUE(s.send(c.line));
    const std::string id = Json::parse(c.line)["id"];
    auto a = id.empty() ? std::optional<Json>() : answer_for(s, id);
    if (id.empty()) {
      // An empty string is an id like any other.
      auto line = s.read_line(kAnswerWithin);
      ASSERT_TRUE(line);
      a = Json::parse(*line);
      seen.push_back(*a);
      taken.push_back(true);
    }
    ASSERT_TRUE(a) << c.line;
    if (!c.answer.is_null()) {
      EXPECT_EQ(*a, c.answer) << c.line;
    } else if (id == "status") {
      EXPECT_TRUE((*a)["ok"].is_string()) << a->dump();
    } else {
      EXPECT_NE((*a)["err"].get<std::string>().find("contentHash"), std::string::npos) << a->dump();
    }
  }
  // Lines the harness refuses: an id that is not a string, an id on a wait.
  for (const char* line : {R"({"id":5,"cmd":"wallet_lock"})", R"({"id":"w","wait":"x","timeoutMs":1})"}) {
    ASSERT_TRUE(s.send(line));
    auto a = answer_for(s, "");
    ASSERT_TRUE(a) << line;
    EXPECT_TRUE((*a)["err"].get<std::string>().starts_with("invalid script line: ")) << a->dump();
  }
  EXPECT_EQ(answered_with_prefix("slow"), 0u);

  // At the end of the input the harness waits for "slow"; once its endpoint
  // goes away it answers, and the harness ends.
  s.close_input();
  EXPECT_EQ(s.wait(300ms), -1) << "ended with a call under way";
  silent.stop();
  auto slow = answer_for(s, "slow");
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->contains("err")) << slow->dump();
  EXPECT_EQ(s.wait(kAnswerWithin), 0) << s.err();
}

TEST_F(Overlap, AThousandHangingCallsLeaveLocalCommandsAnswering) {
  qm_test::HarnessSession s(env());
  ASSERT_TRUE(s.started());
  constexpr int kHanging = 1000;
  for (int i = 0; i < kHanging; ++i) ASSERT_TRUE(s.send(hanging_post("g" + std::to_string(i))));
  // The command's lane lets its first calls through; the rest wait in it.
  ASSERT_TRUE(qm_test::eventually([&] { return silent.accepted() >= static_cast<int>(lib::kCommandLaneLimit); },
                                  kAnswerWithin));

  // Local commands: the sync ones in turn, the wallet's local provider method
  // and the node status as tasks of their own.
  for (const char* line : {R"({"cmd":"wallet_status"})", R"({"cmd":"get_library_root"})", R"({"cmd":"preview_stop"})"}) {
    ASSERT_TRUE(s.send(line));
    auto a = answer_for(s, "");
    ASSERT_TRUE(a) << line;
    EXPECT_TRUE(a->contains("ok")) << line << " " << a->dump();
  }
  ASSERT_TRUE(s.send(R"({"id":"chain","cmd":"wallet_provider_request","args":{"method":"eth_chainId","params":[]}})"));
  auto chain = answer_for(s, "chain");
  ASSERT_TRUE(chain);
  EXPECT_TRUE((*chain)["ok"].is_string()) << chain->dump();

  // Every hanging call is still under way, and the process holds a bounded
  // number of threads and memory for them.
  EXPECT_EQ(answered_with_prefix("g"), 0u);
  EXPECT_EQ(silent.accepted(), static_cast<int>(lib::kCommandLaneLimit));
  const long threads = qm_test::proc_status_number(s.pid(), "Threads");
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 200) << "threads of the harness with " << kHanging << " calls under way";
  const long rss_kb = qm_test::proc_status_number(s.pid(), "VmRSS");
  EXPECT_LT(rss_kb, 512 * 1024) << "kB resident";

  // The endpoint goes away: every call answers (with its error) and the
  // harness ends after the last.
  silent.stop();
  s.close_input();
  while (answered_with_prefix("g") < static_cast<std::size_t>(kHanging)) {
    auto line = s.read_line(kAnswerWithin);
    ASSERT_TRUE(line) << answered_with_prefix("g") << " answered";
    seen.push_back(Json::parse(*line));
    taken.push_back(false);
  }
  std::set<std::string> ids;
  for (const auto& j : seen)
    if (j.contains("id") && j["id"].get<std::string>().starts_with("g")) {
      ids.insert(j["id"].get<std::string>());
      EXPECT_TRUE(j.contains("err")) << j.dump();
    }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kHanging));
  EXPECT_EQ(s.wait(kAnswerWithin), 0) << s.err();
}

TEST_F(Overlap, OpenMessageDialogsDoNotHoldUpOtherCommands) {
  qm_test::HarnessSession s(env({{"QM_HARNESS_MESSAGE", "hold"}}));
  ASSERT_TRUE(s.started());
  constexpr int kDialogs = 12;
  for (int i = 0; i < kDialogs; ++i)
    ASSERT_TRUE(s.send(Json{{"id", "d" + std::to_string(i)},
                            {"cmd", "show_app_message"},
                            {"args", {{"title", "Saved"}, {"message", "Done."}}}}
                           .dump()));
  ASSERT_TRUE(s.send(R"({"id":"m","cmd":"fetch_desktop_latest_manifest","args":{"contractAddress":"0x0","rpcUrls":[]}})"));
  auto manifest = answer_for(s, "m");
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->contains("err")) << manifest->dump();  // no network here: it fails, at once
  EXPECT_EQ(answered_with_prefix("d"), 0u) << "a dialog answered before anyone did";

  // Now the person answers them all.
  std::size_t answered = 0;
  const auto end = std::chrono::steady_clock::now() + kAnswerWithin;
  while (answered < static_cast<std::size_t>(kDialogs) && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(s.send(R"({"dialogs":"Ok"})"));
    auto count = answer_for(s, "");
    ASSERT_TRUE(count);
    answered += (*count)["ok"].get<std::size_t>();
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kDialogs));
  s.close_input();
  EXPECT_EQ(s.wait(kAnswerWithin), 0) << s.err();
  while (auto line = s.read_line(1s)) {
    seen.push_back(Json::parse(*line));
    taken.push_back(false);
  }
  std::map<std::string, Json> dialogs;
  for (const auto& j : seen)
    if (j.contains("id") && j["id"].get<std::string>().starts_with("d")) dialogs[j["id"]] = j;
  ASSERT_EQ(dialogs.size(), static_cast<std::size_t>(kDialogs));
  for (const auto& [id, j] : dialogs) EXPECT_EQ(j["ok"], "Ok") << id;
}

TEST_F(Overlap, DialogsStillOpenAtTheEndOfTheInputAreCancelled) {
  qm_test::HarnessSession s(env({{"QM_HARNESS_MESSAGE", "hold"}}));
  ASSERT_TRUE(s.started());
  for (const char* id : {"a", "b"})
    ASSERT_TRUE(s.send(Json{{"id", id}, {"cmd", "show_app_message"}, {"args", {{"title", "t"}, {"message", "m"}}}}.dump()));
  s.close_input();
  for (const char* id : {"a", "b"}) {
    auto a = answer_for(s, id);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ((*a)["ok"], "Cancel");
  }
  EXPECT_EQ(s.wait(kAnswerWithin), 0) << s.err();
}

}  // namespace
