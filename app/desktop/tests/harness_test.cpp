// The headless harness: qm-invoke's command line and script contract, and the
// windowless application handle behind it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/headless_host.hpp"
#include "library/gateway.hpp"
#include "testing/test_support.hpp"

namespace {

// Runs qm-invoke with arguments and standard input, the program's folders in
// a folder of its own (tests of this file may run side by side).
qm_test::ProgramResult qm_invoke(const std::vector<std::string>& args, const std::string& input = "",
                                 qm_test::EnvChanges env = {}) {
  const qm_test::TempDir dir("invoke");
  env.insert(env.end(), {{"HOME", dir.path().string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()}});
  return qm_test::run_harness(args, input, env);
}

TEST(QmInvoke, OneCallPrintsTheAnswerOrTheErrorText) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact output when not empty
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"wallet_lock"}, 0, "null\n"},
           {{"no_such_command"}, 1, "\"command no_such_command not found\"\n"},
           {{"preview_play", R"({"contentHash":"0x1","file":-1,"startMs":0})"}, 1, ""},
           {{"preview_play", "{not json"}, 1, ""},
       }) {
    auto r = qm_invoke(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // Whatever happened, stdout holds exactly one JSON line: a string for errors.
    auto line = r.out.substr(0, r.out.find('\n'));
    auto j = shell::Json::parse(line);
    if (c.status != 0) {
      EXPECT_TRUE(j.is_string()) << r.out;
    }
    EXPECT_EQ(r.out.size(), line.size() + 1);
  }
}

TEST(QmInvoke, ScriptKeepsStateAcrossLines) {
  auto r = qm_invoke({"--script"},
                     "{\"cmd\":\"wallet_set_confirm_signatures\",\"args\":{\"enabled\":true}}\n"
                     "\n"
                     "{\"cmd\":\"preview_play\",\"args\":{\"file\":1}}\n"
                     "{\"cmd\":\"wallet_status\"}\n"
                     "not json\n"
                     "{\"cmd\":\"nope\"}\n");
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::vector<shell::Json> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(shell::Json::parse(line));
  ASSERT_EQ(answers.size(), 5u) << r.out;
  EXPECT_EQ(answers[0], shell::Json::parse(R"({"ok":true})"));
  EXPECT_NE(answers[1]["err"].get<std::string>().find("contentHash"), std::string::npos);
  EXPECT_EQ(answers[2]["ok"]["confirmSignatures"], true);
  EXPECT_TRUE(answers[3].contains("err"));
  EXPECT_EQ(answers[4]["err"], "command nope not found");
}

// `levels` arrays or objects, one inside the other, around nothing.
std::string nested(int levels, bool objects) {
  std::string out;
  out.reserve(static_cast<std::size_t>(levels) * 5);
  for (int i = 0; i < levels; ++i) out += objects ? (i + 1 < levels ? R"({"a":)" : "{") : "[";
  for (int i = 0; i < levels; ++i) out += objects ? '}' : ']';
  return out;
}

TEST(QmInvoke, RefusesJsonNestedPastTheBoundAndLives) {
  const std::string refused = "JSON nested deeper than 256 levels";
  // Within the bound the provider answers eth_chainId itself (the default chain), whatever the params.
  const std::string chain = "0x66eee";
  struct Case {
    int levels;  // nesting of the whole argument object or script line
    bool objects;
    bool accepted;
  };
  for (const Case& c : std::initializer_list<Case>{{256, false, true},
                                                   {256, true, true},
                                                   {257, false, false},
                                                   {257, true, false},
                                                   {20000, true, false},
                                                   {50000, false, false},
                                                   {50000, true, false}}) {
    const std::string what = std::to_string(c.levels) + (c.objects ? " objects" : " arrays");
    // The argument object is the first level. One argument may hold 128 KiB.
    const std::string args = R"({"method":"eth_chainId","params":)" + nested(c.levels - 1, c.objects) + "}";
    if (args.size() < 128 * 1024) {
      auto r = qm_invoke({"wallet_provider_request", args});
      EXPECT_EQ(r.status, c.accepted ? 0 : 1) << what << ": " << r.err.substr(0, 300);
      EXPECT_EQ(r.out, shell::Json(c.accepted ? chain : "invalid JSON arguments: " + refused).dump() + "\n") << what;
    }
    // The line object and its args are the first two levels; the next line is
    // still read and answered.
    const std::string line = R"({"cmd":"wallet_provider_request","args":{"method":"eth_chainId","params":)" +
                             nested(c.levels - 2, c.objects) + "}}\n";
    auto r = qm_invoke({"--script"}, line + "{\"cmd\":\"wallet_lock\"}\n");
    EXPECT_EQ(r.status, 0) << what << ": " << r.err.substr(0, 300);
    const shell::Json first_answer =
        c.accepted ? shell::Json{{"ok", chain}} : shell::Json{{"err", "invalid script line: " + refused}};
    EXPECT_EQ(r.out, first_answer.dump() + "\n{\"ok\":null}\n") << what;
  }
}

