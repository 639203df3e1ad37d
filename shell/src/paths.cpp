/*
 * Works out the per-user and install folders as paths, or an error text when the base can't be
 * found. The user folders start from an XDG variable or the home folder, and the app folders
 * append the identifier to those. Resources are located relative to the running executable.
 * Nothing here creates a folder or checks that it exists.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace shell {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so callers move on to their fallback.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An XDG variable counts only when it holds an absolute path.
std::expected<fs::path, std::string> xdg(const PathResolver& r, const char* var, const char* fallback) {
  // With XDG_DATA_HOME=data, a relative path, the result is .local/share under the home folder.
  if (auto v = env(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = r.home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

// g++ 12's std::expected has no transform().
std::expected<fs::path, std::string> join(std::expected<fs::path, std::string> base, const fs::path& tail) {
  if (!base) return base;
  return *base / tail;
}

}  // namespace

std::expected<fs::path, std::string> PathResolver::home_dir() const {
  if (auto h = env("HOME")) return fs::path(*h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // A user without an entry gives return value 0 but a null out, hence both checks. pw_dir points
  // into buf, so the path must copy it before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return fs::path(out->pw_dir);
  return std::unexpected(std::string("unknown path: the home folder could not be found"));
}

std::expected<fs::path, std::string> PathResolver::data_dir() const {
  return xdg(*this, "XDG_DATA_HOME", ".local/share");
}
std::expected<fs::path, std::string> PathResolver::config_dir() const {
  return xdg(*this, "XDG_CONFIG_HOME", ".config");
}
std::expected<fs::path, std::string> PathResolver::cache_dir() const { return xdg(*this, "XDG_CACHE_HOME", ".cache"); }

std::expected<fs::path, std::string> PathResolver::app_data_dir() const { return join(data_dir(), identifier_); }
std::expected<fs::path, std::string> PathResolver::app_local_data_dir() const { return app_data_dir(); }
std::expected<fs::path, std::string> PathResolver::app_config_dir() const { return join(config_dir(), identifier_); }
std::expected<fs::path, std::string> PathResolver::app_cache_dir() const { return join(cache_dir(), identifier_); }
std::expected<fs::path, std::string> PathResolver::app_log_dir() const { return join(app_data_dir(), "logs"); }

std::expected<fs::path, std::string> PathResolver::executable_dir() const {
  std::error_code ec;
  // The link names the binary itself, however it was started; parent_path() then leaves its
  // folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot resolve the running executable: " + ec.message());
  return exe.parent_path();
}

std::expected<fs::path, std::string> PathResolver::resource_dir() const {
  auto exe = executable_dir();
  if (!exe) return exe;
  // An executable in /usr/bin with package name demo gives /usr/bin/../lib/demo, normalised to
  // /usr/lib/demo. This is done on the text alone, without following links.
  return (*exe / ".." / "lib" / package_name_).lexically_normal();
}

}  // namespace shell
