// Provider calls that wait on endpoints or on each other hold no thread other
// calls need: local methods answer while forwarded reads hang, a send waiting
// for its turn holds no pooled thread, and sends still go one at a time.
// Through the real command handler, on a runtime whose blocking pool is small
// enough that a held thread shows, and through qm-invoke with a thousand
// reads left hanging.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/dispatch.hpp"
#include "rpc_standin.hpp"
#include "testing/harness_session.hpp"
#include "wallet/eth/bip32.hpp"
#include "wallet/state.hpp"
#include "wallet_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using shell::Json;

constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr const char* kTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// A windowless host with the wallet's state and a runtime of its own.
class PoolHost : public qm_test::PathsOnlyHost {
 public:
  explicit PoolHost(shell::BlockingPool pool) : runtime_(2, pool) { states_.manage(wallet_); }
  ~PoolHost() override { runtime_.shutdown(); }
  shell::Runtime& runtime() override { return runtime_; }
  const shell::StateRegistry& states() const override { return states_; }
  wallet::WalletState& wallet() { return *wallet_; }

 private:
  std::shared_ptr<wallet::WalletState> wallet_ = wallet::WalletState::create();
  shell::StateRegistry states_;
  shell::Runtime runtime_;  // last: its threads stop before the rest goes
};

// Answers of tagged calls, in the order they came.
class Answers {
 public:
  void call(const shell::AppHandle& app, const std::string& tag, const std::string& method, const Json& params) {
    shell::Invocation inv;
    inv.cmd = "wallet_provider_request";
    inv.args = Json{{"method", method}, {"params", params}};
    inv.responder = shell::Responder([this, tag](bool ok, std::string json) {
      std::lock_guard lock(m_);
      order_.push_back(tag);
      got_[tag].push_back(Json{{ok ? "ok" : "err", Json::parse(json)}});
      cv_.notify_all();
    });
    ASSERT_TRUE(lib::invoke_handler(app, inv));
  }
  // Waits (generously) until the tag has an answer; its first one.
  Json wait(const std::string& tag) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 30s, [&] { return got_.contains(tag); });
    return got_.contains(tag) ? got_[tag].front() : Json("no answer");
  }
  bool wait_count(std::size_t n, std::chrono::seconds at_most) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, at_most, [&] { return order_.size() >= n; });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(m_);
    return order_;
  }
  std::map<std::string, std::vector<Json>> all() {
    std::lock_guard lock(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<Json>> got_;
};

void unlock(wallet::WalletState& st, std::vector<std::string> urls, wallet::RpcTimeouts timeouts) {
  auto w = eth::LocalWallet::from_mnemonic(kPhrase, "", eth::bip32::kEthereumPath);
  std::string address = w->checksum_address();
  std::lock_guard lock(st.mutex);
  st.unlocked = wallet::Unlocked{std::move(address), std::move(*w)};
  st.rpc_urls = std::move(urls);
  st.rpc_timeouts = timeouts;
}

const char* kTypedData =
    R"({"types":{"EIP712Domain":[{"name":"name","type":"string"}],"Mail":[{"name":"note","type":"string"}]},
  "primaryType":"Mail","domain":{"name":"Quillmarsh"},"message":{"note":"hi"}})";

