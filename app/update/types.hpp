#pragma once
#include <atomic>

namespace desktop_update {

// The self-update's job flags.
struct AppImageReplaceJob {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> replacing{false};
};

}  // namespace desktop_update
