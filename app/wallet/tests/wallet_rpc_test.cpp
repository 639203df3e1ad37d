// JSON-RPC endpoints: the pure rules (quantities, classifiers, list clean-up,
// reply reading) as tables, one request and the failover against loopback
// stand-ins with scripted answers and a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rpc_standin.hpp"
#include "testing/cpu_limit.hpp"
#include "testing/http_server.hpp"
#include "wallet/rpc.hpp"
#include "wallet/state.hpp"

namespace {

using namespace std::chrono_literals;
using wallet::WalletError;
using wallet::rpc::Json;
using wallet_test::RpcStandin;
namespace rpc = wallet::rpc;

// A reply whose result is `levels` arrays, one inside the other.
std::string nested_result(int levels) {
  // The reply object is itself one more level, so 255 arrays give a text nested 256 deep and 256
  // arrays one nested 257 deep. The tables below rely on that offset at the bound.
  return R"({"id":1,"jsonrpc":"2.0","result":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}
// A reply whose result is a string of `size` bytes.
std::string long_result(std::size_t size) {
  // The text around the string takes 36 bytes, which is what long_result(0).size() measures. A
  // body of exactly n bytes therefore needs a string of n - 36.
  return R"({"id":1,"jsonrpc":"2.0","result":")" + std::string(size, 'a') + "\"}";
}

TEST(RpcQuantity, ReadsNumbersAndHexTexts) {
  struct Case {
    Json in;
    std::string want;  // hex of the value, or the error text
  };
  // A text loses at most one leading "0x" and the rest must be plain hex digits, at most 64 of
  // them. Error positions count from after that prefix: "0x0x10" leaves "0x10", whose 'x' is at
  // position 1. White space is not trimmed, an upper-case "0X" is no prefix, and nothing after the
  // prefix means zero. Numbers must be non-negative integers, so 2.0 is refused although it is
  // whole, and 1e30 because it parses as a floating-point number.
  const std::vector<Case> cases = {
      {7, "7"},
      {Json(18446744073709551615ull), "ffffffffffffffff"},
      {"0x10", "10"},
      {"10", "10"},  // decimal-looking texts read as hex
      {"100", "100"},
      {"0x", "0"},
      {"", "0"},
      {"0xABC", "abc"},
      {"0x1", "1"},
      {"0x" + std::string(64, 'f'), std::string(64, 'f')},
      {"0X10", "invalid hex quantity: Invalid character 'X' at position 1"},
      {"0x0x10", "invalid hex quantity: Invalid character 'x' at position 1"},
      {" 0x1", "invalid hex quantity: Invalid character ' ' at position 0"},
      {std::string(65, '1'), "invalid hex quantity: Invalid string length"},
      {1.5, "invalid numeric quantity"},
      {-1, "invalid numeric quantity"},
      {2.0, "invalid numeric quantity"},
      {Json::parse("1e30"), "invalid numeric quantity"},
      {true, "quantity must be hex string or number"},
      {nullptr, "quantity must be hex string or number"},
      {Json::array(), "quantity must be hex string or number"},
      {Json::object(), "quantity must be hex string or number"},
  };
  for (const auto& c : cases) {
    auto q = rpc::normalize_hex_quantity(c.in);
    // One string column covers both outcomes: the hex form of the value on success, the error text
    // otherwise.
    EXPECT_EQ(q ? q->to_hex() : q.error().text(), c.want) << c.in.dump();
  }
}

TEST(RpcClassifiers, EndpointFaultsAndDeterministicErrors) {
  struct Case {
    WalletError e;
    bool fault;
  };
  // Http and Json errors count as the endpoint's fault whatever their text. An Rpc error is judged
  // by its code and by its message, ignoring case: -32000 is a fault with "Header not found" but
  // not with "something else". A deterministic message is decided first, because another endpoint
  // would give the same answer; so 429 is a fault with "slow down" and none with "Execution
  // REVERTED".
  const std::vector<Case> cases = {
      {WalletError::http("timed out"), true},
      {WalletError::json("bad"), true},
      {WalletError::message("rate limit"), false},
      {WalletError::hex("x"), false},
      {WalletError::signer("x"), false},
      {WalletError::io("x"), false},
      {WalletError::rpc(-32000, "execution reverted", std::nullopt), false},
      {WalletError::rpc(429, "Execution REVERTED", std::nullopt), false},  // deterministic beats the code
      {WalletError::rpc(-32000, "nonce too low", std::nullopt), false},
      {WalletError::rpc(429, "slow down", std::nullopt), true},
      {WalletError::rpc(-32005, "", std::nullopt), true},
      {WalletError::rpc(-32601, "method not found", std::nullopt), true},
      {WalletError::rpc(-32000, "Header not found", std::nullopt), true},
      {WalletError::rpc(-32000, "upstream connect error", std::nullopt), true},
      {WalletError::rpc(-32000, "please Authenticate", std::nullopt), true},
      {WalletError::rpc(-32000, "temporarily down", std::nullopt), true},
      {WalletError::rpc(-32000, "something else", std::nullopt), false},
      {WalletError::rpc(-32602, "invalid params", std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::is_endpoint_fault(c.e), c.fault) << c.e.text();
  EXPECT_TRUE(rpc::is_deterministic("Gas Required Exceeds allowance"));
  EXPECT_FALSE(rpc::is_deterministic("timeout"));
}

TEST(RpcList, CleanUp) {
  // Seven entries shrink to two. The first is trimmed, which makes the third its duplicate, and
  // the first position is kept. The wss address, the upper-case HTTPS one and the two blank
  // entries are dropped, so the scheme is matched as written, in lower case.
  EXPECT_EQ(rpc::normalize_rpc_list({"  https://a.example/rpc \t", "wss://b.example", "https://a.example/rpc",
                                     "HTTPS://c.example", "http://127.0.0.1:8545", "", "   "}),
            (std::vector<std::string>{"https://a.example/rpc", "http://127.0.0.1:8545"}));
}

TEST(RpcReply, ReadsResultsAndErrors) {
  struct Case {
    std::string body;
    std::string want;  // "ok:" and the result, or the error's string form; "http" for a client error
  };
  // The mere presence of "error" makes a reply an error, even when it is null and a result stands
  // beside it. Parts that do not fit get defaults: a code that is no integer (4.0) becomes -32000,
  // a message that is no string becomes "RPC error", and missing data becomes null. A body that
  // parses but holds no result, even an array, reads as null. The string form lists object keys in
  // sorted order, which is why "a" comes before "b" in data.
  const std::vector<Case> cases = {
      {R"({"id":1,"jsonrpc":"2.0","result":"0x10"})", "ok:\"0x10\""},
      {R"({"id":7,"jsonrpc":"2.0","result":"0x10"})", "ok:\"0x10\""},  // ids are not checked: one request per HTTP call
      {R"({"id":1,"jsonrpc":"2.0"})", "ok:null"},
      {R"([1,2])", "ok:null"},
      {R"({"error":null,"result":1})", R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"RPC error"})"},
      {R"({"error":{"code":4.0,"message":7}})", R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"RPC error"})"},
      {R"({"error":{"code":3,"message":"execution reverted","data":{"b":1,"a":"0x"}}})",
       R"(__qm_rpc_error__{"code":3,"data":{"a":"0x","b":1},"message":"execution reverted"})"},
      {"<html>bad gateway</html>", "http"},
      {"", "http"},
      {"{\"result\":\"caf\xE9\"}", "http"},  // JSON is UTF-8
      // Nesting within the bound is kept; deeper is the endpoint's fault.
      {nested_result(255), "ok:" + std::string(255, '[') + std::string(255, ']')},
      {nested_result(256), "http"},
      {nested_result(70000), "http"},
  };
  for (const auto& c : cases) {
    auto r = rpc::read_reply(c.body);
    std::string got = r ? "ok:" + r->dump() : r.error().string_form();
    // Client errors are folded into one word, since their wording is not what this table fixes.
    if (!r && r.error().kind() == WalletError::Kind::Http) got = "http";
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// An endpoint's reply of hundreds of thousands of small values, just within
// the reply cap, is read in time linear in its size whatever their shape:
// objects in an array, keys of one object, numbers.
TEST(RpcReply, ManyValuesAreReadInLinearTime) {
  struct Shape {
    std::string item;
    bool keyed;
    std::size_t count;
  };
  // The counts bring the bodies to about 3.9, 3.5 and 3.8 million bytes. For example, 1,300,000
  // items of "{}" with their commas take 3,899,999 bytes, and the text around them 36 more.
  for (const auto& shape : {Shape{"{}", false, 1'300'000}, Shape{"{}", true, 300'000}, Shape{"7", false, 1'900'000}}) {
    std::string body = R"({"id":1,"jsonrpc":"2.0","result":)";
    body += shape.keyed ? '{' : '[';
    for (std::size_t i = 0; i < shape.count; ++i) {
      if (i) body += ',';
      // The index serves as key, so no two keys are equal and the object's size must come out as
      // the item count.
      if (shape.keyed) body += "\"" + std::to_string(i) + "\":";
      body += shape.item;
    }
    body += shape.keyed ? "}}" : "]}";
    // A body over the cap would be refused without being parsed, and the timing would then show
    // nothing.
    ASSERT_LE(body.size(), rpc::kMaxReplyBytes) << shape.item;
    EXPECT_TRUE(qm_test::within_cpu(20, [&] {
      const auto r = rpc::read_reply(body);
      // Checking the count as well keeps a quick refusal from passing as a quick read.
      return r && r->size() == shape.count;
    })) << shape.item << (shape.keyed ? " keyed" : "");
  }
}

// A state whose clock the test moves and whose time-outs are short.
struct Fixture {
  std::shared_ptr<wallet::WalletState> st = wallet::WalletState::create();
  // Starts at the real time but then stands still until a test changes it.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  Fixture(std::vector<std::string> urls) {
    st->rpc_urls = std::move(urls);
    // The clock reads `now` through a pointer to this Fixture. The object must therefore stay
    // where it was built, neither copied nor moved, and outlive every use of the state's clock.
    st->clock = [this] { return now; };
    // The short limit comes first and applies to ordinary calls; the second, longer one is for
    // eth_getLogs.
    st->rpc_timeouts = {300ms, 1500ms};
  }
};

TEST(RpcCall, SendsOneJsonBodyAndReadsTheReply) {
  RpcStandin node([](const nlohmann::json&) { return wallet_test::result("0x2a"); });
  auto r = rpc::rpc_call(node.url(), "eth_blockNumber", Json::array());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "0x2a");
  ASSERT_EQ(node.bodies().size(), 1u);
  // Compared as text, so this also fixes the id at 1 and the keys in sorted order.
  EXPECT_EQ(node.bodies()[0], R"({"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})");
  EXPECT_EQ(node.content_types()[0], "application/json");
}

TEST(RpcCall, ClientFaultsAreHttpErrors) {
  RpcStandin node;
  // Each reply is paired with a piece of text the error must contain. The hanging reply outlasts
  // the 300 ms limit, and its empty piece is found in any text, so only the error kind is checked
  // there.
  const std::vector<std::pair<wallet_test::Reply, std::string>> cases = {
      {wallet_test::status(429), "429"},
      {wallet_test::status(503), "503"},
      {wallet_test::status(404), "404"},
      {wallet_test::raw_body("not json"), "not JSON"},
      {wallet_test::hang(2s), ""}};
  for (const auto& [reply, part] : cases) {
    node.set_script([reply](const nlohmann::json&) { return reply; });
    auto r = rpc::rpc_call(node.url(), "eth_call", Json::array(), {300ms, 300ms});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WalletError::Kind::Http) << part;
    EXPECT_NE(r.error().text().find(part), std::string::npos) << r.error().text();
  }
  // A text that is no URL, a scheme other than HTTP and an unclosed IPv6 bracket come back as
  // errors of the same kind as a failed request.
  for (const char* url : {"not a url", "ftp://127.0.0.1/", "http://[::1"}) {
    auto r = rpc::rpc_call(url, "eth_call", Json::array(), {300ms, 300ms});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WalletError::Kind::Http) << url;
  }
}

