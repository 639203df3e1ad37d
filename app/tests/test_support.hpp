#pragma once
// Pieces many application tests share: a scoped environment variable and a
// windowless host that offers only the program's path resolver.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace qm_test {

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

// A whole file as bytes in a string ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

}  // namespace qm_test
