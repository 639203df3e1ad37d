#pragma once
// The wallet's in-memory state: endpoints, chain, key-store location, the
// unlocked account and the two preferences, all under one mutex.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

// The account while the wallet is unlocked; defined with the signing layer.
struct Unlocked;

// Public JSON-RPC endpoint of the Arbitrum Sepolia test network, the wallet's
// built-in default until the page configures its own list.
inline constexpr const char* kDefaultRpcUrl = "https://sepolia-rollup.arbitrum.io/rpc";
inline constexpr std::uint64_t kDefaultChainId = 421614;

struct WalletState {
  static std::shared_ptr<WalletState> create();

  std::mutex mutex;  // guards every field below
  std::vector<std::string> rpc_urls{kDefaultRpcUrl};
  std::optional<std::pair<std::size_t, std::chrono::steady_clock::time_point>> remembered_rpc;
  std::uint64_t chain_id = kDefaultChainId;
  std::optional<std::filesystem::path> store_path;
  std::shared_ptr<Unlocked> unlocked;  // empty while locked
  bool confirm_signatures = false;
  bool auto_send_rewards = true;
};

}  // namespace wallet