TEST(RpcCall, RepliesOverTheCapAreRefused) {
  // With 36 bytes around the string, `fits` is exactly kMaxReplyBytes long and `over` one byte
  // longer, so the cap itself is still accepted.
  const std::string fits = long_result(rpc::kMaxReplyBytes - long_result(0).size());
  const std::string over = long_result(rpc::kMaxReplyBytes - long_result(0).size() + 1);
  // Announced with Content-Length, and streamed until the connection closes.
  const auto announced = [](const std::string& body) { return qm_test::ScriptedServer::answer("200 OK", body); };
  // Without a Content-Length the client learns the size only while reading, so the cap has to hold
  // during the transfer too.
  const auto streamed = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; };
  for (const auto& [reply, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {announced(fits), true},
           {announced(over), false},
           {streamed(fits), true},
           {streamed(over), false},
           // 8 MB of "[": refused at the cap, not read into a tree of 8 million levels.
           {streamed(std::string(8'000'000, '[')), false}}) {
    qm_test::ScriptedServer server({reply});
    // The limits are generous because a time-out is an Http error as well and would hide which
    // rule refused the reply.
    auto r = rpc::rpc_call(server.url("/"), "eth_call", Json::array(), {5s, 5s});
    if (ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->get_ref<const std::string&>().size(), fits.size() - long_result(0).size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), WalletError::Kind::Http);
      EXPECT_EQ(r.error().text(), rpc::reply_too_large_text(server.url("/")));
    }
  }
}

