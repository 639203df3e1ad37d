// The command handler as the page meets it: names, argument decoding, where
// commands run, and that every call is answered exactly once.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "library/gateway.hpp"
#include "testing/discard_server.hpp"
#include "testing/test_support.hpp"
#include "test_gate.hpp"

namespace {

// The answer may come on another thread, so m guards the other fields and cv wakes the waiting
// test. The answers are counted rather than flagged, so that a second one shows up. Responders
// hold a reference to this object, so it must outlive the call it belongs to.
struct Answered {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string json;
  std::thread::id thread;
  // Set by invoke when the handler refuses a call: true if no answer had been given by then.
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
    // Notified with the lock still held: a waiter needs the same lock to return, so it cannot
    // destroy the Answered while this call is using its condition variable.
    out.cv.notify_all();
  });
}

// A host without windows, with the program's states registered before the first command can look
// them up. Tests go through invoke to reach the table by name, or through start to run a row of
// their own.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : host(std::make_shared<lib::HeadlessHost>(events)) {
    lib::register_states(host->registry(), lib::create_states());
    app = shell::AppHandle(host);
  }

  // Operations that run may write the program's files: keep them in a folder of the test's own.
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X characters, so it needs a writable buffer.
    std::string tmpl = testing::TempDir() + "/qm-dispatch-XXXXXX";
    home = mkdtemp(tmpl.data());
    // The old values are recorded before any variable is overwritten. An optional keeps a variable
    // that was unset apart from one that was set to an empty text.
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  }
  void TearDown() override {
    // A variable that did not exist before is removed again, not left behind as an empty one, so
    // later tests in the process see the environment as it was.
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
    // The predicate is checked before sleeping, so an answer that came during the handler call is
    // not missed. After ten seconds without one the function still returns true, which is why
    // callers check the count themselves.
    out.cv.wait_for(lock, std::chrono::seconds(10), [&] { return out.count > 0; });
    return true;
  }

  // Declared before host, because members are initialized in this order and the host is built on
  // this stream.
  std::ostringstream events;
  std::shared_ptr<lib::HeadlessHost> host;
  shell::AppHandle app;
};

// Works for answers that are JSON strings, as the rejections here are; for any other JSON value
// the conversion throws. It takes no lock, so call it once the answer has arrived.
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
  // A map drops a repeated key silently. This count shows a name entered twice in the list above,
  // which would otherwise hide a forgotten command.
  ASSERT_EQ(expected.size(), 54u);
  std::map<std::string, lib::Run> actual;
  for (const auto& c : lib::commands()) {
    // The emplace fails when a name occurs twice in the real table. The comparison after the loop
    // then finds missing names, additional names and wrong run kinds in one step.
    EXPECT_TRUE(actual.emplace(std::string(c.name), c.run).second) << "twice: " << c.name;
  }
  EXPECT_EQ(actual, expected);
}

// Names must match exactly. The list tries another case, a space before and after, a mere prefix,
// the empty name, a real name with more text behind it and a name in plugin form. A refused call
// must also be left without an answer, since answering it here would make two once the shell
// rejects it.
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

// Combines the fixture with one ArgCase per test, so that a fresh host and home folder serve each
// row of the table below.
class ArgumentTest : public DispatchTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentTest, ValuesAreTakenStrictly) {
  const ArgCase& c = GetParam();
  Answered a;
  ASSERT_TRUE(invoke(c.cmd, c.args, a));
  ASSERT_EQ(a.count, 1);
  auto value = shell::Json::parse(a.json);
  // An operation may fail for reasons of its own, such as an unreachable server or a locked
  // wallet. Only a rejection text that starts with "invalid args `" means that a value was not
  // taken, so a failure with any other text counts as values accepted.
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

// The number rows sit on the type limits: 4294967295 is the largest u32 and is taken, one more is
// refused, and 18446744073709551615 does the same for u64. Whole numbers written as 1.0 or 1e2 are
// refused too, because the notation makes them floating point in JSON. Rows with an empty last
// list expect the operation to run, whatever it then answers.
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
    // Comparing optionals keeps "not given" apart from "given but empty": an optional that holds
    // an empty list is not equal to nullopt.
    EXPECT_EQ(call.opt<Strings>("bootstrapPeers"), c.expected) << c.args;
  }
}

