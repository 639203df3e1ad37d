/*
 * Hard-links an album folder into a library folder, or rehearses those links without keeping them.
 * Both operations take LINK_LOCK, sweep leftover scratch folders, let placement settle the
 * destination, and walk the album into an ImportSet whose entries are then addressed by index.
 * Linking assembles the album in a new scratch folder, checks the types of the linked files and
 * renames the result into place, while the rehearsal links and unlinks one probe name per
 * non-empty file. Failures travel back as finished message text in Result, and once a scratch
 * folder exists a failing operation tries to remove it before returning.
 */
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
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "library/filename_repair.hpp"
#include "library/library.hpp"
#include "shell/log.hpp"

namespace library {

// Not recursive: link_into_library and link_check both lock it, so neither may be called while it
// is held. sweep_link_scratch does not lock it and relies on its caller.
std::mutex LINK_LOCK;

namespace import_link {

namespace {

// The default argument reads errno at the moment of the call, so call this before anything else
// that can change errno, or pass a saved value.
std::error_code errno_code(int err = errno) { return std::error_code(err, std::system_category()); }
std::string os_text(int err = errno) { return os_error_text(errno_code(err)); }

std::string cannot_read(const fs::path& p, const std::string& why) {
  return fmt::format("cannot read {}: {}", base::text::lossy_utf8(p.native()), why);
}

// Components as compared for equality: repeated separators and "." drop out.
std::vector<std::string> parts(const fs::path& p) {
  // For example, "/music//a/./b/" gives "/", "music", "a", "b". A ".." is kept as a component and
  // not resolved.
  std::vector<std::string> out;
  const std::string& s = p.native();
  // The leading "/" becomes a component of its own, so "/a" and "a" compare as different.
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  // When no separator is left, j is the size of the string and i moves one past it, which ends the
  // loop. An empty path yields no components.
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

// Uses lstat so that a dangling symlink still counts as an occupied name. A failing lstat counts
// as absent, whatever the cause.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Publishes without ever replacing what appeared at the destination meanwhile
// (a plain rename would silently replace an empty folder).
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the filesystem or the kernel does not support the flag. Other
  // errors, EEXIST among them, go to the caller with errno untouched.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (exists_no_follow(to)) {
    // Sets the code renameat2 would have given, so link_into_library picks the same message on
    // either path.
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// closedir also closes the descriptor that dirfd returned, so a borrowed descriptor is valid only
// while its DirHandle lives.
struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entry at dirfd/name is a regular file; `rel` gives its album-relative
// path for a message, put together only when one is needed.
template <class Rel>
Result<void> require_regular_at(int dirfd, const char* name, const Rel& rel) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved first, because rel() and the formatting build strings and may change errno before
    // os_text reads it.
    const int err = errno;
    return std::unexpected(fmt::format("cannot read {}: {}", rel_display(rel()), os_text(err)));
  }
  // The stat did not follow links, so a symlink fails here even when it points to a regular file.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("{} changed while linking. Choose the folder again.", rel_display(rel())));
  return {};
}

// After the links: each linked file of `entries` in the staged album is a
// regular file (and not, say, a link that took the source's place after the walk).
Result<void> check_linked(const fs::path& staged, const ImportSet& entries);

// One folder kept open while its entries are made, so that each name is
// resolved relative to it rather than as a whole path again; a folder that
// cannot be opened is named by its whole path.
class OpenFolder {
 public:
  OpenFolder() = default;
  // The destructor closes the descriptor, so a copy would close it twice.
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { reset(); }

  // Makes folder `index` the open one; `path_of()` gives its path, asked only on a change.
  template <class PathOf>
  void select(std::size_t index, const PathOf& path_of) {
    // have_ is tested as well because index_ starts at 0, which is a valid entry index.
    if (have_ && index == index_) return;
    reset();
    have_ = true;
    index_ = index;
    path_ = path_of();
    // A failed open is not reported here. fd_ stays negative, at() falls back to the whole path,
    // and the later call on the entry gives the error to report.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  // The folder and name to hand to an *at call for `name` in the open folder.
  std::pair<int, const char*> at(const char* name) {
    if (fd_ >= 0) return {fd_, name};
    // The returned pointer refers to whole_, so it lasts only until the next at() call on this
    // object.
    whole_.assign(path_).append("/").append(name);
    return {AT_FDCWD, whole_.c_str()};
  }

 private:
  // Leaves have_, index_ and path_ alone, since select overwrites them right after.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool have_ = false;
  std::size_t index_ = 0;
  std::string path_;
  std::string whole_;
  int fd_ = -1;
};

// A folder's names as read, each NUL-terminated in one buffer, with the type
// the folder gives for each, sorted by raw bytes (a prefix sorts first).
struct Listing {
  // Entries hold offsets and not pointers because this buffer may move while read() appends to it.
  std::string text;
  std::vector<std::pair<std::size_t, unsigned char>> names;  // offset in text, d_type

