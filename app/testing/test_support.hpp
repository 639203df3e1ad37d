#pragma once
// Pieces many application tests share: a temporary folder, whole-file reads
// and writes, a bounded wait, a scoped environment variable, a windowless host
// that offers only the program's path resolver, and running programs (the
// harness among them) with an argument vector, never a shell line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace qm_test {

// A fresh folder `base`/qm-TAG-XXXXXX, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / ("qm-" + std::string(tag) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp in " + base.string());
    path_ = tmpl;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders a test made read-only must open up again before removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// A whole file as bytes in a string ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file (and its missing folders) with these bytes.
inline void write_text(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Polls until the check holds or the deadline passes; the last check decides.
template <class F>
bool eventually(F check, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(25)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(interval);
  }
  return check();
}

// Sets (or unsets) a variable for one scope and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~EnvGuard() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The path resolver is all these tests ask of the host; nothing else runs.
class PathsOnlyHost : public shell::AppHost {
 public:
  const shell::PathResolver& paths() const override { return paths_; }
  shell::Runtime& runtime() override { throw std::logic_error("no runtime in this test"); }
  const shell::StateRegistry& states() const override { return states_; }
  void emit(std::string_view, const shell::Json&) override {}
  std::optional<std::filesystem::path> pick_folder(const std::string&,
                                                   const std::optional<std::filesystem::path>&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void show_message(shell::MessageDialogSpec, std::function<void(bool)>) override {}
  bool window_request(std::string_view, shell::WindowRequest) override { return false; }
  bool has_window(std::string_view) const override { return false; }
  void request_exit(int) override {}
  void run_on_loop(std::function<void()> fn) override { fn(); }
  bool on_loop_thread() const override { return true; }

 private:
  shell::PathResolver paths_{"org.quillmarsh.desktop", "quillmarsh"};
  shell::StateRegistry states_;
};

// Runs a program found on PATH with an argument vector; its standard output
// goes to `out`. Returns its exit status (-1 when it did not exit normally).
inline int run_to_file(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port that was free a moment ago (the kernel's pick for an ephemeral bind).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on 127.0.0.1 at a port the kernel picked, and that port;
// `receive_buffer` above 0 is set before the bind (the listener's accepted
// sockets inherit it). The caller owns the descriptor.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};
inline LoopbackListener listen_loopback(int backlog, int receive_buffer = 0) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    l.port = ntohs(a.sin_port);
    ::listen(l.fd, backlog);
  }
  return l;
}

// What a finished child process left.
struct ProgramResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
  bool timed_out = false;  // killed at the deadline
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child process started by start_program, its output streams going to
// files, so neither can fill a pipe.
class StartedProgram {
 public:
  StartedProgram(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}
  StartedProgram(StartedProgram&& o) noexcept : pid_(std::exchange(o.pid_, -1)), dir_(std::move(o.dir_)) {}
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (pid_ > 0) (void)wait(std::chrono::milliseconds(0));
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits for the end. With a deadline, a child still running then is killed
  // (SIGKILL): a program that would hang fails the test instead.
  ProgramResult wait(std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    ProgramResult r;
    int status = 0;
    pid_t done = -1;
    if (pid_ > 0 && deadline) {
      const auto end = std::chrono::steady_clock::now() + *deadline;
      while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
          r.timed_out = true;
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (pid_ > 0) {
      done = ::waitpid(pid_, &status, 0);
    }
    if (done == pid_ && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    pid_ = -1;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    return r;
  }

 private:
  pid_t pid_;
  std::filesystem::path dir_;
};

// Starts `argv` (argv[0] a path or a name found on PATH) with `input` on its
// standard input and `env` set or, for an empty value, unset in the child
// only. Everything is prepared before the fork: the child only redirects and
// execs, so tests may start several programs at once.
inline StartedProgram start_program(const std::vector<std::string>& argv, const std::string& input = {},
                                    const EnvChanges& env = {}) {
  char dir_template[] = "/tmp/qm-run-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  const auto in = dir / "in", out = dir / "out", err = dir / "err";
  std::ofstream(in, std::ios::binary) << input;
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool changed = false;
    for (const auto& change : env)
      changed = changed || (entry.starts_with(change.first) && entry.size() > change.first.size() &&
                            entry[change.first.size()] == '=');
    if (!changed) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_text.push_back(name + "=" + *value);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fds[3] = {::open(in.c_str(), O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(126);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return StartedProgram(pid, dir);
}

// start_program, then waits for the end (see StartedProgram::wait).
inline ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                                 const EnvChanges& env = {},
                                 std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  return start_program(argv, input, env).wait(deadline);
}

#ifdef QM_BIN_DIR
// The harness `qm-invoke` with these arguments: `{"COMMAND", "JSON"}`, or
// `{"--script"}` with the script lines as `input`.
inline std::vector<std::string> harness_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(QM_BIN_DIR) + "/qm-invoke"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
inline ProgramResult run_harness(const std::vector<std::string>& args, const std::string& input = {},
                                 const EnvChanges& env = {},
                                 std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  return run_program(harness_argv(args), input, env, deadline);
}
// The harness started, not waited for: several instances at once.
inline StartedProgram start_harness(const std::vector<std::string>& args, const std::string& input = {},
                                    const EnvChanges& env = {}) {
  return start_program(harness_argv(args), input, env);
}
#endif

}  // namespace qm_test
