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
//   wallet_bench personal_sign|typed_data|tx_sign N
//                                 after one untimed call, N signatures of the
//                                 inputs tools/node-tests/wallet-bench.mjs
//                                 signs with ethers: through the provider
//                                 (personal_sign, eth_signTypedData_v4) or the
//                                 signing layer (a type-2 transaction); one
//                                 call's time (ns) a line
//   wallet_bench send N URL       likewise N whole eth_sendTransaction calls
//                                 (nonce, estimate, fees, signature,
//                                 broadcast) to the chain at URL
#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/eth/bip32.hpp"
#include "wallet/eth/bip39.hpp"
#include "wallet/eth/hex.hpp"
#include "wallet/eth/random.hpp"
#include "wallet/eth/tx1559.hpp"
#include "wallet/eth/wallet.hpp"
#include "wallet/keystore.hpp"
#include "wallet/provider.hpp"
#include "wallet/state.hpp"

namespace ks = wallet::keystore;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-password-1";
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
// The document the Node side signs too (tools/node-tests/wallet-bench.mjs).
constexpr const char* kTypedData =
    R"({"types":{"EIP712Domain":[{"name":"name","type":"string"},{"name":"version","type":"string"},{"name":"chainId","type":"uint256"},{"name":"verifyingContract","type":"address"}],"Person":[{"name":"name","type":"string"},{"name":"wallet","type":"address"}],"Mail":[{"name":"from","type":"Person"},{"name":"to","type":"Person"},{"name":"contents","type":"string"}]},"primaryType":"Mail","domain":{"name":"Ether Mail","version":"1","chainId":421614,"verifyingContract":"0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"},"message":{"from":{"name":"Cow","wallet":"0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},"to":{"name":"Bob","wallet":"0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},"contents":"Hello, Bob!"}})";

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

std::shared_ptr<wallet::WalletState> unlocked_state() {
  auto st = wallet::WalletState::create();
  auto w = eth::LocalWallet::from_mnemonic(kPhrase, "", eth::bip32::kEthereumPath).value();
  std::string address = w.checksum_address();
  st->unlocked = wallet::Unlocked{std::move(address), std::move(w)};
  return st;
}

// One untimed call (first-use costs, as the Node side's warm-up call), then
// `runs` timed ones; the times are printed after the last so that writing
// them never falls inside a timed call.
template <class F>
int time_calls(int runs, F&& call) {
  if (!call()) return 1;
  std::vector<long long> ns;
  ns.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const bool ok = call();
    ns.push_back(ns_since(t0));
    if (!ok) return 1;
  }
  for (long long t : ns) fmt::print("{}\n", t);
  return 0;
}

bool provider_ok(wallet::WalletState& st, const char* method, const shell::Json& params) {
  auto r = wallet::provider::wallet_provider_request(st, method, params);
  if (!r) fmt::print(stderr, "{}: {}\n", method, r.error().string_form());
  return r.has_value();
}

int sign(const std::string& mode, int runs) {
  auto st = unlocked_state();
  const std::string address = st->unlocked->address;
  const shell::Json msg = shell::Json::array({"Hello from Quillmarsh", address});
  const shell::Json typed = shell::Json::array({address, shell::Json::parse(kTypedData)});
  eth::Eip1559Tx tx{421614, 7, 1000000, 2000000000, 21000, {}, 1000000000000000000ull, {}};
  (void)eth::from_hex_into(std::string_view(kTo).substr(2), tx.to);
  if (mode == "personal_sign") return time_calls(runs, [&] { return provider_ok(*st, "personal_sign", msg); });
  if (mode == "typed_data") return time_calls(runs, [&] { return provider_ok(*st, "eth_signTypedData_v4", typed); });
  return time_calls(runs, [&] {
    auto signed_tx = eth::sign_transaction(tx, st->unlocked->wallet.key);
    if (!signed_tx) fmt::print(stderr, "tx_sign: {}\n", signed_tx.error());
    return signed_tx.has_value();
  });
}

int send_calls(int runs, const std::string& url) {
  auto st = unlocked_state();
  st->rpc_urls = {url};
  const shell::Json tx = {{"to", kTo}, {"value", "0x1"}};
  return time_calls(runs, [&] { return provider_ok(*st, "eth_sendTransaction", tx); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "store" && argc == 3) return store(argv[2]);
  if (mode == "unlock" && argc == 4) return unlock(argv[2], std::max(1, std::atoi(argv[3])));
  if (mode == "create" && argc == 4) return create(std::max(1, std::atoi(argv[2])), argv[3]);
  if ((mode == "personal_sign" || mode == "typed_data" || mode == "tx_sign") && argc == 3)
    return sign(mode, std::max(1, std::atoi(argv[2])));
  if (mode == "send" && argc == 4) return send_calls(std::max(1, std::atoi(argv[2])), argv[3]);
  fmt::print(stderr,
             "usage: wallet_bench store FILE | unlock FILE RUNS | create RUNS DIR\n"
             "     | personal_sign|typed_data|tx_sign N | send N URL\n");
  return 2;
}
