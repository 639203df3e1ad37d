#include "library/import_link.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "library/filename_repair.hpp"
#include "library/library.hpp"
#include "shell/log.hpp"

namespace library {

std::mutex LINK_LOCK;

namespace import_link {

namespace {

std::error_code errno_code(int err = errno) { return std::error_code(err, std::system_category()); }
std::string os_text(int err = errno) { return os_error_text(errno_code(err)); }

std::string cannot_read(const fs::path& p, const std::string& why) {
  return fmt::format("cannot read {}: {}", base::text::lossy_utf8(p.native()), why);
}

// Components as compared for equality: repeated separators and "." drop out.
std::vector<std::string> parts(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string piece = s.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    i = j + 1;
  }
  return out;
}

// The last plain component, as a path would name its folder; nothing for "/" or "..".
std::optional<std::string> last_name(const fs::path& p) {
  auto ps = parts(p);
  if (ps.empty() || ps.back() == "/" || ps.back() == "..") return std::nullopt;
  return ps.back();
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Publishes without ever replacing what appeared at the destination meanwhile
// (a plain rename would silently replace an empty folder).
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (exists_no_follow(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Result<void> require_regular_at(int dirfd, const char* name, std::string_view rel);
// After the links: each linked file of `entries` in the staged album is a
// regular file (and not, say, a link that took the source's place after the walk).
Result<void> check_linked(const fs::path& staged, const std::vector<ImportEntry>& entries);

// The folder of the last path asked for, kept open; a path whose folder cannot
// be opened is used whole.
class OpenDir {
 public:
  OpenDir() = default;
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir() { reset(); }

  std::pair<int, const char*> at(const std::string& s) {
    std::size_t slash = s.rfind('/');
    if (slash == std::string::npos || slash == 0) return {AT_FDCWD, s.c_str()};
    std::string_view parent(s.data(), slash);
    if (fd_ < 0 || parent != dir_) {
      reset();
      dir_.assign(parent);
      fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd_ < 0) return {AT_FDCWD, s.c_str()};
    return {fd_, s.c_str() + slash + 1};
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string dir_;
  int fd_ = -1;
};

std::string with_cleanup(const std::string& message, const fs::path& scratch) {
  auto removed = remove_scratch(scratch);
  if (removed) return message;
  return message + " " + removed.error();
}

}  // namespace

std::string rel_display(std::string_view rel) {
  std::string s = base::text::lossy_utf8(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string exists_message(const fs::path& dest) {
  return fmt::format("The library already has a folder named \u201c{}\u201d ({}). Choose that folder instead.",
                     base::text::lossy_utf8(last_name(dest).value_or("")), base::text::lossy_utf8(dest.native()));
}

std::string link_error(std::string_view rel, const std::error_code& ec, const fs::path& root) {
  bool os = ec.category() == std::system_category() || ec.category() == std::generic_category();
  int code = os ? ec.value() : 0;
  std::string why = os_error_text(ec);
  switch (code) {
    case EXDEV:
      return fmt::format(
          "The album must be on the same mounted filesystem as the library folder ({}). Choose an album on that "
          "filesystem, or move the library folder onto the album's filesystem with change next to the library path "
          "in the status bar. Changing the library folder breaks albums already pinned from the old one.",
          base::text::lossy_utf8(root.native()));
    case EPERM:
    case EACCES:
    case EOPNOTSUPP:
      return fmt::format(
          "Cannot link {} into the library: {}. The file may belong to another user or be immutable, or its "
          "filesystem cannot hard-link (FAT, exFAT, a ReFS volume without hard links, or an online-only cloud file).",
          rel_display(rel), why);
    case EMLINK:
      return fmt::format("Cannot link {} into the library: it already has the maximum number of hard links ({}).",
                         rel_display(rel), why);
    default: return fmt::format("Cannot link {} into the library: {}", rel_display(rel), why);
  }
}

bool has_audio_extension(std::string_view rel) {
  static constexpr std::array<std::string_view, 14> kAudio = {"wv",  "mp3", "wav", "aif", "ogg",  "m4a",  "aac",
                                                              "wma", "ape", "dsf", "dff", "flac", "aiff", "opus"};
  std::string_view name = rel.substr(rel.find_last_of('/') == std::string_view::npos ? 0 : rel.find_last_of('/') + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kAudio.begin(), kAudio.end(), ext) != kAudio.end();
}

Result<std::optional<fs::path>> placement(const fs::path& album_in, const fs::path& root_in) {
  if (has_nul(album_in.native()) || has_nul(root_in.native())) return std::unexpected(std::string(kNulInPath));
  if (!album_in.is_absolute()) return std::unexpected(std::string("album folder must be an absolute path"));
  fs::path album = normalize_abs(album_in);
  fs::path root = normalize_abs(root_in);
  if (parts(album) == parts(root))
    return std::unexpected(std::string("Choose an album folder, not the library folder itself."));
  if (has_component(album, kSidecarRepo))
    return std::unexpected(std::string("album folder must not include the sidecar repo"));
  for (const auto& part : parts(album)) {
    if (base::text::lossy_utf8(part).starts_with(kScratchPrefix))
      return std::unexpected(
          fmt::format("Folders named {}\u2026 are library scratch space. Choose the album folder.", kScratchPrefix));
  }
  if (is_under_root(root, album))
    return std::unexpected(
        fmt::format("The album folder contains the library folder ({}). Choose the album folder itself.",
                    base::text::lossy_utf8(root.native())));
  struct stat st {};
  if (::lstat(album.c_str(), &st) != 0) return std::unexpected(cannot_read(album, os_text()));
  if (S_ISDIR(st.st_mode)) {
    if (is_under_root(album, root)) return std::optional<fs::path>();
    auto name = last_name(album);
    if (!name) return std::unexpected(std::string("album folder has no name"));
    fs::path dest = root / *name;
    if (exists_no_follow(dest)) return std::unexpected(exists_message(dest));
    return std::optional<fs::path>(dest);
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(std::string("The album folder is a symlink or junction. Choose the folder it points to."));
  return std::unexpected(std::string("not a directory"));
}

namespace {

// The folders on the current walk path, by device and inode.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

Result<void> walk_below(const std::string& dir, const std::string& prefix, std::vector<ImportEntry>& out,
                        Ancestors& ancestors) {
  // Names and types are read relative to the open folder: no full path is
  // resolved again for every entry.
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected(cannot_read(dir, os_text()));
  // A folder met again below itself (a bind mount of an ancestor) would be
  // walked without end.
  struct stat self {};
  if (::fstat(::dirfd(handle.get()), &self) != 0) return std::unexpected(cannot_read(dir, os_text()));
  for (const auto& [dev, ino] : ancestors)
    if (dev == self.st_dev && ino == self.st_ino)
      return std::unexpected(fmt::format("The album contains a folder inside itself ({}).", rel_display(prefix)));
  ancestors.emplace_back(self.st_dev, self.st_ino);
  // Names with the type the folder gives for each: a folder needs no stat of
  // its own here (its walk opens and checks it).
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(handle.get());
    if (!d) {
      if (errno != 0) return std::unexpected(cannot_read(dir, os_text()));
      break;
    }
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n, d->d_type);
  }
  std::sort(names.begin(), names.end());  // raw bytes; a prefix sorts first

  const int dfd = ::dirfd(handle.get());
  // Entry paths as plain text: a std::filesystem::path would be split into
  // its components for every file.
  const std::string dir_slash = dir.ends_with('/') ? dir : dir + '/';
  std::map<std::string, std::string> repaired_from;  // repaired name -> name as read
  for (const auto& [name, type] : names) {
    if (name.front() == '.') continue;  // hidden entries are neither linked nor examined
    struct stat st {};
    if (type == DT_DIR)
      st.st_mode = S_IFDIR;
    else if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(cannot_read(dir_slash + name, os_text()));
    auto fixed = filename_repair::repaired_name(name);
    if (!fixed) return std::unexpected(fixed.error());
    auto [slot, fresh] = repaired_from.emplace(*fixed, name);
    if (!fresh) {
      const std::string& shown = name == *fixed ? slot->second : name;
      return std::unexpected(fmt::format("cannot repair {} to {}: that name already exists",
                                         base::text::lossy_utf8(shown), base::text::lossy_utf8(*fixed)));
    }
    std::string rel = prefix.empty() ? *fixed : prefix + "/" + *fixed;
    if (S_ISDIR(st.st_mode)) {
      std::string source = dir_slash + name;
      out.push_back({source, rel, kFolder});
      if (auto r = walk_below(source, rel, out, ancestors); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({dir_slash + name, std::move(rel), st.st_size == 0 ? kEmptyFile : kFile});
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(fmt::format(
          "The album contains a symlink ({}). Replace it with the file or folder it points to.", rel_display(rel)));
    } else {
      return std::unexpected(fmt::format("The album contains a special file ({}) that is not a regular file or folder.",
                                         rel_display(rel)));
    }
  }
  ancestors.pop_back();
  return {};
}

}  // namespace

Result<void> walk_import_dir(const fs::path& dir, const std::string& prefix, std::vector<ImportEntry>& out) {
  Ancestors ancestors;
  return walk_below(dir.native(), prefix, out, ancestors);
}

Result<std::vector<ImportEntry>> walk_import_set(const fs::path& album) {
  std::vector<ImportEntry> entries;
  if (auto r = walk_import_dir(album, "", entries); !r) return std::unexpected(r.error());
  bool audio = std::any_of(entries.begin(), entries.end(),
                           [](const ImportEntry& e) { return e.kind == kFile && has_audio_extension(e.rel); });
  if (!audio) return std::unexpected(std::string("No audio files in the selection. Select the album folder."));
  return entries;
}

Result<void> require_regular(const fs::path& path, std::string_view rel) {
  return require_regular_at(AT_FDCWD, path.c_str(), rel);
}

namespace {
Result<void> require_regular_at(int dirfd, const char* name, std::string_view rel) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("cannot read {}: {}", rel_display(rel), os_text()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("{} changed while linking. Choose the folder again.", rel_display(rel)));
  return {};
}
}  // namespace

Result<void> build_staged_album(const fs::path& staged, const std::vector<ImportEntry>& entries, const fs::path& root) {
  if (::mkdir(staged.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", base::text::lossy_utf8(staged.native()), os_text()));
  // Files are linked relative to their open source and target folders (walk
  // order keeps a folder's files together), then checked all at once.
  OpenDir source_dir, target_dir;
  std::string target;  // plain text: no path parsing per file
  for (const ImportEntry& e : entries) {
    target.assign(staged.native()).append("/").append(e.rel);
    switch (e.kind) {
      case kFolder:
        if (::mkdir(target.c_str(), 0777) != 0)
          return std::unexpected(fmt::format("cannot create {}: {}", rel_display(e.rel), os_text()));
        break;
      case kEmptyFile: {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", rel_display(e.rel), os_text()));
        ::close(fd);
        break;
      }
      default: {
        auto [sfd, sname] = source_dir.at(e.source);
        auto [tfd, tname] = target_dir.at(target);
        // linkat without AT_SYMLINK_FOLLOW links the entry itself, never what a link names.
        if (::linkat(sfd, sname, tfd, tname, 0) != 0) {
          const int err = errno;
          // A file that changed since the walk is reported as such, not by the link's failure.
          if (auto r = require_regular_at(sfd, sname, e.rel); !r) return r;
          return std::unexpected(link_error(e.rel, errno_code(err), root));
        }
        break;
      }
    }
  }
  return check_linked(staged, entries);
}

namespace {
Result<void> check_linked(const fs::path& staged, const std::vector<ImportEntry>& entries) {
  // The types come with the names of each staged folder, one read for a whole
  // folder instead of a stat for every link in it.
  std::string loaded;  // the folder (below `staged`) whose entries are in `types`
  bool have = false;
  DirHandle handle;
  std::unordered_map<std::string, unsigned char> types;
  for (const ImportEntry& e : entries) {
    if (e.kind != kFile) continue;
    const std::size_t slash = e.rel.rfind('/');
    const std::string_view folder =
        slash == std::string::npos ? std::string_view() : std::string_view(e.rel).substr(0, slash);
    const std::string name = e.rel.substr(slash == std::string::npos ? 0 : slash + 1);
    if (!have || folder != loaded) {
      loaded.assign(folder);
      have = true;
      types.clear();
      handle.reset(::opendir((loaded.empty() ? staged : staged / loaded).c_str()));
      if (!handle) return std::unexpected(fmt::format("cannot read {}: {}", rel_display(e.rel), os_text()));
      for (;;) {
        errno = 0;
        struct dirent* d = ::readdir(handle.get());
        if (!d) {
          if (errno != 0) return std::unexpected(fmt::format("cannot read {}: {}", rel_display(e.rel), os_text()));
          break;
        }
        types.emplace(d->d_name, d->d_type);
      }
    }
    const auto it = types.find(name);
    const unsigned char type = it == types.end() ? static_cast<unsigned char>(DT_UNKNOWN) : it->second;
    if (type == DT_REG) continue;
    // A file system that gives no types is asked with a stat.
    if (type == DT_UNKNOWN) {
      if (auto r = require_regular_at(::dirfd(handle.get()), name.c_str(), e.rel); !r) return r;
      continue;
    }
    return std::unexpected(fmt::format("{} changed while linking. Choose the folder again.", rel_display(e.rel)));
  }
  return {};
}
}  // namespace

Result<fs::path> new_scratch_dir(const fs::path& root, std::string_view prefix) {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n))
    return std::unexpected(
        fmt::format("cannot create {}: {}", base::text::lossy_utf8((root / prefix).native()), os_text()));
  fs::path path = root / fmt::format("{}{:016x}", prefix, n);
  if (::mkdir(path.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", base::text::lossy_utf8(path.native()), os_text()));
  return path;
}

Result<void> remove_scratch(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Could not remove {}: {}", base::text::lossy_utf8(path.native()), os_error_text(ec)));
  return {};
}

Result<void> sweep_link_scratch(const fs::path& root) {
  std::vector<fs::path> stale;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = base::text::lossy_utf8(it->path().filename().native());
    if (!name.starts_with(kProbePrefix) && !name.starts_with(kStagingPrefix)) continue;
    auto type = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(type)) stale.push_back(it->path());
  }
  if (ec) return std::unexpected(cannot_read(root, os_error_text(ec)));
  for (const fs::path& p : stale)
    if (auto r = remove_scratch(p); !r) return r;
  return {};
}

Result<fs::path> link_into_library(const fs::path& album_in, const fs::path& root_in) {
  if (has_nul(album_in.native()) || has_nul(root_in.native())) return std::unexpected(std::string(kNulInPath));
  std::lock_guard lock(LINK_LOCK);
  fs::path root = normalize_abs(root_in);
  if (auto r = sweep_link_scratch(root); !r) return std::unexpected(r.error());
  auto place = placement(album_in, root);
  if (!place) return std::unexpected(place.error());
  if (!*place) return std::unexpected(std::string("album folder is already in the library"));
  const fs::path dest = **place;
  auto entries = walk_import_set(normalize_abs(album_in));
  if (!entries) return std::unexpected(entries.error());
  auto name = last_name(dest);
  if (!name) return std::unexpected(std::string("album folder has no name"));

  auto scratch = new_scratch_dir(root, kStagingPrefix);
  if (!scratch) return std::unexpected(scratch.error());
  fs::path staged = *scratch / *name;
  if (auto built = build_staged_album(staged, *entries, root); !built)
    return std::unexpected(with_cleanup(built.error(), *scratch));
  if (rename_noreplace(staged, dest) != 0) {
    std::string message = errno == EEXIST || errno == ENOTEMPTY
                              ? exists_message(dest)
                              : fmt::format("cannot publish {}: {}", base::text::lossy_utf8(dest.native()), os_text());
    return std::unexpected(with_cleanup(message, *scratch));
  }
  if (::rmdir(scratch->c_str()) != 0)
    shell::log::warn(kLogTarget, "album linked; left {}: {}", base::text::lossy_utf8(scratch->native()), os_text());
  return dest;
}

Result<void> link_check(const fs::path& album_in, const fs::path& root_in) {
  if (has_nul(album_in.native()) || has_nul(root_in.native())) return std::unexpected(std::string(kNulInPath));
  std::lock_guard lock(LINK_LOCK);
  fs::path root = normalize_abs(root_in);
  if (auto r = sweep_link_scratch(root); !r) return std::unexpected(r.error());
  auto place = placement(album_in, root);
  if (!place) return std::unexpected(place.error());
  auto entries = walk_import_set(normalize_abs(album_in));
  if (!entries) return std::unexpected(entries.error());
  if (!*place) return {};

  auto scratch = new_scratch_dir(root, kProbePrefix);
  if (!scratch) return std::unexpected(scratch.error());
  fs::path probe = *scratch / "link";
  std::optional<std::string> failure;
  for (const ImportEntry& e : *entries) {
    if (e.kind != kFile) continue;
    if (auto r = require_regular(e.source, e.rel); !r) {
      failure = r.error();
      break;
    }
    if (::linkat(AT_FDCWD, e.source.c_str(), AT_FDCWD, probe.c_str(), 0) != 0) {
      failure = link_error(e.rel, errno_code(), root);
      break;
    }
    if (::unlink(probe.c_str()) != 0) {
      failure = fmt::format("Could not remove {}: {}", base::text::lossy_utf8(probe.native()), os_text());
      break;
    }
  }
  auto removed = remove_scratch(*scratch);
  if (!failure) {
    if (!removed) return std::unexpected(removed.error());
    return {};
  }
  if (!removed) return std::unexpected(*failure + " " + removed.error());
  return std::unexpected(*failure);
}

}  // namespace import_link
}  // namespace library