TEST(RpcCall, GetLogsHasTheLongerTimeOut) {
  RpcStandin node([](const nlohmann::json&) {
    auto r = wallet_test::result(nlohmann::json::array());
    // 600 ms lies between the two limits of 300 and 3000 ms, so the same slow node answers one
    // method in time and fails the other.
    r.delay = 600ms;
    return r;
  });
  EXPECT_TRUE(rpc::rpc_call(node.url(), "eth_getLogs", Json::array(), {300ms, 3000ms}).has_value());
  EXPECT_FALSE(rpc::rpc_call(node.url(), "eth_call", Json::array(), {300ms, 3000ms}).has_value());
}

TEST(RpcFailover, SlowFirstEndpointIsRememberedForSixtySeconds) {
  RpcStandin a([](const nlohmann::json&) { return wallet_test::hang(); });
  RpcStandin b([](const nlohmann::json&) { return wallet_test::result("0xb"); });
  Fixture f({a.url(), b.url()});
  auto r = rpc::rpc_call_any(*f.st, "eth_gasPrice", Json::array());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "0xb");
  EXPECT_EQ(a.requests().size(), 1u);
  // A moves behind B but stays in the list, so it can still be asked when B fails.
  EXPECT_EQ(rpc::ordered_rpc_urls(*f.st), (std::vector<std::string>{b.url(), a.url()}));

  f.now += 10s;
  // B's second answer renews the remembered time. The check at 59 s depends on it: counted from
  // the first answer it would be 69 s, and A would lead again.
  ASSERT_TRUE(rpc::rpc_call_any(*f.st, "eth_gasPrice", Json::array()).has_value());
  EXPECT_EQ(a.requests().size(), 1u) << "B answered first, A was not asked";

  f.now += 59s;  // 59 s after B's last answer: still B first
  EXPECT_EQ(rpc::ordered_rpc_urls(*f.st).front(), b.url());
  f.now += 2s;  // 61 s
  EXPECT_EQ(rpc::ordered_rpc_urls(*f.st).front(), a.url());

  // An answer from the first endpoint clears the memory.
  a.set_script([](const nlohmann::json&) { return wallet_test::result("0xa"); });
  // Back to 31 s after B's last answer. B leads again, which shows that the expired entry was only
  // passed over when the order was read, not erased.
  f.now -= 30s;
  ASSERT_EQ(rpc::ordered_rpc_urls(*f.st).front(), b.url());
  // B is now asked first and fails, so the call goes on to A, the first in the configured list.
  b.set_script([](const nlohmann::json&) { return wallet_test::status(503); });
  EXPECT_EQ(*rpc::rpc_call_any(*f.st, "eth_gasPrice", Json::array()), "0xa");
  EXPECT_FALSE(f.st->remembered_rpc.has_value());
  // A clock that went backwards counts as no time elapsed.
  f.st->remembered_rpc.emplace(1, f.now + 5s);
  EXPECT_EQ(rpc::ordered_rpc_urls(*f.st).front(), b.url());
  // An index past the end of the list is ignored.
  f.st->remembered_rpc.emplace(5, f.now);
  EXPECT_EQ(rpc::ordered_rpc_urls(*f.st).front(), a.url());
}

