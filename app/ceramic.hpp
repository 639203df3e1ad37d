#pragma once
// Supervision record of the Ceramic node.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sidecar.hpp"

namespace ceramic {

struct Inner {
  std::vector<std::string> bootstrap_peers;
  std::optional<sidecar::ChildProcess> child;
  std::optional<std::filesystem::path> stdout_log, stderr_log;
  std::uint64_t stdout_log_size = 0, stderr_log_size = 0;
  std::optional<int> spare_fd;
};

struct CeramicState {
  // Bootstrap peers from CERAMIC_BOOTSTRAP_PEERS or the built-in list.
  static std::shared_ptr<CeramicState> create();

  std::mutex mutex;  // guards inner
  Inner inner;
  std::mutex start_lock;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> watch_started{false};
  std::atomic<std::uint32_t> delivery_restarts{0};
};

}  // namespace ceramic

namespace ceramic {
// Marks the state as shutting down and stops the owned ceramic-one child.
void shutdown_owned(CeramicState& state);
}  // namespace ceramic
