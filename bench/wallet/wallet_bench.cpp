// Times the wallet's unlock path (Argon2id + AES-256-GCM + key check) and its
// create path (phrase + derivation + encryption + store write with fsync).
// usage: wallet_bench unlock|create RUNS [FOLDER]
// Prints "best_ms median_ms" for one operation.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wallet/eth/bip32.hpp"
#include "wallet/eth/bip39.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/random.hpp"
#include "wallet/eth/wallet.hpp"
#include "wallet/keystore.hpp"

namespace ks = wallet::keystore;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-password-1";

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
    fmt::print(stderr, "usage: wallet_bench unlock|create RUNS [FOLDER]\n");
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
  fmt::print(stderr, "unknown mode\n");
  return 2;
}
