#pragma once
// The wallet's in-memory state: endpoints, chain, key-store location, the
// unlocked account and the two preferences, all under one mutex.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wallet/eth/wallet.hpp"

namespace wallet {

// The account while the wallet is unlocked. Its key wipes itself when the
// account is dropped (lock, remove, or replacement by a new one).
struct Unlocked {
  std::string address;  // EIP-55 form
  // Its chain id is the one current when the account was made; signing takes
  // WalletState::chain_id instead.
  eth::LocalWallet wallet;
};

// Public JSON-RPC endpoint of the Arbitrum Sepolia test network, the wallet's
// built-in default until the page configures its own list.
inline constexpr const char* kDefaultRpcUrl = "https://sepolia-rollup.arbitrum.io/rpc";
inline constexpr std::uint64_t kDefaultChainId = 421614;

// Time-outs of one JSON-RPC request: 24 s for eth_getLogs, 8 s for the rest.
struct RpcTimeouts {
  std::chrono::milliseconds normal{8000};
  std::chrono::milliseconds get_logs{24000};
};

struct WalletState {
  [[nodiscard]] static std::shared_ptr<WalletState> create();

  std::mutex mutex;  // guards every field below
  std::vector<std::string> rpc_urls{kDefaultRpcUrl};
  std::optional<std::pair<std::size_t, std::chrono::steady_clock::time_point>> remembered_rpc;
  std::uint64_t chain_id = kDefaultChainId;
  std::optional<std::filesystem::path> store_path;
  std::optional<Unlocked> unlocked;  // empty while locked
  bool confirm_signatures = false;
  bool auto_send_rewards = true;

  // Fixed at creation; tests replace them to shorten the endpoint memory's
  // 60 s window and the request time-outs without waiting on real time.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  RpcTimeouts rpc_timeouts;
};

}  // namespace wallet
