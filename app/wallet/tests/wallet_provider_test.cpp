// The provider: dispatch, signatures (checked by ethers), the chain switch and
// sends against loopback JSON-RPC stand-ins; the signed transactions are read
// back by ethers.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../eth/tests/node_reference.hpp"
#include "rpc_standin.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/eth/eip191.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/keccak.hpp"
#include "wallet/eth/tx1559.hpp"
#include "wallet/provider.hpp"
#include "wallet/state.hpp"

namespace {

using namespace std::chrono_literals;
using wallet::WalletError;
using wallet::provider::Json;
using wallet_test::Reply;
using wallet_test::RpcStandin;
namespace provider = wallet::provider;

// Phrase and kAddress belong together: unlocked_state derives the key from this phrase with an
// empty passphrase at kEthereumPath, and the tests expect signatures to recover to kAddress.
// Changing one means changing the other, and also the lower-case copies of the address written out
// in the typed data and in one send case.
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
// Has a double role: the recipient of the transactions, and a well-formed address that is not the
// wallet's own, used to provoke the mismatch errors.
constexpr const char* kTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// Gives each test its own state holding the key for kAddress. With no urls the state has no
// endpoints, which suits methods answered locally. The chain id is left as create() sets it, which
// the tests expect to be 421614, or 0x66eee.
std::shared_ptr<wallet::WalletState> unlocked_state(std::vector<std::string> urls = {}) {
  auto st = wallet::WalletState::create();
  auto w = eth::LocalWallet::from_mnemonic(kPhrase, "", eth::bip32::kEthereumPath);
  // The address has to be read before the next statement moves the wallet out of w.
  std::string address = w->checksum_address();
  st->unlocked = wallet::Unlocked{std::move(address), std::move(*w)};
  st->rpc_urls = std::move(urls);
  // Kept short because the failover tests let a node hang until the timeout runs out. A test with
  // a deliberately slow node raises both values.
  st->rpc_timeouts = {400ms, 400ms};
  return st;
}

// Folds success and failure into one string so a single comparison covers both. A JSON string
// keeps its quotes in dump(), so a result reads "\"0x1\"" while an error is bare text, and the two
// cannot be confused in an expectation.
std::string outcome(const wallet::Result<Json>& r) { return r ? r->dump() : r.error().string_form(); }

TEST(Provider, ChainAndAccountQueries) {
  auto st = unlocked_state();
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_chainId", nullptr)), "\"0x66eee\"");
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "net_version", Json::array())), "\"421614\"");
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_accounts", nullptr)),
            std::string("[\"") + kAddress + "\"]");
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_requestAccounts", nullptr)),
            std::string("[\"") + kAddress + "\"]");
  st->chain_id = 1;
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_chainId", nullptr)), "\"0x1\"");
  // Locking separates the two account methods: eth_accounts still succeeds with an empty list,
  // while eth_requestAccounts turns into an error.
  st->unlocked.reset();
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_accounts", nullptr)), "[]");
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_requestAccounts", nullptr)),
            "Wallet is locked. Unlock it first.");
}

TEST(Provider, UnknownMethodsAreRefusedWithMethodNotFound) {
  auto st = unlocked_state();
  // Names are matched exactly, so a change of case, a trailing space or an empty name is refused.
  // eth_sendRawTransaction is refused from callers even though the provider itself sends it to the
  // node when broadcasting.
  for (const char* m : {"eth_sendRawTransaction", "ETH_CHAINID", "eth_chainid", "eth_getbalance", "", "eth_sign "})
    EXPECT_EQ(outcome(provider::wallet_provider_request(*st, m, nullptr)),
              std::string(R"(__qm_rpc_error__{"code":-32601,"data":null,"message":"Unsupported method: )") + m + "\"}");
}

