#include "library/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/root_files.hpp"
#include "shell/log.hpp"

namespace library {

namespace {

// library.json is a few hundred bytes; anything far beyond is not ours.
constexpr std::size_t kRootFileCap = 64 * 1024;

// The trimmed libraryRoot of library.json; nothing when the file is absent,
// unreadable, not a JSON object of the right shape, or names no root. Anyone
// may have put something else there: a FIFO, device or folder is refused
// without waiting on it, never taken for a missing file and replaced.
Result<std::optional<std::string>> read_root_from_file(const fs::path& file) {
  auto text = base::file::read_all(file, kRootFileCap);
  if (!text) {
    // A socket does not even open; whatever stands there, it is no file of ours.
    struct stat st {};
    const auto& ec = text.error();
    if (ec == base::file::FileErrc::NotRegular || ec == std::errc::is_a_directory ||
        (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
      return std::unexpected(
          fmt::format("library config is not a regular file: {}", base::text::lossy_utf8(file.native())));
    return std::optional<std::string>();
  }
  return parse_root_file(*text);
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

namespace {

std::string path_text(const fs::path& p) { return base::text::lossy_utf8(p.native()); }

bool same_components(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

Result<void> create_config_dir(const fs::path& file) {
  if (!file.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("library config dir: " + os_error_text(ec));
  return {};
}

// Every write of library.json, by any instance, holds this lock: a root one
// instance recorded is never overwritten by another's stale read.
Result<base::file::Lock> lock_root_file(const fs::path& file) {
  if (auto d = create_config_dir(file); !d) return std::unexpected(d.error());
  auto lock = base::file::lock_shared_file(file);
  if (!lock) return std::unexpected("library config lock: " + os_error_text(lock.error()));
  return std::move(*lock);
}

// The write itself; the caller holds the file's lock.
Result<void> write_root_file_locked(const fs::path& file, const fs::path& root) {
  std::string text = "{\n  \"libraryRoot\": " + nlohmann::json(path_text(root)).dump() + "\n}";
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

}  // namespace

Result<void> write_library_root_file(const fs::path& file, const fs::path& root) {
  auto lock = lock_root_file(file);
  if (!lock) return std::unexpected(lock.error());
  return write_root_file_locked(file, root);
}

Result<fs::path> ensure_library_root(const shell::AppHandle& app, LibraryState* state) {
  if (state) {
    if (auto cached = cached_root(*state)) return *cached;
  }
  auto home = app.paths().home_dir();
  if (!home) return std::unexpected(fmt::format("home dir: {}", home.error()));
  auto cfg = app_config_dir(app);
  if (!cfg) return std::unexpected(cfg.error());
  const fs::path file = *cfg / kLibraryFile;

  auto use_named = [&](const std::string& named) -> Result<fs::path> {
    auto root = validate_library_root(fs::path(named));
    if (!root) return std::unexpected(root.error());
    if (state) cache_root(*state, *root);
    return *root;
  };
  auto named = read_root_from_file(file);
  if (!named) return std::unexpected(named.error());
  if (*named) return use_named(**named);

  // The default is written only while no other instance has recorded a root.
  auto lock = lock_root_file(file);
  if (!lock) return std::unexpected(lock.error());
  named = read_root_from_file(file);
  if (!named) return std::unexpected(named.error());
  if (*named) return use_named(**named);
  auto root = validate_library_root(*home / kDefaultRootName);
  if (!root) return std::unexpected(root.error());
  if (auto w = write_root_file_locked(file, *root); !w) return std::unexpected(w.error());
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

namespace {

std::atomic<MoveStepHook> g_move_step_hook{nullptr};

void step(std::string_view name) {
  if (auto hook = g_move_step_hook.load()) hook(name);
}

fs::path staging_of(const fs::path& to) { return fs::path(to.native() + std::string(kStagingSuffix)); }

std::unexpected<std::string> cannot_copy(const fs::path& p, std::string_view why) {
  return std::unexpected(fmt::format("copy across devices: cannot copy {}: {}", path_text(p), why));
}

// Removes a tree without following links, entry by entry.
std::expected<void, std::error_code> remove_tree(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::file::last_error());
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto r = remove_tree(it->path()); !r) return r;
    }
    if (ec) return std::unexpected(ec);
    if (::rmdir(p.c_str()) != 0) return std::unexpected(base::file::last_error());
  } else if (::unlink(p.c_str()) != 0) {
    return std::unexpected(base::file::last_error());
  }
  step("remove");
  return {};
}

// The original of a finished copy; what stays behind is only a warning, the
// copy being whole and in use.
void remove_original(const fs::path& from, std::string_view what) {
  if (auto r = remove_tree(from); !r)
    shell::log::warn(kLogTarget, "{}; left the original at {}: {}", what, path_text(from), os_error_text(r.error()));
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the check and the rename are not one step,
  // but only a mover holding the folder's name could slip in between.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Copies `from` to a staging sibling of `to`, puts the copy on disk, then
// renames it into place: `to` appears only whole, and a copy cut short (this
// one failing, or a process killed earlier) stays under the staging name,
// where the next copy or recovery removes it.
Result<void> copy_into_place(const fs::path& from, const fs::path& to) {
  const fs::path staging = staging_of(to);
  if (auto r = remove_tree(staging); !r)
    return std::unexpected(fmt::format("copy across devices: cannot remove the unfinished copy {}: {}",
                                       path_text(staging), os_error_text(r.error())));
  auto fail = [&](std::string text) {
    (void)remove_tree(staging);
    return std::unexpected(std::move(text));
  };
  if (auto c = copy_dir_all(from, staging); !c) return fail("copy across devices: " + os_error_text(c.error()));
  // On disk before the copy takes its name, so that after a power cut the
  // name always stands for a whole copy.
  base::file::Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::syncfs(dir.get()) != 0) return fail("copy across devices: " + os_error_text(base::file::last_error()));
  dir.reset();
  step("copied");
  if (rename_noreplace(staging, to) != 0) {
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY)
      return fail(fmt::format("destination already exists: {}", path_text(to)));
    return fail("move failed: " + os_error_text(std::error_code(err, std::system_category())));
  }
  base::file::sync_dir(to.parent_path());
  return {};
}

}  // namespace

void set_move_step_hook(MoveStepHook hook) { g_move_step_hook.store(hook); }

std::expected<void, std::error_code> copy_dir_all(const fs::path& from, const fs::path& to) {
  struct stat src {};
  if (::stat(from.c_str(), &src) != 0) return std::unexpected(base::file::last_error());
  std::error_code ec;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  // Private while it fills; its own mode once full (a read-only folder could
  // not take its entries first).
  if (::mkdir(to.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(to, ec)))
    return std::unexpected(base::file::last_error());
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path src_entry = it->path();
    const fs::path dst = to / src_entry.filename();
    auto type = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(type)) {
      if (auto r = copy_dir_all(src_entry, dst); !r) return r;
    } else {
      fs::copy_file(src_entry, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec);
      step("copy");
    }
  }
  if (ec) return std::unexpected(ec);
  if (::chmod(to.c_str(), src.st_mode & 07777) != 0) return std::unexpected(base::file::last_error());
  return {};
}

Result<void> check_copyable(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return cannot_copy(dir, os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return cannot_copy(p, os_error_text(base::file::last_error()));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = check_copyable(p); !r) return r;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Copied as the file it points to, so that file must be there.
      if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return cannot_copy(p, "a symbolic link to nothing");
        return cannot_copy(p, "a symbolic link that cannot be followed: " + os_error_text(base::file::last_error()));
      }
      if (S_ISDIR(st.st_mode)) return cannot_copy(p, "a symbolic link to a folder");
      if (!S_ISREG(st.st_mode)) return cannot_copy(p, "a symbolic link to something that is not a file");
    } else if (!S_ISREG(st.st_mode)) {
      return cannot_copy(p, "not a file or folder");
    }
    if (::access(p.c_str(), R_OK) != 0) return cannot_copy(p, os_error_text(base::file::last_error()));
  }
  if (ec) return cannot_copy(dir, os_error_text(ec));
  return {};
}

