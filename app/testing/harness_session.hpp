#pragma once
// Tests that talk to a running `qm-invoke --script` line by line (overlapping
// calls, answers that come while later lines are still being written), and an
// HTTP endpoint on 127.0.0.1 that takes connections and never answers.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_support.hpp"

namespace qm_test {

// One field of /proc/PID/status as a number ("Threads", "VmRSS" in kB); -1 when unreadable.
inline long proc_status_number(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    try {
      return std::stol(line.substr(field.size() + 1));
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

#ifdef QM_BIN_DIR
// `qm-invoke --script` with pipes on its standard input and output; standard
// error goes to a file. Killed at the end if it is still running.
class HarnessSession {
 public:
  explicit HarnessSession(const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {})
      : dir_("session") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string program = std::string(QM_BIN_DIR) + "/qm-invoke";
    const std::string err_path = (dir_ / "stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      for (const auto& [name, value] : env)
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
      ::execl(program.c_str(), program.c_str(), "--script", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~HarnessSession() {
    close_input();
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HarnessSession(const HarnessSession&) = delete;
  HarnessSession& operator=(const HarnessSession&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0 && to_child_ >= 0; }

  bool send(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(to_child_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line of standard output, or nullopt when none came within
  // `timeout` (or the output ended).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // Exit status once the process ended within `timeout`; -1 otherwise (or
  // when it did not exit normally).
  int wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  std::string err() const { return slurp(dir_ / "stderr"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int status_ = -1;
};
#endif

// Listens on 127.0.0.1, accepts every connection, reads what comes and never
// answers: an outside party that hangs. stop() closes every connection.
class SilentServer {
 public:
  SilentServer() {
    auto l = listen_loopback(1024);
    fd_ = l.fd;
    port_ = l.port;
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() { stop(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }
  // Connections open now (not closed by the other side).
  int open_now() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(conns_.size());
  }

  void stop() {
    if (!thread_.joinable()) return;
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    for (int c : conns_) ::close(c);
    conns_.clear();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (int c : conns_) fds.push_back({c, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          std::lock_guard lock(mutex_);
          conns_.push_back(c);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char sink[4096];
        if (::read(fds[i].fd, sink, sizeof sink) > 0) continue;
        // The other side gave up: forget the connection.
        std::lock_guard lock(mutex_);
        std::erase(conns_, fds[i].fd);
        ::close(fds[i].fd);
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace qm_test