TEST(Provider, ForwardedMethodsCarryTheNormalisedList) {
  // The node answers the same value to anything, so this test is about what arrives there and not
  // about what comes back.
  RpcStandin node([](const nlohmann::json&) { return wallet_test::result("0x64"); });
  auto st = unlocked_state({node.url()});
  st->unlocked.reset();  // forwarded whether or not unlocked
  const Json obj = {{"to", kTo}};
  // Null and an empty array both travel as []. A lone object or string is wrapped into a
  // one-element array, and an array goes through unchanged. The requests are checked below in this
  // same order.
  for (const Json& params : {Json(nullptr), Json::array(), obj, Json("latest"), Json::array({kAddress, "latest"})})
    EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_getBalance", params)), "\"0x64\"");
  const auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["params"], nlohmann::json::array());
  EXPECT_EQ(reqs[1]["params"], nlohmann::json::array());
  EXPECT_EQ(reqs[2]["params"], nlohmann::json::array({{{"to", kTo}}}));
  EXPECT_EQ(reqs[3]["params"], nlohmann::json::array({"latest"}));
  EXPECT_EQ(reqs[4]["params"], nlohmann::json::array({kAddress, "latest"}));
  // Each name here has to reach the node to produce "0x64"; one missing from the forwarding list
  // would give the -32601 error instead.
  for (const char* m : {"eth_call", "eth_getCode", "eth_getLogs", "eth_syncing", "eth_gasPrice", "net_listening",
                        "eth_feeHistory", "eth_estimateGas", "eth_blockNumber", "eth_getStorageAt",
                        "eth_getBlockByHash", "web3_clientVersion", "eth_getBlockByNumber", "eth_getTransactionCount",
                        "eth_getTransactionByHash", "eth_maxPriorityFeePerGas", "eth_getTransactionReceipt"})
    EXPECT_EQ(outcome(provider::wallet_provider_request(*st, m, nullptr)), "\"0x64\"") << m;
}

TEST(Provider, PersonalSignRules) {
  auto st = unlocked_state();
  // The same account without checksum capitals, to show that the address comparison ignores case.
  const std::string lower = [] {
    std::string s = kAddress;
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    std::string method;
    Json params;
    std::string signed_hex;  // the bytes expected to be signed, or "" when an error is expected
    std::string error;
  };
  // Text with an 0x or 0X prefix is decoded as hex, anything else is signed as its own bytes, so
  // "x" becomes 78. After a lower-case 0x a second prefix of either case is dropped too, but after
  // 0X it is not: "0X0x0102" leaves "0x0102", whose 'x' sits at position 1. An absent or
  // non-string address is not compared. eth_sign takes the address first, so "hello" in that place
  // is a mismatch.
  const std::vector<Case> cases = {
      {"personal_sign", Json::array({"hello", kAddress}), "68656c6c6f", ""},
      {"personal_sign", Json::array({"hello", lower}), "68656c6c6f", ""},
      {"personal_sign", Json::array({"hello"}), "68656c6c6f", ""},
      {"personal_sign", Json::array({"hello", 5}), "68656c6c6f", ""},
      {"personal_sign", Json::array({"0xdeadBEEF", kAddress}), "deadbeef", ""},
      {"personal_sign", Json::array({"0x0X0102", kAddress}), "0102", ""},
      {"personal_sign", Json::array({"0x0x0102", kAddress}), "0102", ""},
      {"personal_sign", Json::array({"0x", kAddress}), "", ""},
      {"personal_sign", Json::array({"x", kAddress}), "78", ""},
      {"personal_sign", Json::array({"0X0x0102", kAddress}), "-", "Invalid character 'x' at position 1"},
      {"personal_sign", Json::array({"0x123", kAddress}), "-", "Odd number of digits"},
      {"personal_sign", Json::array({"0xzz", kAddress}), "-", "Invalid character 'z' at position 0"},
      {"personal_sign", Json::array({"hello", kTo}), "-", "Requested address does not match unlocked wallet"},
      {"personal_sign", Json::array({5, kAddress}), "-", "sign message must be a string"},
      {"personal_sign", Json::array(), "-", "sign message must be a string"},
      {"eth_sign", Json::array({kAddress, "0x01"}), "01", ""},
      {"eth_sign", Json::array({"hello", kAddress}), "-", "Requested address does not match unlocked wallet"},
  };
  // Signatures are collected here and handed to ethers in one call after the loop.
  std::vector<nlohmann::json> checks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = provider::wallet_provider_request(*st, c.method, c.params);
    // A "-" marks a case that must fail. An empty signed_hex is a real expectation, namely that
    // "0x" signs a message of zero bytes.
    if (c.signed_hex == "-") {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().string_form(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().string_form();
    const std::string sig = r->get<std::string>();
    // 65 signature bytes give 130 hex digits, plus two characters for 0x.
    EXPECT_EQ(sig.size(), 132u);
    // The last byte is the recovery value in its 27 or 28 form, which is 1b or 1c in hex.
    EXPECT_TRUE(sig.ends_with("1b") || sig.ends_with("1c")) << sig;
    checks.push_back({{"op", "verifyMessage"}, {"message", "0x" + c.signed_hex}, {"signature", sig}});
  }
  // Without ethers the test fails instead of being skipped, so a setup lacking the reference
  // cannot pass unnoticed.
  if (!eth_test::node_reference_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  // ethers recovers the signer from message and signature. If its answer has no address, the whole
  // answer becomes the compared value and so shows up in the failure text.
  for (const auto& a : eth_test::node_reference(checks)) EXPECT_EQ(a.value("address", a.dump()), kAddress);
  st->unlocked.reset();
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "personal_sign", Json::array({"hello"}))),
            "Wallet is locked");
}

