#pragma once
// Small pieces of daemon supervision that the whole program leans on: the
// sidecar error, environment readers, the bootstrap-list rule, the log folder,
// the target triple and the process-wide HTTP client.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/http.hpp"
#include "shell/app.hpp"

namespace sidecar {

// Error of daemon supervision and of the IPFS node's commands. Its text is the
// message itself, or the text of the wrapped I/O or HTTP client error.
class SidecarError {
 public:
  struct Message { std::string text; };
  struct Io { std::error_code code; };
  struct Http { base::http::Error error; };

  SidecarError(Message m) : v_(std::move(m)) {}
  SidecarError(Io e) : v_(std::move(e)) {}
  SidecarError(Http e) : v_(std::move(e)) {}
  static SidecarError io(std::error_code ec) { return SidecarError(Io{ec}); }
  static SidecarError http(base::http::Error e) { return SidecarError(Http{std::move(e)}); }

  std::string text() const;
  bool is_message() const { return std::holds_alternative<Message>(v_); }

 private:
  std::variant<Message, Io, Http> v_;
};

SidecarError err(std::string_view text);
// The text a failed command sends to the page.
inline std::string error_text(const SidecarError& e) { return e.text(); }

template <class T>
using Result = std::expected<T, SidecarError>;

// The variable's value as set, unless it is unset, not UTF-8 or blank: then the default.
std::string env_or(const char* name, std::string_view fallback);
// Comma-separated list (items trimmed, empty ones dropped), or the default when
// the variable is unset, not UTF-8 or blank.
std::vector<std::string> env_csv_or(const char* name, const std::vector<std::string>& fallback);

// Which daemon a bootstrap list belongs to: fixes the variable and the built-in list.
enum class Daemon { Kubo, Ceramic };
const char* bootstrap_env_var(Daemon daemon);
const std::vector<std::string>& default_bootstrap_peers(Daemon daemon);

// The list a daemon starts with: requested, else remembered, else the defaults.
Result<std::vector<std::string>> peers_for_start(Daemon daemon,
                                                 const std::optional<std::vector<std::string>>& requested,
                                                 const std::vector<std::string>& remembered);

// The application log folder (not created here).
Result<std::filesystem::path> app_log_dir(const shell::AppHandle& app);

// Name of the shell's target-triple variable and its default.
inline constexpr const char* kTargetTripleVar = "QM_TARGET_TRIPLE";
std::string host_target_triple();

// The one process-wide HTTP client, built on first use.
const base::http::Client& http_client();

// One request, no body; true for an answer with status 200-299, false otherwise.
bool http_ok(std::string_view method, const std::string& url, std::chrono::milliseconds timeout);

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A child process spawned by the program: for a daemon, the wrapper shell,
// which leads a process group of its own (pgid == pid). The stream handles are
// the parent's ends of pipes to the child, when the spawn made any.
struct ChildProcess {
  pid_t pid = -1;
  pid_t pgid = -1;
  UniqueFd stdin_pipe, stdout_pipe, stderr_pipe;
};

// Whether the owned child still runs; an exited child is reaped and its slot
// emptied. The caller holds the state's inner lock.
bool child_running(std::optional<ChildProcess>& slot);
// Empties the slot and stops the child it held: SIGTERM to its group and to it,
// SIGKILL after the grace.
void take_and_stop(std::optional<ChildProcess>& slot, std::chrono::milliseconds grace = std::chrono::seconds(25));
// Closes the spare descriptor kept beside a daemon, then takes and stops its child.
void stop_owned(std::optional<int>& spare_fd, std::optional<ChildProcess>& slot);

}  // namespace sidecar

namespace kubo {
// The IPFS node's built-in bootstrap peers (one node, by address and by name).
const std::vector<std::string>& default_bootstrap_peers();
}  // namespace kubo

namespace ceramic {
// The Ceramic node's built-in bootstrap peers.
const std::vector<std::string>& default_bootstrap_peers();
}  // namespace ceramic
