#pragma once
// Helpers for tests that run real child processes: free ports, /proc readers
// and a child that is killed when the test ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nodes/sidecar_process.hpp"
#include "shell/log.hpp"
#include "testing/test_support.hpp"

namespace qm_test {
namespace fs = std::filesystem;

inline void write_script(const fs::path& p, const std::string& body) {
  write_text(p, body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Field of /proc/PID/stat after the command name: 0 is the state, 2 the process
// group, 16 the niceness. Empty when the process is gone.
inline std::string stat_field(pid_t pid, int index) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 0; i <= index; ++i)
    if (!(rest >> field)) return {};
  return field;
}

// Gone, or a zombie waiting for a reaper that is not us.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  return stat_field(pid, 0) == "Z";
}

// Records of the process-wide log, for tests that check what was logged. Null
// when another logger was installed first in this process. The level counts
// only at the first call.
class CapturedLog : public shell::log::Logger {
 public:
  static CapturedLog* get(shell::log::Level level = shell::log::Level::Info) {
    static std::shared_ptr<CapturedLog> log = [level] {
      auto l = std::make_shared<CapturedLog>();
      if (!shell::log::install(l)) return std::shared_ptr<CapturedLog>();
      shell::log::set_max_level(level);
      return l;
    }();
    return log.get();
  }
  void write(const shell::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(shell::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A child process of the test, killed (with its group) and reaped at the end.
class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(sidecar::ChildProcess c) : child_(std::move(c)) {}
  // A moved-from optional stays engaged: take the child out explicitly.
  OwnedChild(OwnedChild&& o) noexcept : child_(std::exchange(o.child_, std::nullopt)) {}
  OwnedChild& operator=(OwnedChild&& o) noexcept {
    if (this != &o) {
      kill();
      child_ = std::exchange(o.child_, std::nullopt);
    }
    return *this;
  }
  ~OwnedChild() { kill(); }

  pid_t pid() const { return child_ ? child_->pid : -1; }
  std::optional<sidecar::ChildProcess>& slot() { return child_; }
  void kill() {
    if (!child_ || child_->pid <= 0) return;
    if (child_->pgid > 0) ::kill(-child_->pgid, SIGKILL);
    ::kill(child_->pid, SIGKILL);
    int status;
    ::waitpid(child_->pid, &status, 0);
    child_.reset();
  }
  // Exit status as waitpid gives it, once the child ended.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::optional<int> result;
    eventually(
        [&] {
          int status = 0;
          if (child_ && ::waitpid(child_->pid, &status, WNOHANG) == child_->pid) {
            result = status;
            child_.reset();
          }
          return result.has_value();
        },
        deadline);
    return result;
  }

 private:
  std::optional<sidecar::ChildProcess> child_;
};

// Starts a command directly (no wrapper), output to files in dir.
inline OwnedChild start_direct(const sidecar::Command& cmd, const fs::path& dir, const std::string& name) {
  auto logs = sidecar::open_sidecar_logs(dir, name);
  if (!logs) return {};
  auto child = sidecar::spawn_watched_unix(cmd, sidecar::StdioTarget::file(std::move(logs->stdout_file)),
                                           sidecar::StdioTarget::file(std::move(logs->stderr_file)), false);
  if (!child) return {};
  return OwnedChild(std::move(*child));
}

}  // namespace qm_test