// What a Call takes for `key` as T: its JSON, or the rejection text.
template <class T>
std::string taken(const lib::Call& call, const char* key) {
  // Folds both outcomes into one text, so that a single comparison covers values and rejections
  // alike. The prefix "taken " keeps a value from looking like a rejection. An exception other
  // than TakeError is not caught and fails the test.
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
  // Five bytes longer than the least length that is packed, so the list is one the bridge would
  // deliver in packed form.
  std::vector<std::uint8_t> bytes(shell::kPackedByteListMin + 5);
  // Multiplying by 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each further block
  // by one, so index 1 gives 7 while index 257 would give 8, and a swapped or repeated block
  // changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const shell::Json packed_args = {{"v", shell::Json::binary(bytes)},
                                   {"nested", {{"a", shell::Json::binary(bytes)}, {"s", "x"}}}};
  const shell::Json plain_args = shell::unpack_bytes(packed_args);
  // Had unpacking left the value as it was, the test would compare packed with packed and prove
  // nothing.
  ASSERT_TRUE(plain_args["v"].is_array());
  // Both calls carry the same command name because rejection texts contain it, and those texts are
  // compared.
  const lib::Call packed(app, "gateway_http_post", packed_args), plain(app, "gateway_http_post", plain_args);
  using Strings = std::vector<std::string>;
  // The first key holds the packed list itself. The second holds an object with the list inside,
  // which has to be unpacked below the top level as well.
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
  // The comparisons above would also pass if both forms were wrong in the same way, so these
  // checks pin the results themselves. The first byte is 0 * 7 + 0 = 0, which is why the text
  // rejection names the integer `0`.
  EXPECT_EQ(packed.arg<lib::Bytes>("v"), bytes);
  EXPECT_EQ(taken<shell::Json>(packed, "nested"), "taken " + plain_args["nested"].dump());
  EXPECT_EQ(taken<Strings>(packed, "v"),
            "invalid args `v` for command `gateway_http_post`: invalid type: integer `0`, expected a string");
}

