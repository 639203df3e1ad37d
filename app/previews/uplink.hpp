#pragma once
// The uplink test: how many kbit/s this machine can send, measured by posting
// zero bytes to the network's discard endpoint when due and only while idle;
// the result caps the preview host's streams.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace preview_uplink {

// True while a test measures.
extern std::atomic<bool> TESTING;

struct PreviewUplinkStatus {
  std::optional<std::uint64_t> measured_kbits;  // "measuredKbits"
  std::optional<std::uint64_t> measured_at;     // "measuredAt"
  std::optional<std::uint64_t> override_kbits;  // "overrideKbits"
  std::optional<std::uint64_t> cap;             // "cap": the running host's cap
  bool testing = false;                         // "testing"
};

// Runs one test when it is due (blocking: the caller runs it as a task of its
// own). Errors are logged, never returned.
void test_if_due(const std::filesystem::path& state_path);

// When the host runs: its cap again from the state file's rate and the
// measured encoding cost (1 core and cost 0 before that is known).
void recap(const std::filesystem::path& state_path);

[[nodiscard]] std::expected<PreviewUplinkStatus, std::string> preview_uplink_status(const shell::AppHandle& app);
[[nodiscard]] std::expected<PreviewUplinkStatus, std::string> preview_uplink_override(
    const shell::AppHandle& app, std::optional<std::uint64_t> kbits);

}  // namespace preview_uplink