bool crosses_devices(const fs::path& from, const fs::path& to_parent) {
  struct stat a {}, b {};
  if (::stat(from.c_str(), &a) != 0 || ::stat(to_parent.c_str(), &b) != 0) return false;
  return a.st_dev != b.st_dev;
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
  if (err != EXDEV)
    return std::unexpected("move failed: " + os_error_text(std::error_code(err, std::system_category())));
  // What cannot be copied is said before anything is.
  if (auto c = check_copyable(from); !c) return c;
  if (auto c = copy_into_place(from, to); !c) return c;
  remove_original(from, "album is in the library");
  return {};
}

// --- changing the root with the repository ---

namespace {

constexpr std::size_t kMoveRecordCap = 64 * 1024;

fs::path record_file(const RootChangeLock& lock) { return lock.config_dir() / kMoveRecordFile; }

Result<void> write_move_record(const fs::path& file, const MoveRecord& r) {
  auto w = base::file::replace_unique(file, move_record_text(r));
  if (!w) return std::unexpected("library move record: " + os_error_text(w.error().code));
  return {};
}

void drop_move_record(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    shell::log::warn(kLogTarget, "cannot remove {}: {}", path_text(file), os_error_text(base::file::last_error()));
  base::file::sync_dir(file.parent_path());
}

// The record, nothing when there is none. We write it whole or not at all, so
// content we cannot use was put there by someone else: it is dropped.
Result<std::optional<MoveRecord>> read_move_record(const fs::path& file) {
  auto text = base::file::read_all(file, kMoveRecordCap);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::optional<MoveRecord>();
  std::optional<MoveRecord> record;
  if (text) record = parse_move_record(*text);
  if (record) {
    record->from_root = normalize_abs(record->from_root).native();
    record->to_root = normalize_abs(record->to_root).native();
    return record;
  }
  const std::string why = text ? std::string("not a record of ours") : os_error_text(text.error());
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("library move record: " + os_error_text(base::file::last_error()));
  shell::log::warn(kLogTarget, "dropped {}: {}", path_text(file), why);
  return std::optional<MoveRecord>();
}

// Puts the repository back where library.json still says it is. False when it
// could not: the record then stays, and the next start finishes the move.
bool undo_move(const fs::path& from_dir, const fs::path& to_dir, bool copy) {
  if (!copy) {
    if (::rename(to_dir.c_str(), from_dir.c_str()) != 0) {
      shell::log::warn(kLogTarget, "cannot move {} back: {}", path_text(to_dir),
                       os_error_text(base::file::last_error()));
      return false;
    }
    base::file::sync_dir(to_dir.parent_path());
    base::file::sync_dir(from_dir.parent_path());
    return true;
  }
  // The original is still whole. The copy first gives up the repository's
  // name, so that a kill while it is removed leaves no partial repository.
  const fs::path staging = staging_of(to_dir);
  if (::rename(to_dir.c_str(), staging.c_str()) != 0) {
    shell::log::warn(kLogTarget, "cannot remove the copy {}: {}", path_text(to_dir),
                     os_error_text(base::file::last_error()));
    return false;
  }
  base::file::sync_dir(to_dir.parent_path());
  if (auto r = remove_tree(staging); !r)
    shell::log::warn(kLogTarget, "cannot remove the copy {}: {}", path_text(staging), os_error_text(r.error()));
  return true;
}

}  // namespace