TEST(QmInvoke, RefusesBytesThatAreNotUtf8AndLives) {
  // Raw bytes outside UTF-8, alone or inside a JSON string; the next line is
  // still read and answered.
  const std::string refused = R"({"err":"invalid script line: not UTF-8"})";
  auto r = qm_invoke({"--script"},
                     "\xFF\xFE\n"
                     "{\"cmd\":\"wallet_lock\",\"args\":{\"note\":\"caf\xE9\"}}\n"
                     "{\"cmd\":\"preview_warm\",\"args\":{\"contentHash\":\"\xC3\"}}\n"
                     "{\"cmd\":\"wallet_lock\"}\n");
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
  EXPECT_EQ(r.out, refused + "\n" + refused + "\n" + refused + "\n{\"ok\":null}\n");

  r = qm_invoke({"wallet_lock", "{\"note\":\"caf\xE9\"}"});
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 300);
  EXPECT_EQ(r.out, "\"invalid JSON arguments: not UTF-8\"\n");
}

TEST(QmInvoke, TaskCommandsEndCleanlyEveryTime) {
  // A task's copy of the application handle could outlive main's; the process
  // then aborted at exit ("Resource deadlock avoided") after a right answer.
  // In a network namespace of its own the status probe fails at once and the
  // answer is the same every time, whatever daemons run on this machine.
  if (qm_test::run_program({"unshare", "-n", "true"}).status != 0) GTEST_SKIP() << "unshare -n is not permitted here";
  std::string tmpl = testing::TempDir() + "/qm-repeat-XXXXXX";
  const std::string dir = mkdtemp(tmpl.data());
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", dir}, {"XDG_DATA_HOME", dir + "/data"}, {"XDG_CONFIG_HOME", dir + "/config"}};
  const std::vector<std::string> argv{"unshare", "-n", std::string(QM_BIN_DIR) + "/qm-invoke", "kubo_status"};
  const qm_test::ProgramResult first = qm_test::run_program(argv, "", env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(shell::Json::parse(first.out).value("live", true), false) << first.out;

  constexpr int kRuns = 400, kSideBySide = 8;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> runners;
  for (int t = 0; t < kSideBySide; ++t)
    runners.emplace_back([&] {
      while (next.fetch_add(1) < kRuns) {
        const qm_test::ProgramResult r = qm_test::run_program(argv, "", env);
        if (r.status == 0 && r.out == first.out) continue;
        std::lock_guard lock(mutex);
        failures.push_back("status " + std::to_string(r.status) + ", out " + r.out + ", err " + r.err);
      }
    });
  for (auto& t : runners) t.join();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " runs failed; first: " << failures.front();
}

// A long byte list in a script line reaches the command packed, as a page's
// call does: the body arrives whole, and the harness never holds it as a tree
// of one JSON value per byte (sizeof(Json) a byte) beside the line's text.
TEST(QmInvoke, LargeByteArgumentReachesTheCommandPacked) {
  constexpr std::size_t kBytes = 10u << 20;
  std::vector<std::uint8_t> body(kBytes);
  std::uint64_t x = 88172645463325252ull;  // xorshift: every byte value, no pattern
  for (auto& b : body) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  std::string received;
  httplib::Server server;
  server.Post("/qm/post", [&received](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    res.set_content("got it", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/qm";
  const std::string line =
      shell::Json{{"cmd", "gateway_http_post"}, {"args", {{"url", base + "/post"}, {"body", body}}}}.dump();
  const auto r = qm_invoke({"--script"}, line + "\n{\"cmd\":\"wallet_lock\"}\n", {{gateway::kAuthBaseVar, base}});
  server.stop();
  thread.join();
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
  EXPECT_EQ(r.out, "{\"ok\":" + gateway::json_text({200, "text/plain", "got it"}) + "}\n{\"ok\":null}\n");
  EXPECT_TRUE(received == std::string(body.begin(), body.end())) << received.size() << " bytes arrived";
  const std::size_t peak = static_cast<std::size_t>(children.ru_maxrss) * 1024;
  EXPECT_LT(peak, line.size() + kBytes * sizeof(shell::Json))
      << "peak " << (peak >> 20) << " MiB for a line of " << (line.size() >> 20) << " MiB";
}

TEST(HeadlessHost, EventsAreJsonLines) {
  std::ostringstream events;
  lib::HeadlessHost host(events);
  host.emit("archive-save-progress", shell::Json{{"id", 1}, {"bytes", 10}, {"files", 2}});
  host.emit("preview-host", nullptr);
  // A peer's text that is not UTF-8 is written with U+FFFD, not thrown on.
  host.emit("preview-listen", shell::Json{{"message", "peer said \xFF"}});
  EXPECT_EQ(events.str(),
            "{\"event\":\"archive-save-progress\",\"payload\":{\"id\":1,\"bytes\":10,\"files\":2}}\n"
            "{\"event\":\"preview-host\",\"payload\":null}\n"
            "{\"event\":\"preview-listen\",\"payload\":{\"message\":\"peer said \xEF\xBF\xBD\"}}\n");
}

TEST(HeadlessHost, DialogsAnswerFromTheEnvironment) {
  std::ostringstream events;
  lib::HeadlessHost host(events);
  unsetenv("QM_HARNESS_PICK");
  unsetenv("QM_HARNESS_SAVE");
  EXPECT_FALSE(host.pick_folder("t", std::nullopt).has_value());
  EXPECT_FALSE(host.save_file("t", "a.zip").has_value());
  setenv("QM_HARNESS_PICK", "/tmp/picked", 1);
  setenv("QM_HARNESS_SAVE", "/tmp/saved.zip", 1);
  EXPECT_EQ(host.pick_folder("t", std::nullopt), std::filesystem::path("/tmp/picked"));
  EXPECT_EQ(host.save_file("t", "a.zip"), std::filesystem::path("/tmp/saved.zip"));
  unsetenv("QM_HARNESS_PICK");
  unsetenv("QM_HARNESS_SAVE");

  for (auto [value, expected] :
       std::initializer_list<std::pair<const char*, bool>>{{"Ok", true}, {"Cancel", false}, {nullptr, false}}) {
    if (value)
      setenv("QM_HARNESS_MESSAGE", value, 1);
    else
      unsetenv("QM_HARNESS_MESSAGE");
    std::promise<std::pair<bool, std::thread::id>> answer;
    host.show_message({}, [&answer](bool ok) { answer.set_value({ok, std::this_thread::get_id()}); });
    auto [ok, thread] = answer.get_future().get();
    EXPECT_EQ(ok, expected) << (value ? value : "(unset)");
    EXPECT_NE(thread, std::this_thread::get_id());  // answered on a thread of its own
  }
  unsetenv("QM_HARNESS_MESSAGE");
}

TEST(HeadlessHost, LoopWorkRunsOnTheDrainingThread) {
  std::ostringstream events;
  lib::HeadlessHost host(events);
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  std::thread other([&] {
    host.run_on_loop([&] {
      ran_on = std::this_thread::get_id();
      done = true;
    });
    host.wake();
  });
  host.drain_until([&] { return done.load(); });
  other.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
