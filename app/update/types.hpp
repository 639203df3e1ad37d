#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace desktop_update {

// The self-update's job flags.
struct AppImageReplaceJob {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> replacing{false};
};

// Every failure of the self-update: one sentence the page shows as is.
struct UpdateError {
  std::string message;
};
[[nodiscard]] inline const std::string& error_text(const UpdateError& e) { return e.message; }

template <class T>
using Result = std::expected<T, UpdateError>;

[[nodiscard]] inline std::unexpected<UpdateError> fail(std::string message) {
  return std::unexpected(UpdateError{std::move(message)});
}

}  // namespace desktop_update