Result<RootChangeLock> lock_root_change(const shell::AppHandle& app) {
  auto cfg = app_config_dir(app);
  if (!cfg) return std::unexpected(cfg.error());
  std::error_code ec;
  fs::create_directories(*cfg, ec);
  if (ec) return std::unexpected("library config dir: " + os_error_text(ec));
  auto lock = base::file::lock_shared_file(*cfg / kMoveRecordFile);
  if (!lock) return std::unexpected("library move lock: " + os_error_text(lock.error()));
  return RootChangeLock(std::move(*lock), *cfg);
}

Result<void> recover_root_change(const RootChangeLock& lock) {
  const fs::path file = record_file(lock);
  auto record = read_move_record(file);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  const MoveRecord& r = **record;
  const fs::path from_root(r.from_root), to_root(r.to_root);
  const fs::path from_dir = from_root / kSidecarRepo, to_dir = to_root / kSidecarRepo;
  if (r.copy) {
    // A copy that never took the repository's name: the original is whole.
    const fs::path staging = staging_of(to_dir);
    if (auto gone = remove_tree(staging); !gone)
      return std::unexpected(fmt::format("library move: cannot remove the unfinished copy {}: {}", path_text(staging),
                                         os_error_text(gone.error())));
  }
  struct stat st {};
  if (::lstat(to_dir.c_str(), &st) == 0) {
    // The repository reached the new root whole (it appears there only by a
    // rename, and nothing stood there before): the move is finished.
    const fs::path root_file = lock.config_dir() / kLibraryFile;
    auto named = read_root_from_file(root_file);
    if (!named) return std::unexpected(named.error());
    if (!*named || !same_components(normalize_abs(fs::path(**named)), to_root)) {
      if (auto w = write_library_root_file(root_file, to_root); !w) return std::unexpected(w.error());
    }
    if (r.copy) remove_original(from_dir, "the repository is in the new library root");
    shell::log::info(kLogTarget, "finished an interrupted move of the library root to {}", r.to_root);
  } else {
    shell::log::info(kLogTarget, "undid an interrupted move of the library root to {}; it stays at {}", r.to_root,
                     r.from_root);
  }
  drop_move_record(file);
  return {};
}