TEST(RpcFailover, WhichErrorsMoveOn) {
  struct Case {
    const char* name;
    std::string method;
    wallet_test::Reply first;
    bool second_asked;
    std::string want;  // answer dump, or error string form
  };
  // For eth_call only an endpoint fault moves on; a revert or a plain error such as "bad thing" is
  // the answer. The block reads, eth_blockNumber and eth_getLogs, are less patient: the same "bad
  // thing" sends eth_getLogs to the second endpoint. "invalid params" still ends the search there,
  // even under code 429.
  const std::vector<Case> cases = {
      {"429", "eth_call", wallet_test::status(429), true, "\"0xb\""},
      {"503", "eth_call", wallet_test::status(503), true, "\"0xb\""},
      {"garbage", "eth_call", wallet_test::raw_body("<html>"), true, "\"0xb\""},
      {"too deep", "eth_call", wallet_test::raw_body(nested_result(70000)), true, "\"0xb\""},
      {"too large", "eth_call", wallet_test::raw_body(long_result(rpc::kMaxReplyBytes)), true, "\"0xb\""},
      {"wrong id", "eth_call", {200, R"({"id":99,"jsonrpc":"2.0","result":"0xa"})"}, false, "\"0xa\""},
      {"revert", "eth_call", wallet_test::rpc_error(-32000, "execution reverted"), false,
       R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"execution reverted"})"},
      {"header not found", "eth_call", wallet_test::rpc_error(-32000, "header not found"), true, "\"0xb\""},
      {"rate-limit code", "eth_call", wallet_test::rpc_error(-32005, "slow"), true, "\"0xb\""},
      {"plain rpc error", "eth_call", wallet_test::rpc_error(-32000, "bad thing"), false,
       R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"bad thing"})"},
      {"block read, upstream", "eth_blockNumber", wallet_test::rpc_error(429, "upstream busy"), true, "\"0xb\""},
      {"block read, any rpc error", "eth_getLogs", wallet_test::rpc_error(-32000, "bad thing"), true, "\"0xb\""},
      {"block read, invalid params", "eth_blockNumber", wallet_test::rpc_error(429, "invalid params"), false,
       R"(__qm_rpc_error__{"code":429,"data":null,"message":"invalid params"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcStandin a([&](const nlohmann::json&) { return c.first; });
    RpcStandin b([](const nlohmann::json&) { return wallet_test::result("0xb"); });
    // Endpoints and state are new for each row, so no remembered endpoint or request count carries
    // over to the next.
    Fixture f({a.url(), b.url()});
    auto r = rpc::rpc_call_any(*f.st, c.method, Json::array({"x"}));
    EXPECT_EQ(r ? r->dump() : r.error().string_form(), c.want);
    // The count separates an answer that came from A from one that B was asked for as well.
    EXPECT_EQ(b.requests().size(), c.second_asked ? 1u : 0u);
    // The parameters must reach the endpoint unchanged.
    EXPECT_EQ(a.requests().at(0)["params"], nlohmann::json::array({"x"}));
  }
}