TEST(ProviderConcurrency, LocalMethodsAnswerWhileForwardedReadsHang) {
  // Eight pooled threads, far fewer than the reads left hanging on an
  // endpoint that accepts connections and never answers.
  auto host = std::make_shared<PoolHost>(shell::BlockingPool{.max_threads = 8});
  const shell::AppHandle app(host);
  auto hanging = qm_test::listen_loopback(4096);
  ASSERT_NE(hanging.port, 0);
  unlock(host->wallet(), {"http://127.0.0.1:" + std::to_string(hanging.port) + "/"}, {60s, 60s});

  Answers answers;
  constexpr int kReads = 200;
  for (int i = 0; i < kReads; ++i)
    answers.call(app, "read" + std::to_string(i), i % 2 ? "eth_getBalance" : "eth_call",
                 Json::array({kAddress, "latest"}));

  struct Local {
    const char* method;
    Json params;
    Json expected;  // the answer line, or null where only its kind matters
  };
  const Local locals[] = {
      {"eth_chainId", nullptr, {{"ok", "0x66eee"}}},
      {"net_version", Json::array(), {{"ok", "421614"}}},
      {"eth_accounts", Json::array(), {{"ok", Json::array({kAddress})}}},
      {"eth_requestAccounts", Json::array(), {{"ok", Json::array({kAddress})}}},
      {"personal_sign", Json::array({"0x68656c6c6f", kAddress}), nullptr},
      {"eth_signTypedData_v4", Json::array({kAddress, kTypedData}), nullptr},
      {"wallet_switchEthereumChain", Json::array({{{"chainId", "0x66eee"}}}), {{"ok", nullptr}}},
      {"eth_sendRawTransaction", Json::array({"0x00"}), nullptr},
  };
  for (const auto& l : locals) {
    answers.call(app, l.method, l.method, l.params);
    const Json got = answers.wait(l.method);
    if (!l.expected.is_null()) {
      EXPECT_EQ(got, l.expected) << l.method;
    }
  }
  EXPECT_EQ(answers.wait("personal_sign")["ok"].get<std::string>().size(), 132u);
  EXPECT_EQ(answers.wait("eth_signTypedData_v4")["ok"].get<std::string>().size(), 132u);
  EXPECT_TRUE(answers.wait("eth_sendRawTransaction")["err"].get<std::string>().find("-32601") != std::string::npos);
  // Every local answer came while every read was still waiting on the endpoint.
  const auto order = answers.order();
  ASSERT_EQ(order.size(), std::size(locals));
  EXPECT_LE(host->runtime().pool_stats().threads, 8u);

  // The endpoint goes away: each read fails over to nothing and answers once.
  ::close(hanging.fd);
  ASSERT_TRUE(answers.wait_count(std::size(locals) + kReads, 60s)) << answers.order().size();
  for (const auto& [tag, got] : answers.all()) {
    EXPECT_EQ(got.size(), 1u) << tag;
    if (tag.starts_with("read")) {
      EXPECT_TRUE(got.front().contains("err")) << tag << got.front();
    }
  }
}

TEST(ProviderConcurrency, AWaitingSendHoldsNoThreadAndSendsStayOneAtATime) {
  // Two pooled threads: the send in flight holds one; sends waiting for their
  // turn must leave the other free for a read.
  auto host = std::make_shared<PoolHost>(shell::BlockingPool{.max_threads = 2});
  const shell::AppHandle app(host);
  int nonce = 7;
  int broadcasts = 0;
  wallet_test::RpcStandin node([&](const nlohmann::json& req) {
    const std::string m = req.value("method", "");
    if (m == "eth_getTransactionCount") return wallet_test::result(fmt::format("0x{:x}", nonce));
    if (m == "eth_blockNumber") return wallet_test::result("0x10");
    if (m != "eth_sendRawTransaction") return wallet_test::rpc_error(-32601, "method not found");
    ++nonce;
    wallet_test::Reply r = wallet_test::result(fmt::format("0xsent{}", broadcasts));
    if (broadcasts++ == 0) r.delay = 3s;  // the first broadcast is slow
    return r;
  });
  unlock(host->wallet(), {node.url()}, {20s, 20s});

  Answers answers;
  const Json tx = Json::array({{{"to", kTo}, {"gas", 21000}, {"maxFeePerGas", 2}, {"maxPriorityFeePerGas", 1}}});
  constexpr int kSends = 4;
  for (int i = 0; i < kSends; ++i) answers.call(app, "send" + std::to_string(i), "eth_sendTransaction", tx);
  ASSERT_TRUE(qm_test::eventually([&] { return node.methods().size() == 2; }, 10s));
  answers.call(app, "read", "eth_blockNumber", Json::array());
  EXPECT_EQ(answers.wait("read"), Json({{"ok", "0x10"}}));
  EXPECT_EQ(answers.order(), std::vector<std::string>{"read"}) << "a read waited for the sends";

  ASSERT_TRUE(answers.wait_count(kSends + 1, 60s));
  // The sends answered one by one, each in the order of its broadcast.
  // (Calls made together may take their turns in any order.)
  const auto order = answers.order();
  for (int k = 0; k < kSends; ++k)
    EXPECT_EQ(answers.wait(order.at(k + 1)), Json({{"ok", fmt::format("0xsent{}", k)}})) << order.at(k + 1);
  // Each send asked for its nonce only after the one before had broadcast.
  std::vector<std::string> expected;
  for (int i = 0; i < kSends; ++i) expected.insert(expected.end(), {"eth_getTransactionCount", "eth_sendRawTransaction"});
  expected.insert(expected.begin() + 2, "eth_blockNumber");
  EXPECT_EQ(node.methods(), expected);
}