Result<fs::path> reload_library_root(const shell::AppHandle& app, LibraryState& state, const RootChangeLock& lock) {
  auto named = read_root_from_file(lock.config_dir() / kLibraryFile);
  if (!named) return std::unexpected(named.error());
  auto cached = cached_root(state);
  if (*named && !(cached && same_components(normalize_abs(fs::path(**named)), *cached))) {
    auto root = validate_library_root(fs::path(**named));
    if (!root) return std::unexpected(root.error());
    cache_root(state, *root);
    return *root;
  }
  if (cached) return *cached;
  return ensure_library_root(app, &state);
}

Result<fs::path> change_root(const RootChangeLock& lock, LibraryState& state, const fs::path& from_root,
                             const fs::path& new_root, bool move) {
  auto root = validate_library_root(new_root);
  if (!root) return std::unexpected(root.error());
  const fs::path root_file = lock.config_dir() / kLibraryFile;
  if (!move) {
    if (auto w = write_library_root_file(root_file, *root); !w) return std::unexpected(w.error());
    cache_root(state, *root);
    return *root;
  }

  const fs::path from_dir = from_root / kSidecarRepo, to_dir = *root / kSidecarRepo;
  struct stat st {};
  if (::stat(from_dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("nothing to move: {}", path_text(from_dir)));
  if (::lstat(to_dir.c_str(), &st) == 0)
    return std::unexpected(fmt::format("destination already exists: {}", path_text(to_dir)));

  // Recorded before anything changes: from here on a killed process leaves
  // the record for the next start to finish or undo the move.
  const fs::path record = record_file(lock);
  MoveRecord intent{normalize_abs(from_root).native(), root->native(), false};
  if (auto w = write_move_record(record, intent); !w) return std::unexpected(w.error());
  step("intent");
  if (::rename(from_dir.c_str(), to_dir.c_str()) == 0) {
    base::file::sync_dir(from_dir.parent_path());
    base::file::sync_dir(to_dir.parent_path());
  } else {
    const int err = errno;
    auto fail = [&](std::string text) {
      drop_move_record(record);
      return std::unexpected(std::move(text));
    };
    if (err != EXDEV) return fail("move failed: " + os_error_text(std::error_code(err, std::system_category())));
    if (auto c = check_copyable(from_dir); !c) return fail(c.error());
    intent.copy = true;
    if (auto w = write_move_record(record, intent); !w) return fail(w.error());
    if (auto c = copy_into_place(from_dir, to_dir); !c) return fail(c.error());
  }
  step("placed");

  // Recorded before the original is touched: from now on library.json names a
  // whole repository whatever happens to the old tree.
  if (auto w = write_library_root_file(root_file, *root); !w) {
    if (undo_move(from_dir, to_dir, intent.copy)) drop_move_record(record);
    return std::unexpected(w.error());
  }
  cache_root(state, *root);
  step("recorded");
  if (intent.copy) remove_original(from_dir, "the repository is in the new library root");
  drop_move_record(record);
  return *root;
}

}  // namespace library