TEST(RpcFailover, DeterministicAnswerFromALaterEndpointIsRemembered) {
  RpcStandin a([](const nlohmann::json&) { return wallet_test::status(502); });
  RpcStandin b([](const nlohmann::json&) { return wallet_test::rpc_error(3, "execution reverted"); });
  Fixture f({a.url(), b.url()});
  auto r = rpc::rpc_call_any(*f.st, "eth_call", Json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), 3);
  // The call failed for its caller, yet B did its work by giving a definite answer, so index 1 is
  // remembered just as after a success.
  ASSERT_TRUE(f.st->remembered_rpc.has_value());
  EXPECT_EQ(f.st->remembered_rpc->first, 1u);
}

TEST(RpcFailover, AllFaultyGivesTheLastFaultAndAnEmptyListSaysSo) {
  RpcStandin a([](const nlohmann::json&) { return wallet_test::status(503); });
  const wallet_test::DeadEndpoint dead;
  Fixture f({a.url(), dead.url()});
  auto r = rpc::rpc_call_any(*f.st, "eth_call", Json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WalletError::Kind::Http);
  EXPECT_EQ(r.error().text().find("503"), std::string::npos) << "the last fault, not the first";
  // Nothing is remembered when no endpoint gave a usable answer.
  EXPECT_FALSE(f.st->remembered_rpc.has_value());

  Fixture empty({});
  auto e = rpc::rpc_call_any(*empty.st, "eth_call", Json::array());
  ASSERT_FALSE(e.has_value());
  // The string form here is the bare text, without the prefix and JSON that an Rpc error carries.
  EXPECT_EQ(e.error().string_form(), "No RPC endpoints configured");
}

}  // namespace
