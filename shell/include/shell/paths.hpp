#pragma once
// The path resolver: per-user folders of the application, after the XDG
// base-directory rules. The environment is read on every call (no caching), so
// tests and the harness can point HOME and the XDG variables at temporary folders.
#include <expected>
#include <filesystem>
#include <string>

namespace shell {

class PathResolver {
 public:
  PathResolver(std::string identifier, std::string package_name)
      : identifier_(std::move(identifier)), package_name_(std::move(package_name)) {}

  [[nodiscard]] const std::string& identifier() const { return identifier_; }

  // $HOME, else the password database's home of the user.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> home_dir() const;
  // $XDG_DATA_HOME (absolute), else ~/.local/share
  [[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir() const;
  // $XDG_CONFIG_HOME (absolute), else ~/.config
  [[nodiscard]] std::expected<std::filesystem::path, std::string> config_dir() const;
  // $XDG_CACHE_HOME (absolute), else ~/.cache
  [[nodiscard]] std::expected<std::filesystem::path, std::string> cache_dir() const;

  // data_dir()/identifier
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // same as app_data_dir() on Linux
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  // config_dir()/identifier
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const;
  // cache_dir()/identifier
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  // data_dir()/identifier/logs
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_log_dir() const;
  // folder of the running executable
  [[nodiscard]] std::expected<std::filesystem::path, std::string> executable_dir() const;
  // <executable_dir>/../lib/<package name>, where a package keeps its resources
  [[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir() const;

 private:
  std::string identifier_;
  std::string package_name_;
};

}  // namespace shell