  const char* name(std::size_t k) const { return text.data() + names[k].first; }
  // Reads the whole folder; false with errno set when reading fails.
  bool read(DIR* dir) {
    text.clear();
    names.clear();
    for (;;) {
      // readdir returns null both at the end and on failure. Clearing errno before each call is
      // what lets the next test tell them apart.
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (!d) return errno == 0;
      std::string_view n(d->d_name);
      if (n == "." || n == "..") continue;
      // The offset is taken before the append, so it points at the first byte of this name. The
      // bytes must be copied, as the dirent may be overwritten by the next readdir.
      names.emplace_back(text.size(), d->d_type);
      text.append(n).push_back('\0');
    }
  }
  void sort() {
    // Sorting moves only the offset pairs and never the text, so this pointer stays valid
    // throughout.
    const char* base = text.data();
    std::sort(names.begin(), names.end(),
              [base](const auto& a, const auto& b) { return std::strcmp(base + a.first, base + b.first) < 0; });
  }
  // The type listed for `name`; DT_UNKNOWN when it is not listed.
  unsigned char type_of(const char* name) const {
    // Needs sort() to have run after the last read(), because the binary search uses the same
    // strcmp order.
    const char* base = text.data();
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [base](const auto& a, const char* n) { return std::strcmp(base + a.first, n) < 0; });
    // lower_bound gives the first name not less than the wanted one, which may be a different
    // name, so equality is tested separately.
    if (it == names.end() || std::strcmp(base + it->first, name) != 0) return DT_UNKNOWN;
    return it->second;
  }
};

// Puts the original failure first and appends the removal error if there is one, so a failed
// cleanup never hides the cause.
std::string with_cleanup(const std::string& message, const fs::path& scratch) {
  auto removed = remove_scratch(scratch);
  if (removed) return message;
  return message + " " + removed.error();
}

}  // namespace

std::string rel_display(std::string_view rel) {
  std::string s = base::text::lossy_utf8(rel);
  // This also changes a backslash that is part of a file name, so the result is for messages only
  // and must not be used to open anything.
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string exists_message(const fs::path& dest) {
  return fmt::format("The library already has a folder named \u201c{}\u201d ({}). Choose that folder instead.",
                     base::text::lossy_utf8(last_name(dest).value_or("")), base::text::lossy_utf8(dest.native()));
}

std::string link_error(std::string_view rel, const std::error_code& ec, const fs::path& root) {
  // In these two categories the value is an errno number and can be matched below. A code from
  // another category becomes 0 and gets the general message.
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
  // Only the last component counts. "CD1/Track.FLAC" gives "flac" and passes, "a.mp3.txt" gives
  // "txt" and fails, and "CD1/.mp3" fails because its only dot is at position 0.
  std::string_view name = rel.substr(rel.find_last_of('/') == std::string_view::npos ? 0 : rel.find_last_of('/') + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kAudio.begin(), kAudio.end(), ext) != kAudio.end();
}

// Checks the text of both paths first and touches the disk only from the lstat on. There are three
// outcomes: an error, an empty optional for an album already under the root, or the free
// destination path.
Result<std::optional<fs::path>> placement(const fs::path& album_in, const fs::path& root_in) {
  if (has_nul(album_in.native()) || has_nul(root_in.native())) return std::unexpected(std::string(kNulInPath));
  if (!album_in.is_absolute()) return std::unexpected(std::string("album folder must be an absolute path"));
  fs::path album = normalize_abs(album_in);
  fs::path root = normalize_abs(root_in);
  // Compares components and not strings, so a difference in repeated or trailing separators does
  // not hide that both are the same folder.
  if (parts(album) == parts(root))
    return std::unexpected(std::string("Choose an album folder, not the library folder itself."));
  if (has_component(album, kSidecarRepo))
    return std::unexpected(std::string("album folder must not include the sidecar repo"));
  // Looks at each component and not just the last, so a folder somewhere inside a scratch folder
  // is refused too. The shared prefix covers both the staging and the probe folders.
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
    // An early refusal that spares the walk and the links. A folder that appears after this point
    // is met by rename_noreplace.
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

// `name`'s album-relative path in `folder`.
std::string rel_in(const ImportSet& set, std::size_t folder, std::string_view name) {
  std::string rel = set.rel(folder);
  if (!rel.empty()) rel += '/';
  return rel.append(name);
}

// Adds the visible contents of one folder to `out`, depth first, where `folder` is that folder's
// own entry index or kTop. The handle stays open during the recursion because later entries are
// still examined through it, so one descriptor is in use per level of depth.
Result<void> walk_below(const std::string& dir, std::size_t folder, ImportSet& out, Ancestors& ancestors) {
  // Names and types are read relative to the open folder: no full path is
  // resolved again for every entry.
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected(cannot_read(dir, os_text()));
  // A folder met again below itself (a bind mount of an ancestor) would be
  // walked without end.
  struct stat self {};
  if (::fstat(::dirfd(handle.get()), &self) != 0) return std::unexpected(cannot_read(dir, os_text()));
  // Only folders on the current path are compared, so the same folder reached twice side by side
  // is walked twice and not refused.
  for (const auto& [dev, ino] : ancestors)
    if (dev == self.st_dev && ino == self.st_ino)
      return std::unexpected(
          fmt::format("The album contains a folder inside itself ({}).", rel_display(out.rel(folder))));
  ancestors.emplace_back(self.st_dev, self.st_ino);
  // Names with the type the folder gives for each: a folder needs no stat of
  // its own here (its walk opens and checks it).
  Listing listing;
  if (!listing.read(handle.get())) return std::unexpected(cannot_read(dir, os_text()));
  // Gives a walk order, and so an order of links and error reports, that does not depend on how
  // the filesystem lists names.
  listing.sort();

  // Names that are all UTF-8 are their own repaired names and cannot collide:
  // the table of repaired names is kept only for a folder that needs repairs.
  bool repairs = false;
  for (std::size_t k = 0; k < listing.names.size() && !repairs; ++k)
    repairs = listing.name(k)[0] != '.' && !base::text::is_utf8(listing.name(k));

  const int dfd = ::dirfd(handle.get());
  // The test keeps an album at "/" from producing paths that start with "//".
  const std::string dir_slash = dir.ends_with('/') ? dir : dir + '/';
  std::map<std::string, std::string> repaired_from;  // repaired name -> name as read
  std::string repaired;
  for (std::size_t k = 0; k < listing.names.size(); ++k) {
    const char* name = listing.name(k);
    const unsigned char type = listing.names[k].second;
    if (name[0] == '.') continue;  // hidden entries are neither linked nor examined
    // A listed folder needs only its mode filled in. Other entries get a real stat, which settles
    // an unknown type and supplies the size that separates kEmptyFile from kFile.
    struct stat st {};
    if (type == DT_DIR)
      st.st_mode = S_IFDIR;
    else if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(cannot_read(dir_slash + name, os_text()));
    std::string_view fixed = name;
    // Once one name needs repair, valid names go through the table as well, since a repaired name
    // may equal a neighbour that was valid all along.
    if (repairs) {
      auto r = filename_repair::repaired_name(name);
      if (!r) return std::unexpected(r.error());
      repaired = std::move(*r);
      auto [slot, fresh] = repaired_from.emplace(repaired, name);
      if (!fresh) {
        // Names the entry that needed the repair. If the current name already equals the repaired
        // form, the earlier entry was the one altered, so that one is shown.
        const std::string& shown = name == repaired ? slot->second : std::string(name);
        return std::unexpected(fmt::format("cannot repair {} to {}: that name already exists",
                                           base::text::lossy_utf8(shown), base::text::lossy_utf8(repaired)));
      }
      fixed = repaired;
    }
    // An empty view tells add() that the name as read is also the final one.
    const std::string_view kept = fixed == name ? std::string_view() : fixed;
    if (S_ISDIR(st.st_mode)) {
      // The folder is added before its contents, so its index is lower than theirs.
      // build_staged_album relies on this to make each parent before its children.
      const std::size_t index = out.add(folder, name, kept, kFolder);
      if (auto r = walk_below(dir_slash + name, index, out, ancestors); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      out.add(folder, name, kept, st.st_size == 0 ? kEmptyFile : kFile);
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          fmt::format("The album contains a symlink ({}). Replace it with the file or folder it points to.",
                      rel_display(rel_in(out, folder, fixed))));
    } else {
      return std::unexpected(fmt::format("The album contains a special file ({}) that is not a regular file or folder.",
                                         rel_display(rel_in(out, folder, fixed))));
    }
  }
  // Error returns skip this pop, which does no harm because they abandon the whole walk.
  ancestors.pop_back();
  return {};
}

}  // namespace

std::size_t ImportSet::add(std::size_t folder, std::string_view name, std::string_view fixed, std::uint8_t kind) {
  // Counts both texts and their two NULs. "b.wav" without a repair needs 5 + 0 + 2 = 7 bytes.
  const std::size_t need = name.size() + fixed.size() + 2;
  // Both texts of an entry must lie in one block. With 6 bytes left and 7 needed, a new block is
  // started and the 6 bytes stay unused.
  if (blocks_.empty() || kBlock - used_ < need) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  std::memcpy(at + name.size() + 1, fixed.data(), fixed.size());
  at[need - 1] = '\0';
  // The stored position counts whole blocks. In the second block at byte 10 it is 65536 + 10 =
  // 65546, which text() splits back into block 1, byte 10.
  entries_.push_back({folder, (blocks_.size() - 1) * kBlock + used_, kind});
  used_ += need;
  return entries_.size() - 1;
}

const char* ImportSet::fixed(std::size_t i) const {
  const char* as_read = name(i);
  // Steps over the name and its NUL. Without a repair the next byte is the closing NUL, and the
  // name as read is returned.
  const char* repaired = as_read + std::strlen(as_read) + 1;
  return *repaired ? repaired : as_read;
}

void ImportSet::chain(std::size_t i, std::vector<std::size_t>& out) const {
  out.clear();
  // Climbs from the entry through its parents until kTop, which gives the deepest first, hence the
  // reversal. The result includes i itself.
  for (; i != kTop; i = entries_[i].folder) out.push_back(i);
  std::reverse(out.begin(), out.end());
}

std::string ImportSet::source(std::size_t i) const {
  if (i == kTop) return album_;
  std::vector<std::size_t> path;
  chain(i, path);
  std::string out = album_;
  if (!out.ends_with('/')) out += '/';
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k > 0) out += '/';
    // Uses names as read, since these must match the disk. rel() uses the repaired names, which
    // are the ones created in the staged album.
    out += name(path[k]);
  }
  return out;
}

