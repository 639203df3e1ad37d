#pragma once
// qm-invoke --script as a live child: the test writes script lines when it
// chooses and reads answer lines as they come, so it can see which calls have
// answered while others are still under way, act between them (close a
// hanging endpoint, stop a node) and then let the harness finish. Events go
// to a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/json.hpp"

extern char** environ;

namespace qm_test {

class LiveScript {
 public:
  // `env` is added to this process's environment for the child.
  LiveScript(const std::filesystem::path& events, const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // A harness that died shows as a failed write, not as this process killed.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string exe = std::string(QM_BIN_DIR) + "/qm-invoke";
    std::vector<std::string> store;
    for (char** e = environ; *e; ++e) store.emplace_back(*e);
    for (const auto& [k, v] : env) store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : store) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--script"), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LiveScript() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    if (from_ >= 0) ::close(from_);
  }
  LiveScript(const LiveScript&) = delete;
  LiveScript& operator=(const LiveScript&) = delete;

  pid_t pid() const { return pid_; }

  // Writes lines as they are; a big batch may block until the harness reads.
  void send_all(const std::vector<shell::Json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(to_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("qm-invoke stopped reading");
      off += static_cast<std::size_t>(n);
    }
  }
  void send(const shell::Json& line) { send_all({line}); }

  // The next answer line, or nothing when none came within `wait` or the
  // harness closed its output.
  std::optional<shell::Json> next(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return shell::Json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) {
        ::close(from_);
        from_ = -1;
        continue;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One script call: `{"cmd", "args"}`, with `"id"` when given.
  static shell::Json call(const std::string& cmd, const shell::Json& args = shell::Json::object(),
                          const std::optional<std::string>& id = std::nullopt) {
    shell::Json line{{"cmd", cmd}, {"args", args}};
    if (id) line["id"] = *id;
    return line;
  }

  // Ends the script (the harness waits for calls still under way) and waits
  // for the child; its exit status, -1 when it did not exit normally.
  int finish() {
    if (to_ >= 0) {
      ::close(to_);
      to_ = -1;
    }
    if (pid_ <= 0) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  // Threads of the running harness, from /proc (0 once it is gone).
  int threads() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  int status_ = -1;
};

}  // namespace qm_test
