/*
 * Gives wallet tests a throwaway data folder and a host that answers path questions without a
 * window or a runtime. TempData points XDG_DATA_HOME at a new directory under /tmp, and the file
 * helpers then write, read, list and inspect what a test leaves there. The variable belongs to the
 * whole process, so create a TempData before anything that resolves the data folder, and end
 * nested ones in reverse order.
 */
#pragma once
// Shared pieces of the wallet tests: a temporary data folder behind a minimal
// application handle (the wallet only asks it for folders).
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "shell/app.hpp"

namespace wallet_test {

namespace fs = std::filesystem;

class FolderHost : public shell::AppHost {
 public:
  FolderHost() : paths_("org.quillmarsh.desktop", "quillmarsh") {}
  const shell::PathResolver& paths() const override { return paths_; }
  shell::Runtime& runtime() override { throw std::logic_error("no runtime in wallet tests"); }
  const shell::StateRegistry& states() const override { return states_; }
  void emit(std::string_view, const shell::Json&) override {}
  std::optional<fs::path> pick_folder(const std::string&, const std::optional<fs::path>&) override { return {}; }
  std::optional<fs::path> save_file(const std::string&, const std::string&) override { return {}; }
  void show_message(shell::MessageDialogSpec, std::function<void(bool)>) override {}
  bool window_request(std::string_view, shell::WindowRequest) override { return false; }
  bool has_window(std::string_view) const override { return false; }
  void request_exit(int) override {}
  // Runs the callback before returning, which agrees with on_loop_thread() answering true: its
  // effects are visible on the next line of the test.
  void run_on_loop(std::function<void()> fn) override { fn(); }
  bool on_loop_thread() const override { return true; }

 private:
  shell::PathResolver paths_;
  shell::StateRegistry states_;
};

// A fresh XDG_DATA_HOME for each test; the application data folder is below it.
class TempData {
 public:
  TempData() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-wallet-XXXXXX";
    root_ = mkdtemp(tmpl);
    old_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME")) : std::nullopt;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~TempData() {
    if (old_) setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    // A test may have taken permissions away from the root; without this the removal could not
    // list it. The error code overloads keep the destructor from throwing.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path app_dir() const { return root_ / "org.quillmarsh.desktop"; }
  fs::path store() const { return app_dir() / "wallet.enc.json"; }

 private:
  fs::path root_;
  std::optional<std::string> old_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat sb {};
  // A missing file gives 0, the same answer as a file with no permission bits.
  if (::stat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

// Every file below dir with its content, to show that a failed command changed nothing.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder and an empty one both give an empty map.
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read_text(e.path());
    else out[e.path().lexically_relative(dir).string()] = "<dir>";
  }
  return out;
}

}  // namespace wallet_test