// The domain's chainId equals the wallet's default chain, so the document signs as it stands.
// EIP712Domain lists chainId as its second entry, and a test below removes that entry by index.
const char* kTypedData =
    R"({"types":{"EIP712Domain":[{"name":"name","type":"string"},{"name":"chainId","type":"uint256"}],
  "Vote":[{"name":"release","type":"bytes32"},{"name":"score","type":"uint8"},{"name":"voter","type":"address"}]},
  "primaryType":"Vote","domain":{"name":"Quillmarsh","chainId":421614},
  "message":{"release":"0x1111111111111111111111111111111111111111111111111111111111111111","score":5,
             "voter":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"}})";

TEST(Provider, TypedDataSignatures) {
  auto st = unlocked_state();
  const nlohmann::json doc = nlohmann::json::parse(kTypedData);
  auto as_object =
      provider::wallet_provider_request(*st, "eth_signTypedData_v4", Json::array({kAddress, Json::parse(kTypedData)}));
  // The document may arrive as an object or as JSON text. Both must lead to the same digest, and
  // the equality below also relies on signing being deterministic.
  auto as_text = provider::wallet_provider_request(*st, "eth_signTypedData_v4", Json::array({kAddress, kTypedData}));
  ASSERT_TRUE(as_object.has_value()) << as_object.error().string_form();
  ASSERT_TRUE(as_text.has_value());
  EXPECT_EQ(*as_object, *as_text);
  if (!eth_test::node_reference_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  const auto a = eth_test::node_reference(
      {{{"op", "verifyTypedData"}, {"typedData", doc}, {"signature", as_object->get<std::string>()}}});
  EXPECT_EQ(a[0].value("address", a[0].dump()), kAddress);

  // Copies the document with another chainId and passes it through text to obtain the provider's
  // Json type.
  auto with_chain = [&](const nlohmann::json& chain) {
    nlohmann::json d = doc;
    d["domain"]["chainId"] = chain;
    return Json::parse(d.dump());
  };
  struct Case {
    Json params;
    std::string want;  // "sig" for a signature
  };
  // The chainId is compared as a number, so hex text, decimal text and a plain integer are all
  // understood, and "-421614" is read as a negative number before being refused. The address is
  // checked before the document: an empty list reports the address mismatch, not the missing typed
  // data. Unlike personal_sign, a missing or non-string address is refused here. The 100000 nested
  // brackets must end in the depth error and not exhaust the stack.
  const std::vector<Case> cases = {
      {Json::array({kAddress, with_chain("0x66eee")}), "sig"},
      {Json::array({kAddress, with_chain("421614")}), "sig"},
      {Json::array({kAddress, with_chain(1)}), "Typed data is for chain 1, this wallet signs for chain 421614."},
      {Json::array({kAddress, with_chain("0x1")}), "Typed data is for chain 1, this wallet signs for chain 421614."},
      {Json::array({kAddress, with_chain("-421614")}),
       "Typed data is for chain -421614, this wallet signs for chain 421614."},
      {Json::array({kAddress, with_chain("chain")}),
       "invalid typed data: invalid integer text \"chain\" for domain field chainId"},
      {Json::array({kAddress}), "eth_signTypedData_v4 requires typed data"},
      {Json::array({kAddress, 5}), "eth_signTypedData_v4 requires typed data"},
      {Json::array({kAddress, "{oops"}), "invalid typed data: typed data is not valid JSON"},
      {Json::array({kAddress, std::string(100000, '[') + std::string(100000, ']')}),
       "invalid typed data: JSON nested deeper than 256 levels"},
      {Json::array({kTo, Json::parse(kTypedData)}), "Requested address does not match unlocked wallet"},
      {Json::array(), "Requested address does not match unlocked wallet"},
      {Json::array({5, Json::parse(kTypedData)}), "Requested address does not match unlocked wallet"},
  };
  for (const auto& c : cases) {
    auto r = provider::wallet_provider_request(*st, "eth_signTypedData_v4", c.params);
    EXPECT_EQ(r ? "sig" : r.error().string_form(), c.want) << c.params.dump();
  }
  // A domain without chainId passes the chain check.
  nlohmann::json no_chain = doc;
  // The value and its entry in the EIP712Domain type are removed together, so that the declared
  // type still describes the domain. Index 1 is the chainId entry.
  no_chain["domain"].erase("chainId");
  no_chain["types"]["EIP712Domain"].erase(1);
  EXPECT_TRUE(provider::wallet_provider_request(*st, "eth_signTypedData_v4",
                                                Json::array({kAddress, Json::parse(no_chain.dump())})));
  st->unlocked.reset();
  EXPECT_EQ(
      outcome(provider::wallet_provider_request(*st, "eth_signTypedData_v4", Json::array({kAddress, kTypedData}))),
      "Wallet is locked");
}

TEST(Provider, ChainSwitchAcceptsOnlyTheConfiguredChain) {
  auto st = unlocked_state();
  const std::string refused = "This wallet only supports chain 0x66eee (configured target).";
  // The comparison is on text, after trimming and ignoring case. That is why "0x066eee" and
  // "421614" are refused although they denote the same number. When there is no non-empty chainId
  // string in a first object, there is nothing to compare and the call succeeds with null.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array({{{"chainId", " 0X66EEE "}}}), "null"},
      {Json::array({{{"chainId", "0x66eee"}}}), "null"},
      {Json::array(), "null"},
      {nullptr, "null"},
      {Json::array({{{"chainId", 421614}}}), "null"},
      {Json::array({{{"chainId", ""}}}), "null"},
      {Json::array({"0x1"}), "null"},
      {Json::array({{{"chainId", "0x1"}}}), refused},
      {Json::array({{{"chainId", "0x066eee"}}}), refused},
      {Json::array({{{"chainId", "421614"}}}), refused},
  };
  for (const auto& [params, want] : cases)
    for (const char* m : {"wallet_switchEthereumChain", "wallet_addEthereumChain"})
      EXPECT_EQ(outcome(provider::wallet_provider_request(*st, m, params)), want) << params.dump();
  // Neither method alters the state, whether it accepted or refused.
  EXPECT_EQ(st->chain_id, 421614u);
}

// A node that fills in whatever the send asks for and accepts broadcasts.
Reply chain_node(const nlohmann::json& req) {
  // Estimate and fees are round figures in hex: 0x5208 is 21000 and 0x3b9aca00 is 1000000000. The
  // expectations in the send tests are computed from them.
  const std::string m = req.value("method", "");
  if (m == "eth_getTransactionCount") return wallet_test::result("0x5");
  if (m == "eth_estimateGas") return wallet_test::result("0x5208");
  if (m == "eth_gasPrice") return wallet_test::result("0x3b9aca00");
  if (m == "eth_maxPriorityFeePerGas") return wallet_test::result("0x3b9aca00");
  // Deliberately not a valid hash, so a test can tell that the node's answer was passed on as it
  // came and not replaced by a locally computed hash.
  if (m == "eth_sendRawTransaction") return wallet_test::result("0xnodehash");
  // A method outside this list is answered with an error, so tests that need
  // eth_getTransactionByHash script it themselves.
  return wallet_test::rpc_error(-32601, "method not found");
}

TEST(ProviderSend, BuildsFromTheObjectAndTheNode) {
  RpcStandin node(chain_node);
  auto st = unlocked_state({node.url()});
  struct Case {
    const char* name;
    Json tx;
    std::vector<std::string> methods;  // requests expected, in order
    nlohmann::json fields;             // members of ethers' reading that must match
  };
  // Supplies nonce, gas and both fees, which leaves the broadcast as the sole request. Cases built
  // on it can thus vary one field without the node filling in others.
  const Json full = {
      {"to", kTo}, {"nonce", "0x1"}, {"gas", 21000}, {"maxFeePerGas", "0x64"}, {"maxPriorityFeePerGas", "0x2"}};
  auto with = [&](Json base, const Json& extra) {
    for (auto& [k, v] : extra.items()) base[k] = v;
    return base;
  };
  // Quantities given as text are read as hex even without 0x, so value "1000" is 4096. With
  // nothing supplied, the maximum fee is twice the node's gas price, 2 x 1000000000. With only
  // maxFeePerGas 100 supplied, the node's priority fee of 1000000000 is cut to 100, since a
  // priority fee the provider chose itself must not exceed the maximum. A chainId in the object
  // does not change the chain signed for.
  const std::vector<Case> cases = {
      {"everything supplied",
       full,
       {"eth_sendRawTransaction"},
       {{"nonce", "1"},
        {"gasLimit", "21000"},
        {"maxFeePerGas", "100"},
        {"maxPriorityFeePerGas", "2"},
        {"chainId", "421614"}}},
      {"nothing supplied",
       {{"to", kTo}},
       {"eth_getTransactionCount", "eth_estimateGas", "eth_gasPrice", "eth_maxPriorityFeePerGas",
        "eth_sendRawTransaction"},
       {{"nonce", "5"}, {"gasLimit", "21000"}, {"maxFeePerGas", "2000000000"}, {"maxPriorityFeePerGas", "1000000000"}}},
      {"to without 0x, value read as hex, data with 0x twice, chainId ignored",
       with(full, {{"to", std::string(kTo).substr(2)}, {"value", "1000"}, {"data", "0x0x12"}, {"chainId", "0x1"}}),
       {"eth_sendRawTransaction"},
       {{"value", "4096"}, {"data", "0x12"}, {"chainId", "421614"}}},
      {"gasLimit when gas is absent",
       with(Json{{"to", kTo}, {"nonce", 0}, {"gasLimit", "0x7530"}, {"maxFeePerGas", 9}, {"maxPriorityFeePerGas", 1}},
            {}),
       {"eth_sendRawTransaction"},
       {{"gasLimit", "30000"}, {"nonce", "0"}}},
      {"only the maximum fee: priority lowered to it, gas price still asked",
       Json{{"to", kTo}, {"nonce", 1}, {"gas", 21000}, {"maxFeePerGas", 100}},
       {"eth_gasPrice", "eth_maxPriorityFeePerGas", "eth_sendRawTransaction"},
       {{"maxFeePerGas", "100"}, {"maxPriorityFeePerGas", "100"}}},
      {"lower-case from, empty data",
       with(full, {{"from", "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"}, {"data", "0x"}}),
       {"eth_sendRawTransaction"},
       {{"data", "0x"}}},
      {"from as a number is not compared",
       with(full, {{"from", 5}}),
       {"eth_sendRawTransaction"},
       nlohmann::json::object()},
  };
  std::vector<nlohmann::json> parse;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node is shared between the cases, so its log is emptied to make the method list and the
    // last request belong to this case alone.
    node.clear();
    auto r = provider::wallet_provider_request(*st, "eth_sendTransaction", c.tx);
    ASSERT_TRUE(r.has_value()) << r.error().string_form();
    EXPECT_EQ(*r, "0xnodehash");
    EXPECT_EQ(node.methods(), c.methods);
    const auto reqs = node.requests();
    // The broadcast comes last, and its first parameter is the signed transaction in hex. One
    // entry is added per case, which keeps the answers in step with the cases.
    parse.push_back({{"op", "parseTx"}, {"raw", reqs.back()["params"][0]}});
    // Five requests occur only when nothing was supplied. That case also pins the exact request
    // text: the nonce is asked for "pending", and the estimate spells out the defaults "0x" for
    // data and "0x0" for value.
    if (c.methods.size() == 5) {
      EXPECT_EQ(node.bodies()[0],
                std::string(R"({"id":1,"jsonrpc":"2.0","method":"eth_getTransactionCount","params":[")") + kAddress +
                    R"(","pending"]})");
      EXPECT_EQ(node.bodies()[1],
                std::string(R"({"id":1,"jsonrpc":"2.0","method":"eth_estimateGas","params":[{"data":"0x","from":")") +
                    kAddress + R"(","to":")" + kTo + R"(","value":"0x0"}]})");
    }
  }
  {
    // Both fees supplied, the priority fee above the maximum: taken unchanged.
    // ethers refuses to read such a transaction, so it is compared with our own signing of it.
    node.clear();
    ASSERT_TRUE(
        provider::wallet_provider_request(*st, "eth_sendTransaction", with(full, {{"maxPriorityFeePerGas", "0x65"}})));
    // Positional fields: chain id, nonce, priority fee, maximum fee, gas, recipient, value, data.
    // The priority fee is 0x65, or 101, above the maximum of 100, and the recipient is filled in
    // on the next line.
    eth::Eip1559Tx want{421614, 1, 101, 100, 21000, {}, 0, {}};
    ASSERT_TRUE(eth::from_hex_into(std::string_view(kTo).substr(2), want.to));
    auto raw = eth::sign_transaction(want, st->unlocked->wallet.key);
    EXPECT_EQ(node.requests().back()["params"][0], "0x" + eth::to_hex(*raw));
  }
  if (!eth_test::node_reference_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  const auto answers = eth_test::node_reference(parse);
  // The transaction compared locally above was never added to parse, so index i means the same
  // case in both lists. The sender is recovered from the signature, which shows that the right key
  // signed.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].value("from", answers[i].dump()), kAddress);
    EXPECT_EQ(answers[i].value("to", ""), kTo);
    for (auto& [k, v] : cases[i].fields.items()) EXPECT_EQ(answers[i][k], v) << k;
  }
}

