// The command handler as the page meets it: names, argument decoding, where
// commands run, and that every call is answered exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/dispatch.hpp"
#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"
#include "testing/test_support.hpp"
#include "test_gate.hpp"

namespace {

struct Answered {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string json;
  std::thread::id thread;
  bool unanswered_on_refusal = false;
};

// A responder that records the answer, and the thread it came on, in out.
shell::Responder answer_into(Answered& out) {
  return shell::Responder([&out](bool ok, std::string json) {
    std::lock_guard lock(out.m);
    ++out.count;
    out.ok = ok;
    out.json = std::move(json);
    out.thread = std::this_thread::get_id();
    out.cv.notify_all();
  });
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : host(std::make_shared<lib::HeadlessHost>(events)) {
    lib::register_states(host->registry(), lib::create_states());
    app = shell::AppHandle(host);
  }

  // Operations that run may write the program's files: keep them in a folder of the test's own.
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "/qm-dispatch-XXXXXX";
    home = mkdtemp(tmpl.data());
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    std::filesystem::remove_all(home);
  }

  std::string home;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;

  // Returns whether the handler took the call; waits for the answer if it did.
  bool invoke(const std::string& cmd, const std::string& args_json, Answered& out) {
    shell::Invocation inv;
    inv.cmd = cmd;
    inv.args = shell::Json::parse(args_json);
    inv.responder = answer_into(out);
    bool handled = lib::invoke_handler(app, inv);
    if (!handled) {
      // Left unanswered for the shell to reject as not found.
      std::lock_guard lock(out.m);
      out.unanswered_on_refusal = out.count == 0;
      return false;
    }
    std::unique_lock lock(out.m);
    out.cv.wait_for(lock, std::chrono::seconds(10), [&] { return out.count > 0; });
    return true;
  }

  std::ostringstream events;
  std::shared_ptr<lib::HeadlessHost> host;
  shell::AppHandle app;
};

std::string text_of(const Answered& a) { return shell::Json::parse(a.json).get<std::string>(); }