// One script line to the harness, and the next answer line it prints.
Json line_of(const std::string& cmd, const Json& args, const std::string& id = {}) {
  Json line{{"cmd", cmd}, {"args", args}};
  if (!id.empty()) line["id"] = id;
  return line;
}
std::optional<Json> answer_line(qm_test::HarnessSession& h, std::chrono::milliseconds wait) {
  auto line = h.read_line(wait);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

TEST(ProviderConcurrency, AThousandHangingReadsThroughTheHarness) {
  wallet_test::TempData data;
  auto hanging = qm_test::listen_loopback(4096);
  ASSERT_NE(hanging.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(hanging.port) + "/";
  qm_test::HarnessSession h({{"HOME", data.root().string()},
                             {"XDG_DATA_HOME", data.root().string()},
                             {"XDG_CONFIG_HOME", (data.root() / "config").string()}});
  ASSERT_TRUE(h.send(line_of("wallet_configure", {{"chainId", 421614}, {"rpcUrls", {url}}}).dump()));
  ASSERT_TRUE(h.send(line_of("wallet_import_mnemonic", {{"mnemonic", kPhrase}, {"password", "password1"}}).dump()));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(answer_line(h, 60s).value_or(Json()).contains("ok")) << i;

  constexpr int kReads = 1000;
  for (int i = 0; i < kReads; ++i)
    ASSERT_TRUE(h.send(line_of("wallet_provider_request", {{"method", "eth_getBalance"}, {"params", {kAddress, "latest"}}},
                               "read" + std::to_string(i))
                           .dump()));
  auto provider = [](const char* method, const Json& params) {
    return line_of("wallet_provider_request", {{"method", method}, {"params", params}}, method);
  };
  for (const Json& line : {provider("eth_chainId", nullptr), provider("net_version", nullptr),
                           provider("eth_accounts", nullptr),
                           provider("personal_sign", Json::array({"0x68656c6c6f", kAddress})),
                           line_of("wallet_status", Json::object(), "status"),
                           line_of("preview_stop", Json::object(), "stop")})
    ASSERT_TRUE(h.send(line.dump()));
  std::map<std::string, Json> got;
  while (got.size() < 6) {
    auto line = answer_line(h, 30s);
    ASSERT_TRUE(line) << "answered so far: " << got.size();
    const std::string id = line->value("id", "");
    ASSERT_FALSE(id.starts_with("read")) << "a read answered before the local calls: " << *line;
    got[id] = *line;
  }
  EXPECT_EQ(got["eth_chainId"]["ok"], "0x66eee");
  EXPECT_EQ(got["net_version"]["ok"], "421614");
  EXPECT_EQ(got["eth_accounts"]["ok"], Json::array({kAddress}));
  EXPECT_EQ(got["personal_sign"]["ok"].get<std::string>().size(), 132u);
  EXPECT_EQ(got["status"]["ok"]["unlocked"], true);
  EXPECT_EQ(got["stop"], Json({{"id", "stop"}, {"ok", nullptr}}));
  // The reads wait their turn without a thread each.
  EXPECT_LT(qm_test::proc_status_number(h.pid(), "Threads"), 200);

  // The endpoint goes away: every read fails and answers once.
  ::close(hanging.fd);
  std::set<std::string> answered;
  for (int i = 0; i < kReads; ++i) {
    auto line = answer_line(h, 60s);
    ASSERT_TRUE(line) << "reads answered: " << answered.size();
    EXPECT_TRUE(line->contains("err")) << *line;
    EXPECT_TRUE(answered.insert(line->value("id", "")).second) << *line;
  }
  h.close_input();
  EXPECT_EQ(h.wait(30s), 0) << h.err();
}

}  // namespace
