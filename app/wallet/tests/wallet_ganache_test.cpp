// The provider on a real local chain: ganache on a free loopback port behind a
// dead endpoint, driven through qm-invoke's command table; signatures checked
// by ethers, the transfer checked on the chain; slow broadcasts hold up only
// the sends behind them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../eth/tests/node_reference.hpp"
#include "rpc_standin.hpp"
#include "testing/harness_session.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/uint256.hpp"
#include "wallet/provider.hpp"
#include "wallet/rpc.hpp"
#include "wallet_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using shell::Json;

// The same phrase seeds ganache's accounts and the wallet under test, so the wallet's address has
// funds on the chain. kAddress must stay the address this phrase gives at kEthereumPath; change
// them together.
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// ganache 7 from tools/node-tests, chain 421614, the test phrase's accounts funded.
class Ganache {
 public:
  // Starts node as a child process on a free port, then polls until the chain answers, so a test
  // can call it as soon as the object exists.
  Ganache() : port_(qm_test::free_port()) {
    // Both strings are built before the fork, so the child only has to pass their pointers on to
    // execlp.
    const std::string cli = (eth_test::node_tests_dir() / "node_modules/ganache/dist/node/cli.js").string();
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Keeps the node process's standard output out of the test's own output.
      if (!freopen("/dev/null", "wb", stdout)) _exit(126);
      ::execlp("node", "node", cli.c_str(), "--server.host", "127.0.0.1", "--server.port", port.c_str(),
               "--chain.chainId", "421614", "--wallet.mnemonic", kPhrase, "--logging.quiet",
               static_cast<char*>(nullptr));
      // Reached only if execlp fails, for example when node is not on the path. _exit leaves
      // without running the exit handlers or flushing the buffers the child copied from the test
      // process.
      _exit(127);
    }
    qm_test::eventually(
        [&] {
          // The one-second timeouts keep a single attempt from using up much of the 60 s allowed
          // for the start.
          return wallet::rpc::rpc_call(url(), "eth_chainId", Json::array(), {1s, 1s}).has_value();
        },
        60s, 100ms);
  }
  ~Ganache() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie process outlives the test.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A failed call comes back as a string starting with "error: ", so a comparison in a test fails
  // with the reason in its message.
  Json call(const std::string& method, const Json& params) const {
    auto r = wallet::rpc::rpc_call(url(), method, params, {10s, 10s});
    return r ? *r : Json("error: " + r.error().string_form());
  }
  // Needs a chain that is answering: the result is dereferenced without a check.
  eth::U256 balance(const std::string& who) const {
    return *wallet::rpc::normalize_hex_quantity(call("eth_getBalance", Json::array({who, "latest"})));
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Covers both node packages the tests lean on: ganache for the chain and the reference that checks
// signatures.
bool ganache_installed() {
  return std::filesystem::exists(eth_test::node_tests_dir() / "node_modules/ganache/dist/node/cli.js") &&
         eth_test::node_reference_installed();
}

// The domain gives chainId as a hex string, 0x66eee, which is 421614. The message covers a string,
// a small integer and an array, so each kind of encoding enters the signature.
const char* kTypedData =
    R"({"types":{"EIP712Domain":[{"name":"name","type":"string"},{"name":"version","type":"string"},
  {"name":"chainId","type":"uint256"}],"Listen":[{"name":"album","type":"string"},{"name":"seconds","type":"uint32"},
  {"name":"tags","type":"string[]"}]},"primaryType":"Listen","domain":{"name":"Quillmarsh","version":"1","chainId":"0x66eee"},
  "message":{"album":"Marsh Songs","seconds":30,"tags":["a","b"]}})";