TEST(ProviderSend, FeeFallbacks) {
  RpcStandin node([](const nlohmann::json& req) {
    if (req["method"] == "eth_maxPriorityFeePerGas") return wallet_test::rpc_error(-32601, "no such method");
    return chain_node(req);
  });
  auto st = unlocked_state({node.url()});
  // A gasPrice in the object takes the place of the node's, so eth_gasPrice is not requested.
  const Json tx = {{"to", kTo}, {"nonce", 1}, {"gas", 21000}, {"gasPrice", "0x3b9aca00"}};
  ASSERT_TRUE(provider::wallet_provider_request(*st, "eth_sendTransaction", tx).has_value());
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"eth_maxPriorityFeePerGas", "eth_sendRawTransaction"}));
  if (!eth_test::node_reference_installed()) GTEST_FAIL() << "run tools/setup.sh (npm ci in tools/node-tests)";
  const auto a = eth_test::node_reference({{{"op", "parseTx"}, {"raw", node.requests().back()["params"][0]}}});
  // When the node cannot suggest a priority fee, 1000000 is used. The maximum fee is still 2 x
  // 1000000000, which also shows it is not gas price plus priority fee, as that would be
  // 1001000000.
  EXPECT_EQ(a[0]["maxPriorityFeePerGas"], "1000000");
  EXPECT_EQ(a[0]["maxFeePerGas"], "2000000000");
}

