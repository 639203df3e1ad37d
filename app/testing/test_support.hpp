#pragma once
// Pieces many application tests share: a temporary folder, whole-file reads
// and writes, a bounded wait, a scoped environment variable, a windowless host
// that offers only the program's path resolver, and running programs (the
// harness among them) with an argument vector, never a shell line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
};

// Runs `argv` (argv[0] a path or a name found on PATH) with `input` on its
// standard input and `env` set or, for an empty value, unset in the child only;
// collects both output streams through files, so neither can fill a pipe.
inline ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
  char dir_template[] = "/tmp/qm-run-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  const auto in = dir / "in", out = dir / "out", err = dir / "err";
  std::ofstream(in, std::ios::binary) << input;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fds[3] = {::open(in.c_str(), O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(126);
    }
    for (const auto& [name, value] : env) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ProgramResult r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = slurp(out);
  r.err = slurp(err);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

#ifdef QM_BIN_DIR
// The harness `qm-invoke` with these arguments: `{"COMMAND", "JSON"}`, or
// `{"--script"}` with the script lines as `input`.
inline ProgramResult run_harness(const std::vector<std::string>& args, const std::string& input = {},
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
  std::vector<std::string> argv{std::string(QM_BIN_DIR) + "/qm-invoke"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input, env);
}
#endif

}  // namespace qm_test
