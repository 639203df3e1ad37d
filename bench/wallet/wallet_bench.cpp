// Times the wallet's unlock path (Argon2id + AES-256-GCM + key check), its
// create path (phrase + derivation + encryption + store write with fsync), the
// provider's signatures (personal_sign, eth_signTypedData_v4, an EIP-1559
// transaction) and a whole send to a chain at URL.
// usage: wallet_bench unlock|create|personal_sign|typed_data|tx_sign|send RUNS [FOLDER|URL]
// Prints "best_ms median_ms" for one operation.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wallet/eth/bip32.hpp"
#include "wallet/eth/bip39.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/random.hpp"
#include "wallet/eth/wallet.hpp"
#include "wallet/eth/tx1559.hpp"
#include "wallet/keystore.hpp"
#include "wallet/provider.hpp"

namespace ks = wallet::keystore;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-password-1";
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
// The document the Node side signs too (tools/node-tests/wallet-bench.mjs).
constexpr const char* kTypedData = R"({"types":{"EIP712Domain":[{"name":"name","type":"string"},{"name":"version","type":"string"},{"name":"chainId","type":"uint256"},{"name":"verifyingContract","type":"address"}],"Person":[{"name":"name","type":"string"},{"name":"wallet","type":"address"}],"Mail":[{"name":"from","type":"Person"},{"name":"to","type":"Person"},{"name":"contents","type":"string"}]},"primaryType":"Mail","domain":{"name":"Ether Mail","version":"1","chainId":421614,"verifyingContract":"0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"},"message":{"from":{"name":"Cow","wallet":"0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},"to":{"name":"Bob","wallet":"0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},"contents":"Hello, Bob!"}})";

std::shared_ptr<wallet::WalletState> unlocked_state() {
  auto st = wallet::WalletState::create();
  auto w = eth::LocalWallet::from_mnemonic(kPhrase, "", eth::bip32::kEthereumPath).value();
  std::string address = w.checksum_address();
  st->unlocked = wallet::Unlocked{std::move(address), std::move(w)};
  return st;
}

void provider_ok(wallet::WalletState& st, const char* method, const shell::Json& params) {
  auto r = wallet::provider::wallet_provider_request(st, method, params);
  if (!r) {
    fmt::print(stderr, "{}: {}\n", method, r.error().string_form());
    std::abort();
  }
}

ks::SecretPayload new_payload() {
  eth::Secret<16> entropy;
  (void)eth::random_fill(entropy.bytes);
  auto phrase = eth::bip39::entropy_to_mnemonic(entropy.bytes).value();
  auto w = eth::LocalWallet::from_mnemonic(phrase.view(), "", eth::bip32::kEthereumPath).value();
  eth::SecretString key("0x");
  key.append(eth::to_hex_secret(w.key.secret().bytes).view());
  return {std::move(key), std::move(phrase)};
}

template <class F>
void time_runs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{:.3f} {:.3f}\n", ms.front(), ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: wallet_bench unlock|create|personal_sign|typed_data|tx_sign|send RUNS [FOLDER|URL]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  if (mode == "unlock") {
    const auto store = ks::encrypt_payload(kPassword, new_payload()).value();
    time_runs(runs, [&] {
      auto payload = ks::decrypt_payload(kPassword, store).value();
      auto account = ks::wallet_from_private_key(payload.private_key.view()).value();
      if (account.address != store.address) std::abort();
    });
    return 0;
  }
  if (mode == "create" && argc >= 4) {
    const std::filesystem::path store = std::filesystem::path(argv[3]) / ks::kStoreFile;
    time_runs(runs, [&] {
      std::filesystem::remove(store);
      auto file = ks::encrypt_payload(kPassword, new_payload()).value();
      if (!ks::write_store(store, file)) std::abort();
    });
    return 0;
  }
  if (mode == "personal_sign" || mode == "typed_data" || mode == "tx_sign") {
    auto st = unlocked_state();
    const std::string address = st->unlocked->address;
    const shell::Json msg = shell::Json::array({"Hello from Quillmarsh", address});
    const shell::Json typed = shell::Json::array({address, shell::Json::parse(kTypedData)});
    eth::Eip1559Tx tx{421614, 7, 1000000, 2000000000, 21000, {}, 1000000000000000000ull, {}};
    (void)eth::from_hex_into(std::string_view(kTo).substr(2), tx.to);
    time_runs(runs, [&] {
      if (mode == "personal_sign") provider_ok(*st, "personal_sign", msg);
      else if (mode == "typed_data") provider_ok(*st, "eth_signTypedData_v4", typed);
      else if (!eth::sign_transaction(tx, st->unlocked->wallet.key)) std::abort();
    });
    return 0;
  }
  if (mode == "send" && argc >= 4) {
    auto st = unlocked_state();
    st->rpc_urls = {argv[3]};
    const shell::Json tx = {{"to", kTo}, {"value", "0x1"}};
    time_runs(runs, [&] { provider_ok(*st, "eth_sendTransaction", tx); });
    return 0;
  }
  fmt::print(stderr, "unknown mode\n");
  return 2;
}