TEST(ProviderSend, RefusalsBeforeAnythingIsSigned) {
  RpcStandin node(chain_node);
  auto st = unlocked_state({node.url()});
  // Complete apart from the varied field, so no case depends on a value from the node.
  const Json base = {{"to", kTo}, {"nonce", 1}, {"gas", 21000}, {"maxFeePerGas", 2}, {"maxPriorityFeePerGas", 1}};
  auto with = [&](const char* k, Json v) {
    Json t = base;
    t[k] = std::move(v);
    return t;
  };
  Json no_to = base;
  no_to.erase("to");
  // Only a lower-case 0x is stripped from "to", so with 0X all 42 characters are counted. Cutting
  // the address to 41 characters leaves 39 digits. Data is hex with or without the prefix. An
  // explicit null is an error and does not count as absent. "0x1" followed by 64 zeros has 65
  // digits, one more than 256 bits can hold.
  const std::vector<std::pair<Json, std::string>> cases = {
      {with("from", kTo), "Transaction from address does not match unlocked wallet"},
      {no_to, "tx.to required"},
      {with("to", 5), "tx.to required"},
      {with("to", std::string(kTo).substr(0, 41)), "invalid to: expected 40 hex digits, got 39"},
      {with("to", "0X" + std::string(kTo).substr(2)), "invalid to: expected 40 hex digits, got 42"},
      {with("to", "0x" + std::string(40, 'g')), "invalid to: Invalid character 'g' at position 0"},
      {with("data", "0x123"), "Odd number of digits"},
      {with("data", "12zz"), "Invalid character 'z' at position 2"},
      {with("value", nullptr), "quantity must be hex string or number"},
      {with("value", -1), "invalid numeric quantity"},
      {with("value", "0x1" + std::string(64, '0')), "invalid hex quantity: Invalid string length"},
      {with("gas", 1.5), "invalid numeric quantity"},
      {with("nonce", "0xq"), "invalid hex quantity: Invalid character 'q' at position 0"},
      {with("maxFeePerGas", true), "quantity must be hex string or number"},
      {Json("0x00"), "tx.to required"},
  };
  for (const auto& [tx, want] : cases)
    EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_sendTransaction", tx)), want) << tx.dump();
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_sendTransaction", Json::array())),
            "eth_sendTransaction requires tx object");
  // Every refusal above has to come before the first request. Since base supplies nonce, gas and
  // fees, a request here would have been a broadcast.
  EXPECT_TRUE(node.requests().empty()) << "nothing was asked of the node";
  st->unlocked.reset();
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_sendTransaction", base)), "Wallet is locked");
  EXPECT_TRUE(node.requests().empty());
  // An estimate that reverts ends the send; a node that cannot be read moves on (none left: its fault).
  st = unlocked_state({node.url()});
  node.set_script([](const nlohmann::json& req) {
    if (req["method"] == "eth_estimateGas") return wallet_test::rpc_error(3, "execution reverted");
    return chain_node(req);
  });
  // Without gas the provider must ask for an estimate, which is what brings the scripted revert
  // into play.
  Json no_gas = base;
  no_gas.erase("gas");
  EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_sendTransaction", no_gas)),
            R"(__qm_rpc_error__{"code":3,"data":null,"message":"execution reverted"})");
  // send_transaction called directly on a fresh, locked state makes the lock check itself and does
  // not depend on the dispatcher for it.
  EXPECT_EQ(outcome(provider::send_transaction(*wallet::WalletState::create(), base)), "Wallet is locked");
  auto empty = unlocked_state({});
  EXPECT_EQ(outcome(provider::wallet_provider_request(*empty, "eth_sendTransaction", base)),
            "No RPC endpoints configured");
}

