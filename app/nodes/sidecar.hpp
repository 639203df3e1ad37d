#pragma once
// Small pieces of daemon supervision that the whole program leans on: the
// sidecar error, environment readers, the bootstrap-list rule, the log folder,
// the target triple and the process-wide HTTP client.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "base/http.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace sidecar {

// Error of daemon supervision and of the IPFS node's commands. Its text is the
// message itself, or the text of the wrapped I/O or HTTP client error.
class SidecarError {
 public:
  struct Message {
    std::string text;
  };
  struct Io {
    std::error_code code;
  };
  struct Http {
    base::http::Error error;
  };

  SidecarError(Message m) : v_(std::move(m)) {}
  SidecarError(Io e) : v_(std::move(e)) {}
  SidecarError(Http e) : v_(std::move(e)) {}
  static SidecarError io(std::error_code ec) { return SidecarError(Io{ec}); }
  static SidecarError http(base::http::Error e) { return SidecarError(Http{std::move(e)}); }

  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool is_message() const { return std::holds_alternative<Message>(v_); }

 private:
  std::variant<Message, Io, Http> v_;
};

[[nodiscard]] SidecarError err(std::string_view text);
// The text a failed command sends to the page.
[[nodiscard]] inline std::string error_text(const SidecarError& e) { return e.text(); }

template <class T>
using Result = std::expected<T, SidecarError>;

// The variable's value as set, unless it is unset, not UTF-8 or blank: then the default.
[[nodiscard]] std::string env_or(const char* name, std::string_view fallback);
// Comma-separated list (items trimmed, empty ones dropped), or the default when
// the variable is unset, not UTF-8 or blank.
[[nodiscard]] std::vector<std::string> env_csv_or(const char* name, const std::vector<std::string>& fallback);

// The list a daemon starts with: requested, else remembered, else the list in
// the daemon's variable `env_var`, else its built-in list. Each daemon passes
// its own variable and list, so this rule knows none of them.
[[nodiscard]] Result<std::vector<std::string>> peers_for_start(const char* env_var,
                                                               const std::vector<std::string>& builtin,
                                                               const std::optional<std::vector<std::string>>& requested,
                                                               const std::vector<std::string>& remembered);

// Runs `body` under a node's start lock on the app's pool and hands its result
// to `done`, there too. A caller that waits for a start under way (which can
// take a minute) holds no thread meanwhile; the answer goes out before the
// lock does, so the next caller never answers first.
template <class T>
void under_start_lock(const shell::AppHandle& app, shell::AsyncLock& lock, std::function<Result<T>()> body,
                      std::function<void(Result<T>)> done) {
  lock.lock(app.runtime(), [body = std::move(body), done = std::move(done)](shell::AsyncLock::Guard guard) {
    Result<T> result = std::unexpected(err("node start failed"));
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::unexpected(err(e.what()));
    }
    done(std::move(result));
    guard.unlock();
  });
}

// Raised once, when the program quits: a daemon start under way stops at its
// next wait instead of sitting out its deadlines. Never lowered.
class Cancel {
 public:
  void raise();
  [[nodiscard]] bool raised() const { return raised_.load(); }
  // Sleeps for `d`, or less when raised meanwhile; true when raised.
  bool sleep_for(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::atomic<bool> raised_{false};
};

// Polls `probe` every `interval` until it gives `wanted` (true) or `deadline`
// has passed; at the deadline one last probe decides. Always probes at least
// once. A raised `cancel` ends the wait at once with false.
[[nodiscard]] bool wait_until(std::chrono::milliseconds deadline, std::chrono::milliseconds interval, bool wanted,
                              const std::function<bool()>& probe, const Cancel* cancel = nullptr);

// The application log folder (not created here).
[[nodiscard]] Result<std::filesystem::path> app_log_dir(const shell::AppHandle& app);

// Name of the shell's target-triple variable and its default.
inline constexpr const char* kTargetTripleVar = "QM_TARGET_TRIPLE";
[[nodiscard]] std::string host_target_triple();

// The one process-wide HTTP client, built on first use.
[[nodiscard]] const base::http::Client& http_client();

// One request, no body; true for an answer with status 200-299, false otherwise.
[[nodiscard]] bool http_ok(std::string_view method, const std::string& url, std::chrono::milliseconds timeout);

// A child process spawned by the program: for a daemon, the wrapper shell,
// which leads a process group of its own (pgid == pid). The stream handles are
// the parent's ends of pipes to the child, when the spawn made any.
struct ChildProcess {
  pid_t pid = -1;
  pid_t pgid = -1;
  base::file::Fd stdin_pipe, stdout_pipe, stderr_pipe;
};

// Whether the owned child still runs; an exited child is reaped and its slot
// emptied. The caller holds the state's inner lock.
[[nodiscard]] bool child_running(std::optional<ChildProcess>& slot);
// Empties the slot and stops the child it held: SIGTERM to its group and to it,
// SIGKILL after the grace.
void take_and_stop(std::optional<ChildProcess>& slot, std::chrono::milliseconds grace = std::chrono::seconds(25));
// Closes the spare descriptor kept beside a daemon, then takes and stops its child.
void stop_owned(std::optional<int>& spare_fd, std::optional<ChildProcess>& slot);

}  // namespace sidecar