std::string ImportSet::rel(std::size_t i) const {
  std::string out;
  if (i == kTop) return out;
  std::vector<std::size_t> path;
  chain(i, path);
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k > 0) out += '/';
    out += fixed(path[k]);
  }
  return out;
}

Result<ImportSet> walk_import_set(const fs::path& album) {
  ImportSet entries(album.native());
  Ancestors ancestors;
  if (auto r = walk_below(album.native(), ImportSet::kTop, entries, ancestors); !r) return std::unexpected(r.error());
  bool audio = false;
  // Stops at the first match. Only kFile counts, so an album whose audio files are all empty is
  // refused.
  for (std::size_t i = 0; i < entries.size() && !audio; ++i)
    audio = entries.kind(i) == kFile && has_audio_extension(entries.fixed(i));
  if (!audio) return std::unexpected(std::string("No audio files in the selection. Select the album folder."));
  return entries;
}

Result<void> require_regular(const fs::path& path, std::string_view rel) {
  return require_regular_at(AT_FDCWD, path.c_str(), [rel] { return rel; });
}

Result<void> build_staged_album(const fs::path& staged, const ImportSet& entries, const fs::path& root) {
  // The parent must exist and `staged` must not, as mkdir fails on an existing name. On a later
  // failure the partial tree is left for the caller to remove.
  if (::mkdir(staged.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", base::text::lossy_utf8(staged.native()), os_text()));
  const std::string& staged_text = staged.native();
  auto target_dir = [&](std::size_t folder) {
    return folder == ImportSet::kTop ? staged_text : staged_text + "/" + entries.rel(folder);
  };
  // Files are linked relative to their open source and target folders (walk
  // order keeps a folder's files together), then checked all at once.
  OpenFolder source_dir, target_dir_open;
  std::string target;  // folders and empty files, by whole path (a few per folder)
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t folder = entries.folder(i);
    const std::uint8_t kind = entries.kind(i);
    auto cannot_create = [&] {
      // Saved before entries.rel builds a string, which may change errno.
      const int err = errno;
      return std::unexpected(fmt::format("cannot create {}: {}", rel_display(entries.rel(i)), os_text(err)));
    };
    if (kind == kFolder) {
      target.assign(target_dir(folder)).append("/").append(entries.fixed(i));
      if (::mkdir(target.c_str(), 0777) != 0) return cannot_create();
      continue;
    }
    if (kind == kEmptyFile) {
      target.assign(target_dir(folder)).append("/").append(entries.fixed(i));
      // O_EXCL refuses a name that already exists, so nothing is opened or reused by accident. The
      // new file is separate from the source and shares no inode with it.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return cannot_create();
      ::close(fd);
      continue;
    }
    source_dir.select(folder, [&] { return entries.source(folder); });
    target_dir_open.select(folder, [&] { return target_dir(folder); });
    // The source side takes the name as read and the target side the repaired one, so this link is
    // also where a repair takes effect.
    auto [sfd, sname] = source_dir.at(entries.name(i));
    auto [tfd, tname] = target_dir_open.at(entries.fixed(i));
    // linkat without AT_SYMLINK_FOLLOW links the entry itself, never what a link names.
    if (::linkat(sfd, sname, tfd, tname, 0) != 0) {
      // Kept because the check below makes its own system call. If the source is still a regular
      // file, this first error explains the failure.
      const int err = errno;
      // A file that changed since the walk is reported as such, not by the link's failure.
      if (auto r = require_regular_at(sfd, sname, [&] { return entries.rel(i); }); !r) return r;
      return std::unexpected(link_error(entries.rel(i), errno_code(err), root));
    }
  }
  return check_linked(staged, entries);
}

namespace {
Result<void> check_linked(const fs::path& staged, const ImportSet& entries) {
  // The types come with the names of each staged folder, one read for a whole
  // folder instead of a stat for every link in it.
  std::size_t loaded = 0;  // the folder whose entries are in `listing`
  bool have = false;
  DirHandle handle;
  Listing listing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Folders and empty files were created by build_staged_album itself, so only linked entries
    // need checking.
    if (entries.kind(i) != kFile) continue;
    auto rel = [&] { return entries.rel(i); };
    const std::size_t folder = entries.folder(i);
    // A folder's files can be split by a subfolder. For a.wav, then sub/b.wav, then z.wav, the top
    // folder is read, then sub, then the top folder again.
    if (!have || folder != loaded) {
      loaded = folder;
      have = true;
      const std::string path =
          folder == ImportSet::kTop ? staged.native() : staged.native() + "/" + entries.rel(folder);
      handle.reset(::opendir(path.c_str()));
      if (!handle || !listing.read(handle.get())) {
        const int err = errno;
        return std::unexpected(fmt::format("cannot read {}: {}", rel_display(rel()), os_text(err)));
      }
      listing.sort();
    }
    const char* name = entries.fixed(i);
    const unsigned char type = listing.type_of(name);
    if (type == DT_REG) continue;
    // A file system that gives no types is asked with a stat.
    if (type == DT_UNKNOWN) {
      // A name absent from the listing also arrives here as DT_UNKNOWN, and the stat then reports
      // it as unreadable.
      if (auto r = require_regular_at(::dirfd(handle.get()), name, rel); !r) return r;
      continue;
    }
    return std::unexpected(fmt::format("{} changed while linking. Choose the folder again.", rel_display(rel())));
  }
  return {};
}
}  // namespace