// The word "password" is an element of the array here, not a key, so the required argument counts
// as missing and the rejection names it.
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
  // Records without a lock and is checked without waiting, because the claim is that a Sync
  // command answers on the calling thread before invoke_handler returns.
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
  // The first arguments are well formed. The second have an unknown kind and no url, so the
  // rejection itself has to come from the runtime, not from the calling thread.
  for (const char* args : {R"({"kind":"page","url":"https://example.org/"})", R"({"kind":"PAGE"})"}) {
    Answered a;
    ASSERT_TRUE(invoke("web_http_get", args, a));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second answer would land by now
    // Locked because a late second answer could be writing at this moment.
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
  // Passing the row itself skips the lookup by name, so rows made up by a test run as those of the
  // table do. The caller keeps out alive until the answer is in.
  lib::dispatch(row, app, inv);
}

// Returns at once if the answer is already there and false when the limit passes. The caller must
// not let the Answered go after a false, since the responder may still write to it.
bool answered_within(Answered& a, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::unique_lock lock(a.m);
  return a.cv.wait_for(lock, limit, [&] { return a.count > 0; });
}


TEST_F(DispatchTest, TaskBodiesRunOnThePoolAndQuickCallsOnAnIoWorker) {
  shell::Runtime& rt = host->runtime();
  // The quick function looks at the arguments and decides where the body runs, and the body
  // reports which kind of thread it found itself on. Without the key, value() gives false, so {}
  // behaves like {"quick":false} and goes to the pool.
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
  // Held by pointer because a mutex cannot be moved and responders keep the address: the objects
  // must stay in place while the vector grows.
  std::vector<std::unique_ptr<Answered>> stuck_answers;
  for (int i = 0; i < limit + extra; ++i) {
    stuck_answers.push_back(std::make_unique<Answered>());
    start(stuck, app, "{}", *stuck_answers.back());
  }
  // Waits until as many calls as the lane admits are blocked at the gate. Before that, an answer
  // from the other command would not show that it got past a full lane.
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
  // The blocked calls take one thread apiece, and the two other calls may have added up to two
  // more. If the five extra calls held threads as well, the pool would have at least limit + 5.
  EXPECT_LE(host->runtime().pool_stats().threads, static_cast<unsigned>(limit + 2));
  gate.release();
  // Opening the gate lets the waiting extra calls through too. All of them are awaited here
  // because they refer to the gate and the answers, which are locals of this test.
  for (auto& a : stuck_answers) EXPECT_TRUE(answered_within(*a));
}

TEST_F(DispatchTest, StagedRowsCheckOnAnIoWorkerAndRunOnThePool) {
  shell::Runtime& rt = host->runtime();
  std::atomic<int> ran{0};
  // The take function runs first and yields either an answer, which ends the call, or a function
  // that does the work later. A bad or missing n ends the stage by exception, 0 is refused by the
  // stage itself, 2 is accepted but its operation throws, and other values run normally.
  const lib::Command row{.name = "test_staged", .run = lib::Run::Task, .take = [&](lib::Call& c) -> lib::Staged {
                           const bool io = rt.on_io_worker();
                           const auto n = c.arg<std::uint32_t>("n");
                           if (n == 0) return lib::reject_text(io ? "refused on an io worker" : "refused elsewhere");
                           // The return type is spelled out because a lambda that only throws
                           // would be deduced to return void.
                           if (n == 2) return []() -> lib::Answer { throw std::runtime_error("broke"); };
                           // io is copied because it is a local of the stage, which has returned
                           // by the time this runs. The names captured by reference belong to the
                           // test and live longer.
                           return [&, io] {
                             ++ran;
                             return lib::resolve({{"stageOnIo", io}, {"pool", rt.on_blocking_pool()}});
                           };
                         }};
  struct Case {
    const char* args;
    bool ok;
    shell::Json answer;
    int ran;  // operations run so far: only an accepted call's
  };
  // The count of operations run stays at 1 after the first row: three calls are refused before an
  // operation exists, and the last one throws without counting. Its exception becomes a rejection
  // made of the command's name and the exception's text, "test_staged: broke".
  for (const Case& c : std::initializer_list<Case>{
           {R"({"n":1})", true, {{"stageOnIo", true}, {"pool", true}}, 1},
           {R"({"n":0})", false, "refused on an io worker", 1},
           {R"({"n":"1"})", false,
            shell::invalid_arg_text("test_staged", "n", "invalid type: string \"1\", expected u32"), 1},
           {"{}", false, shell::missing_key_text("test_staged", "n"), 1},
           {R"({"n":2})", false, "test_staged: broke", 1},
       }) {
    Answered a;
    start(row, app, c.args, a);
    ASSERT_TRUE(answered_within(a)) << c.args;
    EXPECT_EQ(a.ok, c.ok) << c.args;
    EXPECT_EQ(shell::Json::parse(a.json), c.answer) << c.args;
    EXPECT_EQ(ran.load(), c.ran) << c.args;
  }
}

// Calls held at a gate until the test lets them go, at the latest when this goes.
class Held {
 public:
  Held() = default;
  // Not copyable, because the row's body captures this object's address and responders refer to
  // its answers.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // The gate has to open before the wait, or the blocked calls could never answer. Waiting for
  // them afterwards keeps the gate and the answers alive while calls still use them, even when a
  // test leaves early through a failed assertion.
  ~Held() {
    gate.release();
    for (auto& a : answers_) (void)answered_within(*a);
  }

  // Fills the lane of the command `name` with calls of a row of that name
  // that wait at the gate.
  void fill_lane(std::string_view name, const shell::AppHandle& app) {
    // The row is stored in a member so that its body stays alive along with the calls that run it.
    stuck_.emplace(lib::Command{.name = name, .run = lib::Run::Task, .body = [this](lib::Call&) {
                                  gate.pass();
                                  return lib::resolve(nullptr);
                                }});
    // Starts exactly as many calls as may run at once, so the next call of this command has to
    // queue. Callers wait for lane_full() before relying on that, as the calls reach the gate on
    // other threads.
    for (unsigned i = 0; i < lib::kCommandLaneLimit; ++i) start(*stuck_, app, "{}", next());
  }
  // Room for the answer of one more call to hold.
  Answered& next() { return *answers_.emplace_back(std::make_unique<Answered>()); }
  // As many calls wait at the gate as the lane runs at once.
  bool lane_full() { return gate.waiting.load() == static_cast<int>(lib::kCommandLaneLimit); }
  // Adds up the answers of all held calls, taking the lock of each in turn. A call answered twice
  // would count twice.
  int answered() {
    int n = 0;
    for (auto& a : answers_) {
      std::lock_guard lock(a->m);
      n += a->count;
    }
    return n;
  }

  Gate gate;

 private:
  std::vector<std::unique_ptr<Answered>> answers_;
  std::optional<lib::Command> stuck_;
};

// Throws for an unknown name, so a misspelt command in a test stops it with an error instead of
// running some other row.
const lib::Command& row_of(std::string_view name) {
  for (const auto& c : lib::commands())
    if (c.name == name) return c;
  throw std::logic_error("no such row");
}

// The lane of a command is the command's, whoever fills it: a row of the same
// name whose calls wait at a gate stands in for calls stuck on an outside
// party (web and store fetches reach no loopback server).
TEST_F(DispatchTest, ACallRefusedByItsArgumentsIsAnsweredAtOnceBehindAFullLane) {
  // The root comes from the program itself, so that destDir names the library folder in the save
  // cases and the refusal is about the relative path or the URL.
  Answered r;
  ASSERT_TRUE(invoke("get_library_root", "{}", r));
  ASSERT_TRUE(r.ok) << r.json;
  const std::string root = shell::Json::parse(r.json).get<std::string>();
  const auto save = [&](const std::string& relative, const std::string& url) {
    return shell::Json{{"destDir", root}, {"relativePath", relative}, {"url", url}}.dump();
  };
  // Built on the configured gateway base, so that this URL is the expected one and the blank
  // staffAuth is what gets refused.
  const std::string staff_url = gateway::auth_base() + "/staff-nocopy-upload";
  struct Case {
    const char* cmd;
    std::string args;
    std::string refusal;  // a part of the answer's text
  };
  const std::vector<Case> cases = {
      {"web_http_get", R"({"kind":"page","url":"http://example.org/"})", "only https URLs are allowed"},
      {"web_http_get", R"({"kind":"image","url":"https://127.0.0.1/a.png"})", "URL points at a private address"},
      {"web_http_get", R"({"kind":"page"})", "missing required key url"},
      {"store_http_get", R"({"source":"bandcamp_page","url":"http://a.bandcamp.com/album/x"})",
       "only https Bandcamp page URLs are allowed"},
      {"store_http_get", R"({"source":"discogs_image","url":7})", "invalid type: integer `7`, expected a string"},
      {"kubo_http_post", R"({"url":"http://127.0.0.1:15002/api/v0/id"})", "Kubo URL must use sidecar port 15001"},
      {"kubo_http_post", R"({"url":"http://127.0.0.1:15001/api/v0/id","body":"AA=="})", "expected a sequence"},
      {"gateway_http_post", R"({"url":"https://elsewhere.example/qm"})",
       "gateway URL is not the configured gateway-auth host"},
      {"save_url_to_file", save("Album/../x.flac", "http://127.0.0.1/ipfs/bafy"), "must not contain '..'"},
      {"save_url_to_file", save("Album/x.flac", "https://elsewhere.example/ipfs/bafy"),
       "download URL is not an allowed IPFS gateway"},
      {"archive_save_begin", R"({"fileName":" .. "})", "archive file name is empty"},
      {"archive_save_download", R"({"id":987654,"url":"ftp://x/ipfs/a","rootDirName":"r","format":"tar"})",
       "archive save is not open"},
      {"staff_nocopy_upload_dir",
       shell::Json{{"path", root}, {"dirName", "a"}, {"url", staff_url}, {"staffAuth", " "}}.dump(),
       "requires a connected admin wallet"},
      {"kubo_import_gateway_car", R"({"gatewayUrl":"https://g/","cid":" ","pinName":"p"})",
       "release CID and pin name are required"},
      {"kubo_add_path", R"({"path":"/a/.quillmarsh-ipfs/blocks"})", "must not include the sidecar repo"},
      {"kubo_add_chunk_manifest", R"({"manifestJson":"{"})", "chunk manifest json is invalid"},
      {"list_picked_directory", R"({"dir":"/a/.quillmarsh-ipfs"})", "must not include the sidecar repo"},
      {"library_link_check", R"({"path":"/a\u0000b"})", "path contains a NUL character"},
      {"link_into_library", "{}", "missing required key path"},
      {"pick_directory", R"({"directory":"/a\u0000b"})", "path contains a NUL character"},
      {"kubo_review_peering", R"({"on":1})", "expected a boolean"},
      {"fetch_desktop_latest_manifest", R"({"rpcUrls":[]})", "missing required key contractAddress"},
      {"apply_desktop_update", R"({"contractAddress":"0x0"})", "missing required key rpcUrls"},
      {"archive_save_abort", R"({"id":-1})", "expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    // The same call is first made with its lane empty. That shows which refusal it gets and
    // supplies the exact text that the answer behind a full lane must repeat.
    Answered alone;
    ASSERT_TRUE(invoke(c.cmd, c.args, alone));
    ASSERT_FALSE(alone.ok) << alone.json;
    EXPECT_NE(text_of(alone).find(c.refusal), std::string::npos) << alone.json;

    // Made anew for each case: at the end of the pass, also after continue, its destructor frees
    // the lane before the next case needs it.
    Held held;
    held.fill_lane(c.cmd, app);
    ASSERT_TRUE(qm_test::eventually([&] { return held.lane_full(); }));
    Answered behind;
    start(row_of(c.cmd), app, c.args, behind);
    // On a timeout the lane is opened and the answer awaited before moving on, because the
    // responder still refers to behind, which is destroyed at the end of this pass.
    if (!answered_within(behind)) {
      ADD_FAILURE() << "not answered while the lane is full";
      held.gate.release();
      (void)answered_within(behind);
      continue;
    }
    // The lane must still be full and nothing in it answered. Otherwise the refusal might have
    // come through a place that had become free.
    EXPECT_TRUE(held.lane_full());
    EXPECT_EQ(held.answered(), 0);
    EXPECT_EQ(behind.count, 1);
    EXPECT_FALSE(behind.ok);
    EXPECT_EQ(behind.json, alone.json);
  }
}

// Real calls stuck on an outside party: posts to a gateway that takes them and
// does not answer until the test lets it.
TEST_F(DispatchTest, PostsStuckOnTheGatewayHoldUpValidCallsButNoRefusal) {
  // Order matters: locals are destroyed in reverse, so held goes first, opening the gate and
  // waiting for its posts while the server still runs and the gateway setting is still in place.
  qm_test::DiscardServer server;
  qm_test::EnvGuard base("GATEWAY_AUTH_BASE", server.url("/qm"));
  Held held;
  // Blocks the server once it has a request's head, so the client gets no response and its call
  // keeps its place in the lane.
  server.on_head([&held](const std::string&) { held.gate.pass(); });
  const lib::Command& row = row_of("gateway_http_post");
  const auto post = [&](const std::string& path) {
    return shell::Json{{"url", server.url(path)}, {"body", {1, 2, 3}}}.dump();
  };
  // One at a time: the server's short accept queue takes no burst.
  for (int i = 1; i <= static_cast<int>(lib::kCommandLaneLimit); ++i) {
    start(row, app, post("/qm/stuck"), held.next());
    ASSERT_TRUE(qm_test::eventually([&] { return held.gate.waiting.load() == i; }));
  }

  // A valid call waits for a place...
  Answered& valid = held.next();
  // Its answer lives in held, so it is awaited with the others if an assertion ends the test
  // early. It is also included in the count of answers further down.
  start(row, app, post("/qm/valid"), valid);
  // ...while refusals answer at once, as they would with nothing queued.
  struct Case {
    std::string args;
    std::string text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"url":"http://127.0.0.1:1/qm/x"})", "gateway URL is not the configured gateway-auth host"},
           {shell::Json{{"url", server.url("/elsewhere")}}.dump(),
            "gateway URL path is not under the gateway-auth base"},
           {shell::Json{{"url", server.url("/qm/x")}, {"headers", {{"Content-Type", "a\nb"}}}}.dump(),
            "invalid header value"},
           {R"({"body":[1]})", shell::missing_key_text("gateway_http_post", "url")},
           {shell::Json{{"url", server.url("/qm/x")}, {"body", {256}}}.dump(),
            shell::invalid_arg_text("gateway_http_post", "body", "invalid value: integer `256`, expected u8")},
       }) {
    Answered a;
    start(row, app, c.args, a);
    // The result is kept so that the lane can be opened and a awaited before the fatal check.
    // ASSERT_TRUE returns from the test, which would destroy a while its responder could still
    // write to it.
    const bool at_once = answered_within(a);
    if (!at_once) {
      held.gate.release();
      (void)answered_within(a);
    }
    ASSERT_TRUE(at_once) << c.args << " was answered only once the lane's calls were let go";
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(text_of(a), c.text) << c.args;
  }
  // Nothing held has been answered, the valid call included, and it has not reached the server.
  EXPECT_TRUE(held.lane_full());
  EXPECT_EQ(held.answered(), 0);
  // The server has seen just the stuck posts, so the valid one was held back before anything was
  // sent.
  EXPECT_EQ(server.requests(), static_cast<int>(lib::kCommandLaneLimit));

  held.gate.release();
  ASSERT_TRUE(answered_within(valid));
  EXPECT_TRUE(valid.ok) << valid.json;
  EXPECT_EQ(shell::Json::parse(valid.json)["status"], 200);
  const auto heads = server.heads();
  // The space after the path ends the match there, so a longer path would not count. Exactly one
  // hit shows that the queued post was sent once the lane opened and was not repeated.
  EXPECT_EQ(
      std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.starts_with("POST /qm/valid "); }),
      1);
  // The stuck posts plus the valid one make limit + 1 answers. They arrive on other threads, hence
  // the repeated check.
  EXPECT_TRUE(qm_test::eventually([&] { return held.answered() == static_cast<int>(lib::kCommandLaneLimit) + 1; }));
}

TEST_F(DispatchTest, StoppingTheRuntimeDropsStagedCallsWaitingInTheLane) {
  // Both flags are written on the runtime's threads and read by the test, so they are atomic.
  std::atomic<bool> staged{false}, ran{false};
  const lib::Command row{.name = "test_staged_stop", .run = lib::Run::Task, .take = [&](lib::Call&) -> lib::Staged {
                           staged = true;
                           return [&ran] {
                             ran = true;
                             return lib::resolve(nullptr);
                           };
                         }};
  Held held;
  // Filled under the row's own name, since calls share a lane by command name and not by row
  // object.
  held.fill_lane(row.name, app);
  ASSERT_TRUE(qm_test::eventually([&] { return held.lane_full(); }));
  Answered waiting;
  start(row, app, "{}", waiting);
  // Waits until the stage has run. Only then does the stop meet a call that was accepted and has
  // its operation still outstanding, which is the case under test.
  ASSERT_TRUE(qm_test::eventually([&] { return staged.load(); }));
  // The stop waits for the running calls, so it runs beside the test.
  std::thread stop([&] { host->runtime().shutdown(); });
  // Kept in a variable rather than asserted here: returning with the thread unjoined would end the
  // process through std::terminate. The gate must open before the join, because the stop waits for
  // the calls blocked there.
  const bool dropped = answered_within(waiting);
  held.gate.release();
  stop.join();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(waiting.count, 1);
  EXPECT_FALSE(waiting.ok);
  EXPECT_EQ(text_of(waiting), "the call was dropped without an answer");
  // The caller gets a rejection and the operation is never started, so a dropped call has not done
  // its work halfway.
  EXPECT_FALSE(ran.load());
}

TEST_F(DispatchTest, AnOpenDialogHoldsNoThreadAndItsAnswerComesFromTheDialog) {
  // Keeps the dialogs open until answer_held_dialogs is called, in place of a user who has not
  // clicked yet.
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
  // Threads less idle threads are those at work. With the dialogs unanswered and the other call
  // finished, none may be busy; a dialog that waited on a pool thread would show here.
  EXPECT_EQ(host->runtime().pool_stats().threads - host->runtime().pool_stats().idle, 0u);
  std::size_t shown = 0;
  // Dialogs come up one by one, so a single call may find only some of them. Each round answers
  // those that are open and adds their number until all 20 have been confirmed.
  ASSERT_TRUE(qm_test::eventually([&] {
    shown += host->answer_held_dialogs(true);
    return shown == kDialogs;
  }));
  for (auto& a : answers) {
    ASSERT_TRUE(answered_within(*a));
    EXPECT_EQ(a->count, 1);
    EXPECT_TRUE(a->ok);
    // The answer is JSON, so the quotation marks belong to the expected text.
    EXPECT_EQ(a->json, "\"Ok\"");
  }
}

TEST_F(DispatchTest, ManyTaskCallsAllAnswer) {
  std::vector<std::unique_ptr<Answered>> answers;
  for (int i = 0; i < 64; ++i) {
    answers.push_back(std::make_unique<Answered>());
    // invoke waits for the answer before it returns, so the calls follow one another. The counts
    // are read again after the last call, when a second answer to an earlier one would have had
    // time to arrive.
    ASSERT_TRUE(invoke("archive_save_abort", "{\"id\":" + std::to_string(i) + "}", *answers.back()));
  }
  for (auto& a : answers) EXPECT_EQ(a->count, 1);
}

}  // namespace
