#pragma once
// Supervision record of the IPFS node.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nodes/sidecar.hpp"
#include "shell/runtime.hpp"

namespace kubo {

struct Inner {
  std::vector<std::string> bootstrap_peers;
  std::optional<std::filesystem::path> repo_dir;
  std::optional<sidecar::ChildProcess> child;
  std::optional<int> spare_fd;
};

struct KuboState {
  explicit KuboState(std::vector<std::string> bootstrap) { inner.bootstrap_peers = std::move(bootstrap); }
  std::mutex mutex;  // guards inner
  Inner inner;
  // One start of the node (or root change, or the self-update's stop) at a
  // time; a command waiting for it holds no thread.
  shell::AsyncLock start_lock;
  std::atomic<bool> shutting_down{false};
  // Raised when the program quits: a start under way stops at its next wait,
  // and stops a node it spawns itself rather than leave it behind.
  sidecar::Cancel quitting;
};

}  // namespace kubo