TEST(ProviderSend, FailoverWhileBuildingAndBroadcasting) {
  // The nonce is left out on purpose: the node that receives eth_getTransactionCount is the one
  // the transaction was built on.
  const Json tx = {{"to", kTo}, {"gas", 21000}, {"maxFeePerGas", 2}, {"maxPriorityFeePerGas", 1}};
  {
    SCOPED_TRACE("A times out on the nonce, B builds and broadcasts and is remembered");
    RpcStandin a([](const nlohmann::json&) { return wallet_test::hang(); });
    RpcStandin b(chain_node);
    auto st = unlocked_state({a.url(), b.url()});
    EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_sendTransaction", tx)), "\"0xnodehash\"");
    EXPECT_EQ(a.methods(), (std::vector<std::string>{"eth_getTransactionCount"}));
    EXPECT_EQ(b.methods(), (std::vector<std::string>{"eth_getTransactionCount", "eth_sendRawTransaction"}));
    ASSERT_TRUE(st->remembered_rpc.has_value());
    // The remembered endpoint is an index into rpc_urls counted from zero, so 1 is B.
    EXPECT_EQ(st->remembered_rpc->first, 1u);
    // B remembered: the next build runs on B; its broadcast fails with a fault and A is tried next.
    a.set_script(chain_node);
    b.set_script([](const nlohmann::json& req) {
      if (req["method"] == "eth_sendRawTransaction") return wallet_test::status(503);
      return chain_node(req);
    });
    a.clear();
    b.clear();
    EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_sendTransaction", tx)), "\"0xnodehash\"");
    EXPECT_EQ(b.methods(), (std::vector<std::string>{"eth_getTransactionCount", "eth_sendRawTransaction"}));
    // A sees the broadcast but no nonce request, so after B's fault the transaction already signed
    // is sent on and not built again.
    EXPECT_EQ(a.methods(), (std::vector<std::string>{"eth_sendRawTransaction"}));
    // An answer from index 0 clears the memory, because the first endpoint is where a send starts
    // anyway.
    EXPECT_FALSE(st->remembered_rpc.has_value()) << "A, the first endpoint, answered";
  }
  // After a broadcast timed out, the node may still have accepted it. "already known" from the
  // next endpoint is therefore checked by looking the hash up: if found, the send succeeded; if
  // the lookup gives null, the error stands.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "broadcast times out on A, B says already known and knows the hash"
                       : "B says already known but does not know the hash");
    RpcStandin a([](const nlohmann::json& req) {
      if (req["method"] == "eth_sendRawTransaction") return wallet_test::hang();
      return chain_node(req);
    });
    RpcStandin b([known](const nlohmann::json& req) {
      if (req["method"] == "eth_sendRawTransaction") return wallet_test::rpc_error(-32000, "already known");
      if (req["method"] == "eth_getTransactionByHash")
        return wallet_test::result(known ? nlohmann::json{{"hash", "x"}} : nlohmann::json());
      return chain_node(req);
    });
    auto st = unlocked_state({a.url(), b.url()});
    auto r = provider::wallet_provider_request(*st, "eth_sendTransaction", tx);
    // B gets no nonce request because A had already built the transaction.
    EXPECT_EQ(b.methods(), (std::vector<std::string>{"eth_sendRawTransaction", "eth_getTransactionByHash"}));
    if (known) {
      ASSERT_TRUE(r.has_value());
      // The hash of the signed encoding that was broadcast.
      const std::string raw = b.requests()[0]["params"][0];
      auto bytes = eth::from_hex(std::string_view(raw).substr(2));
      // The broadcast itself returned an error, so there is no hash from a node to pass on. The
      // provider computes it as the Keccak-256 of the raw signed bytes, and the same value was
      // used for the lookup.
      EXPECT_EQ(*r, "0x" + eth::to_hex(eth::keccak256(*bytes)));
      EXPECT_EQ(b.requests()[1]["params"], nlohmann::json::array({r->get<std::string>()}));
      ASSERT_TRUE(st->remembered_rpc.has_value());
    } else {
      EXPECT_EQ(outcome(r), R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"already known"})");
      EXPECT_FALSE(st->remembered_rpc.has_value());
    }
  }
  {
    SCOPED_TRACE("nonce too low on the first broadcast, no fault before: answered without a hash query");
    RpcStandin a([](const nlohmann::json& req) {
      if (req["method"] == "eth_sendRawTransaction") return wallet_test::rpc_error(-32000, "nonce too low");
      return chain_node(req);
    });
    RpcStandin b(chain_node);
    auto st = unlocked_state({a.url(), b.url()});
    EXPECT_EQ(outcome(provider::wallet_provider_request(*st, "eth_sendTransaction", tx)),
              R"(__qm_rpc_error__{"code":-32000,"data":null,"message":"nonce too low"})");
    EXPECT_EQ(a.methods(), (std::vector<std::string>{"eth_getTransactionCount", "eth_sendRawTransaction"}));
    // A JSON-RPC error is an answer, not a fault of the endpoint, so the send ends here without
    // trying B.
    EXPECT_TRUE(b.requests().empty());
  }
  {
    SCOPED_TRACE("every endpoint faults: the last fault");
    RpcStandin a([](const nlohmann::json&) { return wallet_test::status(503); });
    const wallet_test::DeadEndpoint dead;
    auto st = unlocked_state({a.url(), dead.url()});
    auto r = provider::wallet_provider_request(*st, "eth_sendTransaction", tx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WalletError::Kind::Http);
    // A's 503 came first and the unreachable endpoint second, so the reported text must not be the
    // one about 503.
    EXPECT_EQ(r.error().text().find("503"), std::string::npos);
  }
}

