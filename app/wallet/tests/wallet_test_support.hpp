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
#include "testing/test_support.hpp"

namespace wallet_test {

namespace fs = std::filesystem;

using FolderHost = qm_test::PathsOnlyHost;

// A fresh XDG_DATA_HOME for each test; the application data folder is below it.
class TempData {
 public:
  TempData() {
    char tmpl[] = "/tmp/qm-wallet-XXXXXX";
    root_ = mkdtemp(tmpl);
    old_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME")) : std::nullopt;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~TempData() {
    if (old_)
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    std::error_code ec;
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
  if (::stat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

// Every file below dir with its content, to show that a failed command changed nothing.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[e.path().lexically_relative(dir).string()] = read_text(e.path());
    else
      out[e.path().lexically_relative(dir).string()] = "<dir>";
  }
  return out;
}

}  // namespace wallet_test
