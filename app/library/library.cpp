#include "library/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/log.hpp"

namespace library {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Writes all of `data`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Best effort: makes a rename inside `dir` durable.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<std::string> read_utf8_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!is_utf8(s)) return std::nullopt;
  return s;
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
  std::string trimmed(trim_ws(it->get_ref<const std::string&>()));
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
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left by an interrupted run (or planted); unlink removes a link, not its target.
    ::unlink(probe.c_str());
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) return std::unexpected("library folder is not writable: " + os_error_text(last_error()));
  bool ok = write_all(fd, "ok");
  ::close(fd);
  ::unlink(probe.c_str());
  if (!ok) return std::unexpected(std::string("library folder is not writable"));
  return {};
}

}  // namespace

// --- text helpers ---

namespace {
// Length of the valid UTF-8 sequence at s[i], or the length of the maximal
// invalid subpart to replace (negated).
int utf8_step(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}
}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_step(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

namespace {
bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Decodes the code point at s[i] (valid UTF-8 assumed; a bad byte counts as one non-space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  int n = utf8_step(s, i);
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<std::size_t>(n);
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}
}  // namespace

std::string_view trim_ws(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    if (!is_space_cp(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_space_cp(c)) end = i;
  }
  return s.substr(start, end - start);
}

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
  std::string s = lossy_utf8(path.native());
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
  std::string text = "{\n  \"libraryRoot\": " + nlohmann::json(path_text(root)).dump() + "\n}";
  fs::path tmp = file;
  tmp.replace_extension("json.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("library config write: " + os_error_text(last_error()));
  // Flushed before the rename: after a power loss the file is either the old
  // root or the new one, never an empty file that silently resets the root.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  auto write_ec = last_error();
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_ec = last_error();
  }
  if (!ok) return std::unexpected("library config write: " + os_error_text(write_ec));
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    return std::unexpected("library config persist: " + os_error_text(last_error()));
  sync_dir(file.has_parent_path() ? file.parent_path() : fs::path("."));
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
  return path_text(*root);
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
  if (::stat(from.c_str(), &st) != 0) return std::unexpected(fmt::format("nothing to move: {}", path_text(from)));
  if (::stat(to.c_str(), &st) == 0)
    return std::unexpected(fmt::format("destination already exists: {}", path_text(to)));
  std::error_code ec;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected("create parent: " + os_error_text(ec));
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err != EXDEV) return std::unexpected("move failed: " + os_error_text(std::error_code(err, std::system_category())));

  if (auto c = copy_dir_all(from, to); !c) {
    // The target did not exist before; a partial copy would only make the next
    // try fail with "destination already exists".
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return std::unexpected("copy across devices: " + os_error_text(c.error()));
  }
  fs::remove_all(from, ec);
  if (ec)
    shell::log::warn(kLogTarget, "album is in the library; left the original at {}: {}", path_text(from),
                     os_error_text(ec));
  return {};
}

}  // namespace library
