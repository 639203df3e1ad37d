#pragma once
// Shared pieces of the album library tests: the program's folders in a temporary
// home, a windowless application handle with the real state objects, running a
// piece of code as an unprivileged user (CI runs as root), and small file helpers.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/headless_host.hpp"
#include "desktop/lib.hpp"
#include "shell/app.hpp"
#include "testing/test_support.hpp"

namespace library_test {

namespace fs = std::filesystem;

inline constexpr uid_t kNobody = 65534;

// A fresh folder under `base` (default /tmp), removed with everything in it.
class TempDir : public qm_test::TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp") : qm_test::TempDir("lib", base) {}
};

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME inside a temporary folder, restored after.
class TempHome {
 public:
  TempHome() {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = getenv(v);
      saved_.push_back({v, old ? std::optional<std::string>(old) : std::nullopt});
    }
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  const fs::path& home() const { return dir_.path(); }
  fs::path config_file() const { return dir_ / "config/org.quillmarsh.desktop/library.json"; }
  fs::path default_root() const { return dir_ / "Quillmarsh"; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The windowless host with the program's real state objects.
struct App {
  std::ostringstream events;
  std::shared_ptr<lib::HeadlessHost> host;
  shell::AppHandle handle;
  lib::States states;
  App() : host(std::make_shared<lib::HeadlessHost>(events)), handle(host), states(lib::create_states()) {
    lib::register_states(host->registry(), states);
  }
};

// Runs fn in a forked child that dropped root for `uid`; returns what fn returned
// (or a note that the child died).
inline std::string run_as(uid_t uid, const std::function<std::string()>& fn) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "<pipe failed>";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string out;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
      out = "<setuid failed>";
    else
      out = fn();
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(pipefd[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "<child died>";
  return out;
}

inline std::string read_file(const fs::path& p) { return qm_test::slurp(p); }
inline void write_file(const fs::path& p, const std::string& s) { qm_test::write_text(p, s); }

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace library_test