Result<fs::path> new_scratch_dir(const fs::path& root, std::string_view prefix) {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n))
    return std::unexpected(
        fmt::format("cannot create {}: {}", base::text::lossy_utf8((root / prefix).native()), os_text()));
  // The number is padded to 16 hex digits, so 255 ends the name with 00000000000000ff. If the name
  // is taken, mkdir fails and the folder is not shared.
  fs::path path = root / fmt::format("{}{:016x}", prefix, n);
  if (::mkdir(path.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", base::text::lossy_utf8(path.native()), os_text()));
  return path;
}

Result<void> remove_scratch(const fs::path& path) {
  std::error_code ec;
  // Removing a hard link drops only that name, so the album's own files keep their data. A path
  // that does not exist counts as success.
  fs::remove_all(path, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Could not remove {}: {}", base::text::lossy_utf8(path.native()), os_error_text(ec)));
  return {};
}

Result<void> sweep_link_scratch(const fs::path& root) {
  // Folders are collected first and removed after the loop, so the directory does not change while
  // it is being iterated.
  std::vector<fs::path> stale;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = base::text::lossy_utf8(it->path().filename().native());
    if (!name.starts_with(kProbePrefix) && !name.starts_with(kStagingPrefix)) continue;
    // Does not follow links, so a symlink with a matching name is not taken for a folder and
    // stays.
    auto type = it->symlink_status(ec);
    // Leaves before the loop's increment, which would overwrite the error.
    if (ec) break;
    if (fs::is_directory(type)) stale.push_back(it->path());
  }
  if (ec) return std::unexpected(cannot_read(root, os_error_text(ec)));
  // The first failed removal ends the sweep, and with it the link or check that started it.
  for (const fs::path& p : stale)
    if (auto r = remove_scratch(p); !r) return r;
  return {};
}

Result<fs::path> link_into_library(const fs::path& album_in, const fs::path& root_in) {
  // The system calls take NUL-terminated text, so an embedded NUL would silently cut the path
  // short.
  if (has_nul(album_in.native()) || has_nul(root_in.native())) return std::unexpected(std::string(kNulInPath));
  std::lock_guard lock(LINK_LOCK);
  fs::path root = normalize_abs(root_in);
  if (auto r = sweep_link_scratch(root); !r) return std::unexpected(r.error());
  auto place = placement(album_in, root);
  if (!place) return std::unexpected(place.error());
  if (!*place) return std::unexpected(std::string("album folder is already in the library"));
  const fs::path dest = **place;
  // Walks before any scratch folder is made, so an unsuitable album is refused with nothing to
  // clean up.
  auto entries = walk_import_set(normalize_abs(album_in));
  if (!entries) return std::unexpected(entries.error());
  auto name = last_name(dest);
  if (!name) return std::unexpected(std::string("album folder has no name"));

  // Created under the root so that publishing is a rename within the library folder and not a
  // copy.
  auto scratch = new_scratch_dir(root, kStagingPrefix);
  if (!scratch) return std::unexpected(scratch.error());
  fs::path staged = *scratch / *name;
  if (auto built = build_staged_album(staged, *entries, root); !built)
    return std::unexpected(with_cleanup(built.error(), *scratch));
  if (rename_noreplace(staged, dest) != 0) {
    // ENOTEMPTY can come from the plain rename when a filled folder holds the destination name, so
    // it gets the same message as EEXIST.
    std::string message = errno == EEXIST || errno == ENOTEMPTY
                              ? exists_message(dest)
                              : fmt::format("cannot publish {}: {}", base::text::lossy_utf8(dest.native()), os_text());
    return std::unexpected(with_cleanup(message, *scratch));
  }
  // The scratch folder is empty once its only child has moved out. The album is already published,
  // so a failure here is just logged, and a later sweep tries the removal again.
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
  // An album already in the library needs no links, so passing the walk is enough.
  if (!*place) return {};

  auto scratch = new_scratch_dir(root, kProbePrefix);
  if (!scratch) return std::unexpected(scratch.error());
  fs::path probe = *scratch / "link";
  // Held instead of returned at once, so that each way out of the loop reaches the removal of the
  // scratch folder.
  std::optional<std::string> failure;
  OpenFolder source_dir;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (entries->kind(i) != kFile) continue;
    const std::size_t folder = entries->folder(i);
    source_dir.select(folder, [&] { return entries->source(folder); });
    auto [sfd, sname] = source_dir.at(entries->name(i));
    if (auto r = require_regular_at(sfd, sname, [&] { return entries->rel(i); }); !r) {
      failure = r.error();
      break;
    }
    if (::linkat(sfd, sname, AT_FDCWD, probe.c_str(), 0) != 0) {
      const int err = errno;
      failure = link_error(entries->rel(i), errno_code(err), root);
      break;
    }
    // The same probe name serves each file, so it must be gone before the next linkat, which would
    // otherwise fail with EEXIST.
    if (::unlink(probe.c_str()) != 0) {
      failure = fmt::format("Could not remove {}: {}", base::text::lossy_utf8(probe.native()), os_text());
      break;
    }
  }
  auto removed = remove_scratch(*scratch);
  if (!failure) {
    // Even if the links worked, a scratch folder that cannot be removed makes the check fail.
    if (!removed) return std::unexpected(removed.error());
    return {};
  }
  if (!removed) return std::unexpected(*failure + " " + removed.error());
  return std::unexpected(*failure);
}

}  // namespace import_link
}  // namespace library
