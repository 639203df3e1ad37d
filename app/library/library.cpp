#include "library/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/text.hpp"
#include "shell/log.hpp"

namespace library {

namespace {

std::optional<std::string> read_utf8_file(const fs::path& p) {
  auto text = base::file::read_all(p);
  if (!text || !base::text::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The trimmed libraryRoot of library.json; nothing when the file is absent,
// unreadable, not a JSON object of the right shape, or names no root.
std::optional<std::string> read_root_from_file(const fs::path& file) {
  auto text = read_utf8_file(file);
  if (!text) return std::nullopt;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("libraryRoot");
  if (it == j.end() || it->is_null() || !it->is_string()) return std::nullopt;
  std::string trimmed(base::text::trim(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Path components for comparisons: repeated separators and "." pieces drop out.
std::vector<std::string_view> components(const std::string& s) {
  std::vector<std::string_view> out;
  std::string_view v(s);
  if (!v.empty() && v.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view piece = v.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

// The probe proves the folder takes new files. It is created exclusively and
// never through a symbolic link, so a planted link cannot make us truncate or
// write some other file.
Result<void> write_probe(const fs::path& root) {
  fs::path probe = root / kWriteProbe;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  base::file::Fd fd(::open(probe.c_str(), kFlags, 0666));
  if (!fd && errno == EEXIST) {
    // Left by an interrupted run (or planted); unlink removes a link, not its target.
    ::unlink(probe.c_str());
    fd.reset(::open(probe.c_str(), kFlags, 0666));
  }
  if (!fd) return std::unexpected("library folder is not writable: " + os_error_text(base::file::last_error()));
  const bool ok = base::file::write_all(fd.get(), "ok").has_value();
  fd.reset();
  ::unlink(probe.c_str());
  if (!ok) return std::unexpected(std::string("library folder is not writable"));
  return {};
}

}  // namespace

// --- text helpers ---

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

bool has_component(const fs::path& path, std::string_view name) {
  std::string_view v(path.native());
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    if (v.substr(i, j - i) == name) return true;
    i = j + 1;
  }
  return false;
}

// --- state and folders ---

std::optional<fs::path> cached_root(LibraryState& state) {
  std::lock_guard lock(state.mutex);
  return state.root;
}

void cache_root(LibraryState& state, const fs::path& root) {
  std::lock_guard lock(state.mutex);
  state.root = root;
}

Result<fs::path> app_data_dir(const shell::AppHandle& app) {
  auto d = app.paths().app_data_dir();
  if (!d) return std::unexpected(fmt::format("app data dir: {}", d.error()));
  return *d;
}

Result<fs::path> app_config_dir(const shell::AppHandle& app) {
  auto d = app.paths().app_config_dir();
  if (!d) return std::unexpected(fmt::format("app config dir: {}", d.error()));
  return *d;
}

// --- paths ---

fs::path normalize_abs(const fs::path& path) {
  std::string s = base::text::lossy_utf8(path.native());
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  if (s.empty()) return path;
  return fs::path(s);
}

bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto pc = components(path.native());
  auto bc = components(base.native());
  if (bc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < bc.size(); ++i)
    if (bc[i] != pc[i]) return false;
  return true;
}

bool is_under_root(const fs::path& path, const fs::path& root) {
  fs::path p = normalize_abs(path);
  for (auto c : components(p.native()))
    if (c == "..") return false;
  return starts_with_components(p, normalize_abs(root));
}

// --- root ---

Result<fs::path> validate_library_root(const fs::path& candidate) {
  if (has_nul(candidate.native())) return std::unexpected(std::string(kNulInPath));
  if (!candidate.is_absolute()) return std::unexpected(std::string("library folder must be an absolute path"));
  fs::path root = normalize_abs(candidate);
  if (has_component(root, kSidecarRepo))
    return std::unexpected(std::string("library folder must not be inside the sidecar repo"));
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("library folder must be a directory"));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("cannot create library folder: " + os_error_text(ec));
  if (auto p = write_probe(root); !p) return std::unexpected(p.error());
  return root;
}

Result<void> write_library_root_file(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected("library config dir: " + os_error_text(ec));
  }
  std::string text = "{\n  \"libraryRoot\": " + nlohmann::json(base::text::lossy_utf8(root.native())).dump() + "\n}";
  fs::path tmp = file;
  tmp.replace_extension("json.tmp");
  // Flushed, renamed, folder synced: after a power loss the file is either the
  // old root or the new one, never an empty file that silently resets the root.
  // Not a secret, so the umask decides its mode as for any other file.
  auto written = base::file::replace(tmp, file, text, base::file::WriteMode{0666, false});
  if (!written) {
    const char* what = written.error().step == base::file::Step::Rename ? "persist" : "write";
    return std::unexpected(fmt::format("library config {}: {}", what, os_error_text(written.error().code)));
  }
  return {};
}

Result<fs::path> ensure_library_root(const shell::AppHandle& app, LibraryState* state) {
  if (state) {
    if (auto cached = cached_root(*state)) return *cached;
  }
  auto home = app.paths().home_dir();
  if (!home) return std::unexpected(fmt::format("home dir: {}", home.error()));
  auto cfg = app_config_dir(app);
  if (!cfg) return std::unexpected(cfg.error());
  fs::path file = *cfg / kLibraryFile;

  if (auto named = read_root_from_file(file)) {
    auto root = validate_library_root(fs::path(*named));
    if (!root) return std::unexpected(root.error());
    if (state) cache_root(*state, *root);
    return *root;
  }

  auto root = validate_library_root(*home / kDefaultRootName);
  if (!root) return std::unexpected(root.error());
  if (auto w = write_library_root_file(file, *root); !w) return std::unexpected(w.error());
  if (state) cache_root(*state, *root);
  return *root;
}

Result<fs::path> persist_library_root(const shell::AppHandle& app, LibraryState& state, const fs::path& candidate) {
  auto root = validate_library_root(candidate);
  if (!root) return std::unexpected(root.error());
  auto cfg = app_config_dir(app);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto w = write_library_root_file(*cfg / kLibraryFile, *root); !w) return std::unexpected(w.error());
  cache_root(state, *root);
  return *root;
}

Result<std::string> get_library_root(const shell::AppHandle& app, LibraryState& state) {
  auto root = ensure_library_root(app, &state);
  if (!root) return std::unexpected(root.error());
  return base::text::lossy_utf8(root->native());
}

// --- moving folders ---

std::expected<void, std::error_code> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    auto type = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(type)) {
      if (auto r = copy_dir_all(src, dst); !r) return r;
    } else {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec);
    }
  }
  if (ec) return std::unexpected(ec);
  return {};
}

Result<void> relocate_dir(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0)
    return std::unexpected(fmt::format("nothing to move: {}", base::text::lossy_utf8(from.native())));
  if (::stat(to.c_str(), &st) == 0)
    return std::unexpected(fmt::format("destination already exists: {}", base::text::lossy_utf8(to.native())));
  std::error_code ec;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected("create parent: " + os_error_text(ec));
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err != EXDEV)
    return std::unexpected("move failed: " + os_error_text(std::error_code(err, std::system_category())));

  if (auto c = copy_dir_all(from, to); !c) {
    // The target did not exist before; a partial copy would only make the next
    // try fail with "destination already exists".
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return std::unexpected("copy across devices: " + os_error_text(c.error()));
  }
  fs::remove_all(from, ec);
  if (ec)
    shell::log::warn(kLogTarget, "album is in the library; left the original at {}: {}",
                     base::text::lossy_utf8(from.native()), os_error_text(ec));
  return {};
}

}  // namespace library