TEST(ProviderSend, SendsAreSerialised) {
  // The broadcast is slow; a second send must not ask for its nonce before the first has answered.
  RpcStandin node([](const nlohmann::json& req) {
    Reply r = chain_node(req);
    if (req["method"] == "eth_sendRawTransaction") r.delay = 300ms;
    return r;
  });
  auto st = unlocked_state({node.url()});
  // Well above the 300ms delay, so that the slow broadcast is not mistaken for a timeout and
  // repeated.
  st->rpc_timeouts = {5s, 5s};
  const Json tx = {{"to", kTo}, {"gas", 21000}, {"maxFeePerGas", 2}, {"maxPriorityFeePerGas", 1}};
  // launch::async forces a separate thread; a deferred task would run inside get() and the two
  // sends could never overlap. The lambdas hold references to st and tx, so both futures are
  // collected before those go out of scope.
  auto first =
      std::async(std::launch::async, [&] { return provider::wallet_provider_request(*st, "eth_sendTransaction", tx); });
  auto second =
      std::async(std::launch::async, [&] { return provider::wallet_provider_request(*st, "eth_sendTransaction", tx); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // Sends that overlapped would show two nonce requests in a row and could sign with the same
  // nonce. It does not matter which of the two went first, as both produce the same pair of
  // requests.
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"eth_getTransactionCount", "eth_sendRawTransaction",
                                                      "eth_getTransactionCount", "eth_sendRawTransaction"}));
}

}  // namespace