TEST_F(DispatchTest, TableHoldsEveryCommandWithItsRunKind) {
  const std::map<std::string, lib::Run> expected = {
      {"wallet_status", lib::Run::Sync},
      {"wallet_configure", lib::Run::Sync},
      {"wallet_create", lib::Run::Sync},
      {"wallet_import_mnemonic", lib::Run::Sync},
      {"wallet_import_private_key", lib::Run::Sync},
      {"wallet_unlock", lib::Run::Sync},
      {"wallet_lock", lib::Run::Sync},
      {"wallet_remove", lib::Run::Sync},
      {"wallet_export_private_key", lib::Run::Sync},
      {"wallet_export_mnemonic", lib::Run::Sync},
      {"wallet_set_confirm_signatures", lib::Run::Sync},
      {"wallet_set_auto_send_rewards", lib::Run::Sync},
      {"wallet_provider_request", lib::Run::Task},
      {"ceramic_status", lib::Run::Task},
      {"ceramic_start", lib::Run::Task},
      {"kubo_status", lib::Run::Task},
      {"kubo_start", lib::Run::Task},
      {"kubo_review_peering", lib::Run::Task},
      {"kubo_http_post", lib::Run::Task},
      {"kubo_import_gateway_car", lib::Run::Task},
      {"kubo_add_path", lib::Run::Task},
      {"kubo_add_chunk_manifest", lib::Run::Task},
      {"set_library_root", lib::Run::Task},
      {"write_ctr_keymap_entry", lib::Run::Sync},
      {"pinner_bind_payload", lib::Run::Sync},
      {"get_library_root", lib::Run::Sync},
      {"pick_directory", lib::Run::Task},
      {"list_picked_directory", lib::Run::Task},
      {"library_link_check", lib::Run::Task},
      {"link_into_library", lib::Run::Task},
      {"save_url_to_file", lib::Run::Task},
      {"archive_save_begin", lib::Run::Task},
      {"archive_save_download", lib::Run::Task},
      {"archive_save_abort", lib::Run::Task},
      {"gateway_http_post", lib::Run::Task},
      {"staff_nocopy_upload_dir", lib::Run::Task},
      {"web_http_get", lib::Run::Task},
      {"store_http_get", lib::Run::Task},
      {"fetch_desktop_latest_manifest", lib::Run::Task},
      {"desktop_update_target", lib::Run::Sync},
      {"apply_desktop_update", lib::Run::Task},
      {"cancel_desktop_update", lib::Run::Sync},
      {"preview_map_record", lib::Run::Sync},
      {"preview_hosting_status", lib::Run::Sync},
      {"preview_hosting_set", lib::Run::Sync},
      {"preview_offers_reconcile", lib::Run::Task},
      {"preview_play", lib::Run::Sync},
      {"preview_stop", lib::Run::Sync},
      {"preview_warm", lib::Run::Sync},
      {"preview_host_status", lib::Run::Sync},
      {"preview_uplink_status", lib::Run::Sync},
      {"preview_uplink_override", lib::Run::Sync},
      {"collect_diagnostics", lib::Run::Sync},
      {"show_app_message", lib::Run::Task},
  };
  ASSERT_EQ(expected.size(), 54u);
  std::map<std::string, lib::Run> actual;
  for (const auto& c : lib::commands()) {
    EXPECT_TRUE(actual.emplace(std::string(c.name), c.run).second) << "twice: " << c.name;
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(DispatchTest, NamesOutsideTheTableAreNotTaken) {
  for (const std::string name : {"Wallet_status", "wallet_status ", " wallet_status", "wallet_", "WALLET_STATUS", "",
                                 "wallet_set_confirm_signatures_and_then_some_more", "plugin:log|log"}) {
    Answered a;
    EXPECT_FALSE(invoke(name, "{}", a)) << name;
    EXPECT_TRUE(a.unanswered_on_refusal) << name;
  }
}

struct ArgCase {
  const char* cmd;
  const char* args;
  // Expected rejection: empty means the values were all taken and the
  // operation ran (whatever it answered); otherwise substrings the shell's
  // rejection text must hold.
  std::vector<std::string> must_mention;
};

class ArgumentTest : public DispatchTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentTest, ValuesAreTakenStrictly) {
  const ArgCase& c = GetParam();
  Answered a;
  ASSERT_TRUE(invoke(c.cmd, c.args, a));
  ASSERT_EQ(a.count, 1);
  auto value = shell::Json::parse(a.json);
  bool shell_rejection = !a.ok && value.is_string() && value.get<std::string>().starts_with("invalid args `");
  if (c.must_mention.empty()) {
    EXPECT_FALSE(shell_rejection) << "values were not taken: " << a.json;
  } else {
    ASSERT_TRUE(shell_rejection) << "the operation ran: " << a.json;
    std::string text = value.get<std::string>();
    EXPECT_NE(text.find(std::string("`") + c.cmd + "`"), std::string::npos) << text;
    for (const auto& s : c.must_mention) EXPECT_NE(text.find(s), std::string::npos) << text << " / " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentTest,
    ::testing::Values(
        // optional values of the wrong type (the not-given cases are below)
        ArgCase{"kubo_start", R"({"bootstrapPeers":[1]})", {"bootstrapPeers"}},
        ArgCase{"kubo_start", R"({"bootstrapPeers":"/ip4/1.2.3.4"})", {"bootstrapPeers"}},
        // u32 / u64
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":4294967295,"startMs":0})", {}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":4294967296,"startMs":0})", {"file"}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":-1,"startMs":0})", {"file"}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":1.0,"startMs":0})", {"file"}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":1e2,"startMs":0})", {"file"}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":"1","startMs":0})", {"file"}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":0,"startMs":18446744073709551615})", {}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":0,"startMs":18446744073709551616})", {"startMs"}},
        ArgCase{"preview_play", R"({"contentHash":"0x1","file":0})", {"startMs", "missing"}},
        // the first value that cannot be taken decides
        ArgCase{"preview_play", R"({"file":-1})", {"contentHash", "missing"}},
        // snake case is not the key; extra keys are ignored
        ArgCase{"preview_warm", R"({"content_hash":"0x1"})", {"contentHash", "missing"}},
        ArgCase{"preview_warm", R"({"contentHash":"0x1","extra":[1,2,3]})", {}},
        // any JSON: null passes, absent does not
        ArgCase{"wallet_provider_request", R"({"method":"eth_chainId","params":null})", {}},
        ArgCase{"wallet_provider_request", R"({"method":"eth_chainId"})", {"params", "missing"}},
        // required although unused
        ArgCase{"fetch_desktop_latest_manifest", R"({"rpcUrls":[]})", {"contractAddress", "missing"}},
        ArgCase{"apply_desktop_update", R"({"contractAddress":"0x0"})", {"rpcUrls", "missing"}},
        // enumerations are case-sensitive
        ArgCase{"web_http_get", R"({"kind":"image","url":"https://example.org/a.png"})", {}},
        ArgCase{"web_http_get", R"({"kind":"Page","url":"https://example.org/"})", {"kind"}},
        ArgCase{"store_http_get", R"({"source":"beatport_image","url":"https://example.org/"})", {}},
        ArgCase{"store_http_get", R"({"source":"amazon_page","url":"https://example.org/"})", {"source"}},
        ArgCase{"preview_offers_reconcile", R"({"published":[],"reachability":"not-reachable"})", {}},
        ArgCase{"preview_offers_reconcile", R"({"published":[],"reachability":"Reachable"})", {"reachability"}},
        // bools are JSON booleans only
        ArgCase{"wallet_set_confirm_signatures", R"({"enabled":true})", {}},
        ArgCase{"wallet_set_confirm_signatures", R"({"enabled":"true"})", {"enabled"}},
        ArgCase{"wallet_set_confirm_signatures", R"({"enabled":1})", {"enabled"}},
        // bytes: integers 0-255
        ArgCase{"gateway_http_post", R"({"url":"https://g/","body":[0,255]})", {}},
        ArgCase{"gateway_http_post", R"({"url":"https://g/","body":[256]})", {"body"}},
        ArgCase{"gateway_http_post", R"({"url":"https://g/","body":[-1]})", {"body"}},
        ArgCase{"gateway_http_post", R"({"url":"https://g/","body":"AAEC"})", {"body"}},
        // header maps hold strings
        ArgCase{"kubo_http_post", R"({"url":"http://127.0.0.1:15001/api/v0/id","headers":{"a":"b"}})", {}},
        ArgCase{"kubo_http_post", R"({"url":"http://127.0.0.1:15001/api/v0/id","headers":{"a":1}})", {"headers"}},
        // the node's state comes after the page's arguments
        ArgCase{"pinner_bind_payload", R"({"wallet":"0xabc"})", {"chainId", "missing"}}));

// Taken directly, so that no node is started: an absent key and null are not
// given; an empty list is a list.
TEST_F(DispatchTest, OptionalListAbsentNullOrEmpty) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* args;
    std::optional<Strings> expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{}", std::nullopt},
           {R"({"bootstrapPeers":null})", std::nullopt},
           {R"({"bootstrapPeers":[]})", Strings{}},
           {R"({"bootstrapPeers":["/ip4/1.2.3.4/tcp/1"]})", Strings{"/ip4/1.2.3.4/tcp/1"}},
       }) {
    auto args = shell::Json::parse(c.args);
    lib::Call call(app, "kubo_start", args);
    EXPECT_EQ(call.opt<Strings>("bootstrapPeers"), c.expected) << c.args;
  }
}

// What a Call takes for `key` as T: its JSON, or the rejection text.
template <class T>
std::string taken(const lib::Call& call, const char* key) {
  try {
    return "taken " + shell::Json(call.arg<T>(key)).dump();
  } catch (const lib::TakeError& e) {
    return e.text;
  }
}

// A long byte list from the page comes packed (one binary value, see the
// bridge's parser): every type is taken from it exactly as from the array of
// numbers it stands for, with the same values and the same rejection texts.
TEST_F(DispatchTest, PackedByteListsAreTakenAsTheArraysTheyStandFor) {
  std::vector<std::uint8_t> bytes(shell::kPackedByteListMin + 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const shell::Json packed_args = {{"v", shell::Json::binary(bytes)},
                                   {"nested", {{"a", shell::Json::binary(bytes)}, {"s", "x"}}}};
  const shell::Json plain_args = shell::unpack_bytes(packed_args);
  ASSERT_TRUE(plain_args["v"].is_array());
  const lib::Call packed(app, "gateway_http_post", packed_args), plain(app, "gateway_http_post", plain_args);
  using Strings = std::vector<std::string>;
  for (const char* key : {"v", "nested"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(taken<lib::Bytes>(packed, key), taken<lib::Bytes>(plain, key));
    EXPECT_EQ(taken<shell::Json>(packed, key), taken<shell::Json>(plain, key));
    EXPECT_EQ(taken<std::string>(packed, key), taken<std::string>(plain, key));
    EXPECT_EQ(taken<bool>(packed, key), taken<bool>(plain, key));
    EXPECT_EQ(taken<std::uint32_t>(packed, key), taken<std::uint32_t>(plain, key));
    EXPECT_EQ(taken<std::uint64_t>(packed, key), taken<std::uint64_t>(plain, key));
    EXPECT_EQ(taken<Strings>(packed, key), taken<Strings>(plain, key));
    EXPECT_EQ(taken<lib::StringMap>(packed, key), taken<lib::StringMap>(plain, key));
  }
  EXPECT_EQ(packed.arg<lib::Bytes>("v"), bytes);
  EXPECT_EQ(taken<shell::Json>(packed, "nested"), "taken " + plain_args["nested"].dump());
  EXPECT_EQ(taken<Strings>(packed, "v"),
            "invalid args `v` for command `gateway_http_post`: invalid type: integer `0`, expected a string");
}

TEST_F(DispatchTest, ArgumentsThatAreNotAnObjectMissEveryKey) {
  Answered a;
  ASSERT_TRUE(invoke("wallet_unlock", "[\"password\"]", a));
  EXPECT_FALSE(a.ok);
  EXPECT_NE(text_of(a).find("password"), std::string::npos);
}

TEST_F(DispatchTest, SyncCommandsAnswerBeforeTheHandlerReturns) {
  Answered a;
  shell::Invocation inv;
  inv.cmd = "wallet_status";
  inv.args = shell::Json::object();
  inv.responder = shell::Responder([&a](bool ok, std::string json) {
    ++a.count;
    a.ok = ok;
    a.json = std::move(json);
    a.thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(lib::invoke_handler(app, inv));
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, TaskCommandsAnswerOnceFromTheRuntimeEvenWhenArgumentsFail) {
  for (const char* args : {R"({"kind":"page","url":"https://example.org/"})", R"({"kind":"PAGE"})"}) {
    Answered a;
    ASSERT_TRUE(invoke("web_http_get", args, a));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second answer would land by now
    std::lock_guard lock(a.m);
    EXPECT_EQ(a.count, 1) << args;
    EXPECT_NE(a.thread, std::this_thread::get_id()) << args;
  }
}

// Starts one call of a row without waiting for its answer.
void start(const lib::Command& row, const shell::AppHandle& app, const std::string& args_json, Answered& out) {
  shell::Invocation inv;
  inv.cmd = std::string(row.name);
  inv.args = shell::Json::parse(args_json);
  inv.responder = answer_into(out);
  lib::dispatch(row, app, inv);
}

bool answered_within(Answered& a, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::unique_lock lock(a.m);
  return a.cv.wait_for(lock, limit, [&] { return a.count > 0; });
}


TEST_F(DispatchTest, TaskBodiesRunOnThePoolAndQuickCallsOnAnIoWorker) {
  shell::Runtime& rt = host->runtime();
  const lib::Command row{.name = "test_where",
                         .run = lib::Run::Task,
                         .body = [&rt](lib::Call&) {
                           return lib::resolve({{"pool", rt.on_blocking_pool()}, {"io", rt.on_io_worker()}});
                         },
                         .quick = [](const lib::Json& args) { return args.value("quick", false); }};
  struct Case {
    const char* args;
    bool pool, io;
  };
  for (const Case& c : std::initializer_list<Case>{{R"({"quick":false})", true, false},
                                                   {R"({"quick":true})", false, true},
                                                   {"{}", true, false}}) {
    Answered a;
    start(row, app, c.args, a);
    ASSERT_TRUE(answered_within(a)) << c.args;
    EXPECT_EQ(shell::Json::parse(a.json), (shell::Json{{"pool", c.pool}, {"io", c.io}})) << c.args;
  }
}

TEST_F(DispatchTest, ACommandStuckOnAnOutsidePartyHoldsUpOnlyItsOwnLaterCalls) {
  Gate gate;
  const lib::Command stuck{.name = "test_stuck", .run = lib::Run::Task, .body = [&gate](lib::Call&) {
                             gate.pass();
                             return lib::resolve(nullptr);
                           }};
  const lib::Command other{.name = "test_other", .run = lib::Run::Task,
                           .body = [](lib::Call&) { return lib::resolve(true); }};
  const int limit = static_cast<int>(lib::kCommandLaneLimit), extra = 5;
  std::vector<std::unique_ptr<Answered>> stuck_answers;
  for (int i = 0; i < limit + extra; ++i) {
    stuck_answers.push_back(std::make_unique<Answered>());
    start(stuck, app, "{}", *stuck_answers.back());
  }
  ASSERT_TRUE(qm_test::eventually([&] { return gate.waiting.load() == limit; }));
  // Another command, ours or of the table, answers meanwhile.
  Answered o;
  start(other, app, "{}", o);
  EXPECT_TRUE(answered_within(o));
  Answered real;
  ASSERT_TRUE(invoke("archive_save_abort", R"({"id":1})", real));
  EXPECT_EQ(real.count, 1);
  // The calls past the limit wait in the lane, holding no thread.
  EXPECT_EQ(gate.waiting.load(), limit);
  EXPECT_LE(host->runtime().pool_stats().threads, static_cast<unsigned>(limit + 2));
  gate.release();
  for (auto& a : stuck_answers) EXPECT_TRUE(answered_within(*a));
}

TEST_F(DispatchTest, AnOpenDialogHoldsNoThreadAndItsAnswerComesFromTheDialog) {
  qm_test::EnvGuard hold("QM_HARNESS_MESSAGE", "hold");
  qm_test::EnvGuard no_display("DISPLAY", std::nullopt);  // the raisers find no X server
  constexpr int kDialogs = 20;
  std::vector<std::unique_ptr<Answered>> answers;
  const lib::Command* row = nullptr;
  for (const auto& c : lib::commands())
    if (c.name == "show_app_message") row = &c;
  ASSERT_NE(row, nullptr);
  for (int i = 0; i < kDialogs; ++i) {
    answers.push_back(std::make_unique<Answered>());
    start(*row, app, R"({"title":"Saved","message":"Done."})", *answers.back());
  }
  // The dialogs come up on their own time; meanwhile other calls answer.
  Answered other;
  ASSERT_TRUE(invoke("archive_save_abort", R"({"id":1})", other));
  EXPECT_EQ(other.count, 1);
  for (auto& a : answers) {
    std::lock_guard lock(a->m);
    EXPECT_EQ(a->count, 0);
  }
  EXPECT_EQ(host->runtime().pool_stats().threads - host->runtime().pool_stats().idle, 0u);
  std::size_t shown = 0;
  ASSERT_TRUE(qm_test::eventually([&] {
    shown += host->answer_held_dialogs(true);
    return shown == kDialogs;
  }));
  for (auto& a : answers) {
    ASSERT_TRUE(answered_within(*a));
    EXPECT_EQ(a->count, 1);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->json, "\"Ok\"");
  }
}

TEST_F(DispatchTest, ManyTaskCallsAllAnswer) {
  std::vector<std::unique_ptr<Answered>> answers;
  for (int i = 0; i < 64; ++i) {
    answers.push_back(std::make_unique<Answered>());
    ASSERT_TRUE(invoke("archive_save_abort", "{\"id\":" + std::to_string(i) + "}", *answers.back()));
  }
  for (auto& a : answers) EXPECT_EQ(a->count, 1);
}

}  // namespace
