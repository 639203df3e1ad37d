// Wallet benchmark pieces; run.sh times them.
//   wallet_bench store FILE       writes a new wallet store (password below)
//   wallet_bench unlock FILE RUNS RUNS pairs, alternated: an unlock of that
//                                 store as the program does it (Argon2id +
//                                 AES-256-GCM, key check), then libargon2's
//                                 Argon2id alone with the same parameters, the
//                                 call the argon2 tool makes: "ours_ns ref_ns"
//                                 a line
//   wallet_bench create RUNS DIR  RUNS wallet creations (phrase, derivation,
//                                 encryption, store write with fsync): one
//                                 run's time (ns) a line
#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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

int store(const std::filesystem::path& file) {
  auto written = ks::write_store(file, ks::encrypt_payload(kPassword, new_payload()).value());
  if (!written) {
    fmt::print(stderr, "store: {}\n", written.error().text());
    return 1;
  }
  return 0;
}

long long ns_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

int unlock(const std::filesystem::path& file, int runs) {
  auto stored = ks::read_store(file);
  if (!stored || !*stored) {
    fmt::print(stderr, "no wallet store in {}\n", file.string());
    return 1;
  }
  const ks::StoreFile& store = **stored;
  const std::string_view password = kPassword;
  const std::string_view salt = "0123456789abcdef";  // 16 bytes, as the store's
  std::uint8_t hash[32];
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    bool unlocked = false;
    if (auto payload = ks::decrypt_payload(password, store)) {
      auto account = ks::wallet_from_private_key(payload->private_key.view());
      unlocked = account && account->address == store.address;
    }
    const long long ours = ns_since(t0);
    if (!unlocked) {
      fmt::print(stderr, "unlock failed\n");
      return 1;
    }
    t0 = Clock::now();
    const int rc = argon2id_hash_raw(ks::kArgonPasses, ks::kArgonMemoryKiB, ks::kArgonLanes, password.data(),
                                     password.size(), salt.data(), salt.size(), hash, sizeof hash);
    const long long ref = ns_since(t0);
    if (rc != ARGON2_OK) {
      fmt::print(stderr, "argon2: {}\n", argon2_error_message(rc));
      return 1;
    }
    fmt::print("{} {}\n", ours, ref);
  }
  return 0;
}

int create(int runs, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / ks::kStoreFile;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    std::filesystem::remove(file);
    auto made = ks::encrypt_payload(kPassword, new_payload()).value();
    if (!ks::write_store(file, made)) return 1;
    fmt::print("{}\n", std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "store" && argc == 3) return store(argv[2]);
  if (mode == "unlock" && argc == 4) return unlock(argv[2], std::max(1, std::atoi(argv[3])));
  if (mode == "create" && argc == 4) return create(std::max(1, std::atoi(argv[2])), argv[3]);
  fmt::print(stderr, "usage: wallet_bench store FILE | unlock FILE RUNS | create RUNS DIR\n");
  return 2;
}