// Runs nine script lines through one harness process and reads the answers by position: 0 and 1
// belong to the configure and import lines, 2 to 8 to the provider calls in the order they are
// added. Inserting a line shifts every index below.
TEST(WalletGanache, ProviderOnARealChainThroughTheCommandTable) {
  // A missing install counts as a failure rather than a skip, so the test cannot silently stop
  // running.
  if (!ganache_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  Ganache chain;
  // The constructor gives up quietly after 60 s; this check ends the test early if the chain did
  // not come up.
  ASSERT_EQ(chain.call("eth_chainId", Json::array()), "0x66eee");
  wallet_test::TempData data;
  // Read before the transfer, so the final check compares a difference and does not depend on what
  // the recipient starts with.
  const eth::U256 before = chain.balance(kRecipient);
  const std::string value = "0xde0b6b3a7640000";  // 1 ether

  auto line = [](const std::string& cmd, const Json& args) { return Json{{"cmd", cmd}, {"args", args}}.dump() + "\n"; };
  auto provider = [&](const std::string& method, const Json& params) {
    return line("wallet_provider_request", {{"method", method}, {"params", params}});
  };
  std::string script;
  const wallet_test::DeadEndpoint dead;
  // The dead endpoint comes first, so calls that need the chain succeed only by moving on to the
  // second URL.
  script += line("wallet_configure", {{"chainId", 421614}, {"rpcUrls", {dead.url(), chain.url()}}});
  script += line("wallet_import_mnemonic", {{"mnemonic", kPhrase}, {"password", "password1"}});
  script += provider("eth_chainId", nullptr);
  script += provider("eth_accounts", nullptr);
  // Has to stay ahead of the send: the expected balance is the untouched starting amount, before
  // any value or fee is taken off.
  script += provider("eth_getBalance", {kAddress, "latest"});
  script += provider("eth_blockNumber", Json::array());
  script += provider("personal_sign", {"0x68656c6c6f", kAddress});
  script += provider("eth_signTypedData_v4", {kAddress, kTypedData});
  // Names no nonce, gas or fees, so the provider has to fill them in.
  script += provider("eth_sendTransaction", {{{"from", kAddress}, {"to", kRecipient}, {"value", value}}});
  // Home and XDG directories point into the temporary directory, which keeps the test's wallet
  // files apart from the user's own.
  const auto run = qm_test::run_harness({"--script"}, script,
                                        {{"HOME", data.root().string()},
                                         {"XDG_DATA_HOME", data.root().string()},
                                         {"XDG_CONFIG_HOME", (data.root() / "config").string()}});
  std::vector<Json> answers;
  std::istringstream out(run.out);
  for (std::string l; std::getline(out, l);) answers.push_back(Json::parse(l));
  // Two setup answers plus seven provider answers; the indexing below relies on this count.
  ASSERT_EQ(answers.size(), 9u) << run.out << run.err;
  for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(answers[2]["ok"], "0x66eee");
  EXPECT_EQ(answers[3]["ok"], Json::array({kAddress}));
  EXPECT_EQ(answers[4]["ok"], "0x3635c9adc5dea00000");  // the 1000 ether every test account starts with
  EXPECT_TRUE(answers[5]["ok"].get<std::string>().starts_with("0x"));

  // The reference recovers the signer's address from each signature, so the check does not rest on
  // the wallet's own code.
  const auto checks = eth_test::node_reference(
      {{{"op", "verifyMessage"}, {"message", "0x68656c6c6f"}, {"signature", answers[6]["ok"]}},
       {{"op", "verifyTypedData"}, {"typedData", nlohmann::json::parse(kTypedData)}, {"signature", answers[7]["ok"]}}});
  // If the reply has no address, the fallback puts the whole reply into the failure message.
  EXPECT_EQ(checks[0].value("address", checks[0].dump()), kAddress);
  EXPECT_EQ(checks[1].value("address", checks[1].dump()), kAddress);

  const std::string hash = answers[8]["ok"];
  // Asked for without waiting, since ganache by default mines a transaction as it arrives. An
  // unknown or pending hash would give null and stop at the next check.
  const Json receipt = chain.call("eth_getTransactionReceipt", Json::array({hash}));
  ASSERT_TRUE(receipt.is_object()) << receipt.dump();
  EXPECT_EQ(receipt["status"], "0x1");
  // Type 0x2 is an EIP-1559 transaction.
  EXPECT_EQ(receipt["type"], "0x2");
  // The sender pays the fees, so the recipient gains exactly the value. substr(2) drops the 0x,
  // leaving bare digits to parse.
  EXPECT_EQ(chain.balance(kRecipient), before.saturating_add(*eth::U256::from_hex_digits(value.substr(2))));
}

// Calls the provider directly on two threads, without the harness, so the test can time the second
// send against the first.
TEST(WalletGanache, SecondSendWhileTheFirstIsInFlightTakesTheNextNonce) {
  if (!ganache_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  Ganache chain;
  // A relay in front of ganache slows the first broadcast down, so the second
  // send is started while the first is still in flight.
  std::atomic<int> broadcasts{0};
  wallet_test::RpcStandin relay([&](const nlohmann::json& req) {
    auto r = wallet::rpc::rpc_call(chain.url(), req["method"].get<std::string>(), Json::parse(req["params"].dump()),
                                   {10s, 10s});
    wallet_test::Reply reply = r ? wallet_test::result(nlohmann::json::parse(r->dump()))
                                 : wallet_test::rpc_error(r.error().code(), r.error().text());
    // The method is tested first, so only broadcasts raise the counter. By now ganache has already
    // taken the transaction; the delay holds back just the reply.
    if (req["method"] == "eth_sendRawTransaction" && broadcasts++ == 0) reply.delay = 500ms;
    return reply;
  });
  auto st = wallet::WalletState::create();
  auto w = eth::LocalWallet::from_mnemonic(kPhrase, "", eth::bip32::kEthereumPath);
  // Taken before the wallet is moved into the state on the next line.
  std::string address = w->checksum_address();
  st->unlocked = wallet::Unlocked{std::move(address), std::move(*w)};
  // With the relay as the only URL, every call of both sends passes through it.
  st->rpc_urls = {relay.url()};
  // A bare object here, where the slow broadcast test wraps the transaction in an array; the
  // provider has to accept both.
  const Json tx = {{"to", kRecipient}, {"value", "0x1"}};
  // The explicit launch policy matters: a deferred task would not start until get(), and the wait
  // below would never see a broadcast.
  auto first = std::async(std::launch::async,
                          [&] { return wallet::provider::wallet_provider_request(*st, "eth_sendTransaction", tx); });
  // Polls every 5 ms, well inside the 500 ms the first reply is held back, so the second send
  // starts while the first is unfinished.
  ASSERT_TRUE(qm_test::eventually([&] { return broadcasts.load() == 1; }, 10s, 5ms));
  auto second = std::async(std::launch::async,
                           [&] { return wallet::provider::wallet_provider_request(*st, "eth_sendTransaction", tx); });
  auto h1 = first.get();
  auto h2 = second.get();
  ASSERT_TRUE(h1.has_value()) << h1.error().string_form();
  ASSERT_TRUE(h2.has_value()) << h2.error().string_form();
  const Json t1 = chain.call("eth_getTransactionByHash", Json::array({*h1}));
  const Json t2 = chain.call("eth_getTransactionByHash", Json::array({*h2}));
  const auto n1 = *wallet::rpc::normalize_hex_quantity(t1["nonce"]);
  const auto n2 = *wallet::rpc::normalize_hex_quantity(t2["nonce"]);
  // Compared with each other rather than with fixed numbers: equal nonces would mean the two
  // transactions competed for one slot.
  EXPECT_EQ(n2, n1.saturating_add(1));
  EXPECT_EQ(chain.call("eth_getTransactionReceipt", Json::array({*h2}))["status"], "0x1");
}

TEST(WalletGanache, SlowBroadcastsLeaveTheOtherMethodsAnswering) {
  if (!ganache_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  Ganache chain;
  // A relay in front of ganache makes every broadcast take 1.5 s.
  wallet_test::RpcStandin relay([&](const nlohmann::json& req) {
    auto r = wallet::rpc::rpc_call(chain.url(), req["method"].get<std::string>(), Json::parse(req["params"].dump()),
                                   {10s, 10s});
    wallet_test::Reply reply = r ? wallet_test::result(nlohmann::json::parse(r->dump()))
                                 : wallet_test::rpc_error(r.error().code(), r.error().text());
    // Every broadcast is slow here, so six sends taking turns need at least 9 s, ample time for
    // the other methods to answer first.
    if (req["method"] == "eth_sendRawTransaction") reply.delay = 1500ms;
    return reply;
  });
  wallet_test::TempData data;
  qm_test::HarnessSession h({{"HOME", data.root().string()},
                             {"XDG_DATA_HOME", data.root().string()},
                             {"XDG_CONFIG_HOME", (data.root() / "config").string()}});
  // Setup lines go without an id because their answers are read before anything else is sent;
  // later answers are matched by id.
  auto line_of = [](const std::string& cmd, const Json& args, const std::string& id = {}) {
    Json line{{"cmd", cmd}, {"args", args}};
    if (!id.empty()) line["id"] = id;
    return line;
  };
  auto answer_line = [&](std::chrono::milliseconds wait) -> std::optional<Json> {
    auto line = h.read_line(wait);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  };
  ASSERT_TRUE(h.send(line_of("wallet_configure", {{"chainId", 421614}, {"rpcUrls", {relay.url()}}}).dump()));
  ASSERT_TRUE(h.send(line_of("wallet_import_mnemonic", {{"mnemonic", kPhrase}, {"password", "password1"}}).dump()));
  // Both setup answers must arrive before any provider line goes out. A timeout becomes a null
  // value, which contains no "ok" and fails the check.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(answer_line(60s).value_or(Json()).contains("ok")) << i;

  auto provider = [&](const std::string& id, const char* method, const Json& params) {
    return line_of("wallet_provider_request", {{"method", method}, {"params", params}}, id);
  };
  constexpr int kSends = 6;
  std::vector<Json> lines;
  // The sends are queued ahead of the other methods, so those four have to overtake them.
  for (int i = 0; i < kSends; ++i)
    lines.push_back(provider("send" + std::to_string(i), "eth_sendTransaction",
                             Json::array({{{"from", kAddress}, {"to", kRecipient}, {"value", "0x1"}}})));
  lines.push_back(provider("chainId", "eth_chainId", nullptr));
  lines.push_back(provider("accounts", "eth_accounts", Json::array()));
  lines.push_back(provider("sign", "personal_sign", Json::array({"0x68656c6c6f", kAddress})));
  lines.push_back(provider("block", "eth_blockNumber", Json::array()));
  for (const auto& l : lines) ASSERT_TRUE(h.send(l.dump()));

  // Keeps the ids in the order their answers came, which both checks below depend on.
  std::vector<std::string> order;
  std::map<std::string, Json> got;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = answer_line(120s);
    ASSERT_TRUE(line) << "answered: " << order.size();
    const std::string id = line->value("id", "");
    order.push_back(id);
    got[id] = *line;
  }
  h.close_input();
  EXPECT_EQ(h.wait(30s), 0) << h.err();
  // Every other method answered while the sends were still broadcasting.
  const std::set<std::string> first(order.begin(), order.begin() + 4);
  // Compared as a set, since the four may overtake one another. The 4 here and in the loop below
  // is the number of lines that are not sends; adding such a line means changing both.
  EXPECT_EQ(first, (std::set<std::string>{"chainId", "accounts", "sign", "block"}));
  EXPECT_EQ(got["chainId"]["ok"], "0x66eee");
  EXPECT_EQ(got["accounts"]["ok"], Json::array({kAddress}));
  EXPECT_TRUE(got["block"]["ok"].is_string()) << got["block"];
  // The sends answered one after the other, each with the next nonce, and landed.
  for (int k = 0; k < kSends; ++k) {
    // Looked up by order of answer, not by id, because sends made together may take their turns in
    // any order.
    const Json& sent = got[order.at(4 + k)];
    ASSERT_TRUE(sent.contains("ok")) << sent;
    const Json tx = chain.call("eth_getTransactionByHash", Json::array({sent["ok"]}));
    ASSERT_TRUE(tx.is_object()) << tx;
    // The chain is new for this test and the account has sent nothing, so nonces start at 0: the
    // first send answered has nonce 0 and the sixth has 5.
    EXPECT_EQ(*wallet::rpc::normalize_hex_quantity(tx["nonce"]), eth::U256(static_cast<std::uint64_t>(k)));
    EXPECT_EQ(chain.call("eth_getTransactionReceipt", Json::array({sent["ok"]}))["status"], "0x1");
  }
}

}  // namespace
