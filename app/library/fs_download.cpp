/*
 * Decides which folders a request from the page may touch, and carries out the picked-folder
 * commands. pick_directory stores the chosen folder in FolderDownloadState; later commands pass
 * their path through require_picked_path, which compares it, under the state's mutex, with that
 * folder and, where given, the library root. An accepted path goes on to walk_below for a listing
 * or to import_link for linking. resolve_dest works apart from this state and turns a
 * release-relative path into a target under a destination folder. The list and link commands run
 * their work through on_pool and report failures as FsDownloadError.
 */
#include "library/fs_download.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "library/import_link.hpp"
#include "library/library.hpp"

namespace fs_download {

namespace {

constexpr std::string_view kSidecarRepo = ".quillmarsh-ipfs";
constexpr std::size_t kNameMax = 255;  // bytes of one file-name component on Linux

// The result is for messages and listings. It cannot always be turned back into the path on disk,
// because replaced bytes and backslashes are lost.
std::string rel_text(std::string_view rel) {
  std::string s = base::text::lossy_utf8(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, from left to right: "%41" gives 4 * 16 + 1 = 65, the letter A, and "%2541" gives
// "%41". A malformed or cut-off escape such as "%zz" or a final "%2" stays as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// With Message and Io ruled out, Http is what remains, so the std::get at the end finds its type.
// A further alternative in the variant would need a branch of its own here.
std::string FsDownloadError::text() const {
  if (const auto* m = std::get_if<Message>(&v_)) return m->text;
  if (const auto* io = std::get_if<Io>(&v_)) return library::os_error_text(io->code);
  return std::get<Http>(v_).error.text;
}

void to_json(shell::Json& j, const AlbumFileEntry& e) {
  j = shell::Json::object();
  j["relativePath"] = e.relative_path;
  j["size"] = e.size;
}

fs::path normalize_dir(const fs::path& path) { return library::normalize_abs(path); }

// A lone "/" survives the trimming, while "/music/" is stored as "/music". The new value replaces
// the earlier pick, so a path that was accepted through the old folder alone is refused from then
// on.
void remember_picked(FolderDownloadState& state, const fs::path& path) {
  // Trailing separators go, the bytes stay: a name in another encoding must not
  // become the U+FFFD spelling of some other folder.
  std::string bytes = path.native();
  while (bytes.size() > 1 && (bytes.back() == '/' || bytes.back() == '\\')) bytes.pop_back();
  fs::path normalized(std::move(bytes));
  std::lock_guard lock(state.mutex);
  state.picked = std::move(normalized);
}

// Hands out a copy made under the lock, so the caller can go on using it while another thread
// stores a new pick.
std::optional<fs::path> picked_folder(FolderDownloadState& state) {
  std::lock_guard lock(state.mutex);
  return state.picked;
}

bool is_trusted_path(const fs::path& candidate, const std::optional<fs::path>& picked,
                     const std::optional<fs::path>& library_root) {
  // This comes before the comparisons because they work on text: "/music/../etc" begins with
  // "/music" and yet leads out of it.
  if (library::has_component(candidate, "..")) return false;
  // Paths are compared as text; bytes that are not UTF-8 have no one spelling.
  if (!base::text::is_utf8(candidate.native())) return false;
  if (picked && base::text::is_utf8(picked->native()) && library::starts_with_components(candidate, *picked))
    return true;
  if (library_root && base::text::is_utf8(library_root->native()) && library::is_under_root(candidate, *library_root))
    return true;
  return false;
}

namespace {
// One lock covers both the question whether a folder was picked and the comparison with it, so a
// pick stored in between cannot make the verdict and the error text disagree. any_picked may be
// null when the caller does not need the answer.
bool trusted(FolderDownloadState& state, const fs::path& candidate, const std::optional<fs::path>& root,
             bool* any_picked) {
  std::lock_guard lock(state.mutex);
  if (any_picked) *any_picked = state.picked.has_value();
  return is_trusted_path(candidate, state.picked, root);
}
}  // namespace

std::expected<fs::path, std::string> require_picked_path(FolderDownloadState& state, const fs::path& path,
                                                         const std::optional<fs::path>& library_root) {
  if (library::has_nul(path.native())) return std::unexpected(std::string(library::kNulInPath));
  // Refused before the trust rule is asked, so being inside the picked folder or the library root
  // does not help.
  if (library::has_component(path, kSidecarRepo))
    return std::unexpected(std::string("path must not include the sidecar repo (.quillmarsh-ipfs)"));
  std::error_code ec;
  // An existing folder is judged and returned in normalized form; a file or a path that does not
  // exist is judged exactly as written.
  fs::path candidate = fs::is_directory(path, ec) ? normalize_dir(path) : path;
  bool any_picked = false;
  if (trusted(state, candidate, library_root, &any_picked)) return candidate;
  // With a library root or a pick there was something to compare with and the path lay outside it.
  // With neither, nothing could have matched, so the user is told to pick first.
  if (library_root || any_picked) return std::unexpected(std::string("path is not the folder you picked"));
  return std::unexpected(std::string("pick a folder first"));
}

// Normalizes whether or not the folder exists, unlike require_picked_path, so a destination that
// is still to be created can be judged. No path is handed back: the caller has to apply
// normalize_dir itself to work on the form that was accepted.
std::expected<void, std::string> require_picked(FolderDownloadState& state, const fs::path& dest_dir,
                                                const std::optional<fs::path>& library_root) {
  if (library::has_nul(dest_dir.native())) return std::unexpected(std::string(library::kNulInPath));
  if (library::has_component(dest_dir, kSidecarRepo))
    return std::unexpected(std::string("path must not include the sidecar repo (.quillmarsh-ipfs)"));
  if (!trusted(state, normalize_dir(dest_dir), library_root, nullptr))
    return std::unexpected(std::string("destination is not the folder you picked"));
  return {};
}

// Replacing comes before trimming, so a tab at the edge becomes '_' and stays. The second trim is
// needed because removing dots can expose a space: ".. a" becomes " a" and then "a". "AC/DC:
// Live?" becomes "AC_DC_ Live_", and "..." becomes empty.
std::string sanitize_segment(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // As a signed char, the bytes of non-ASCII UTF-8 letters would be negative, pass the test for
    // control characters and turn into '_'.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
        c == '|')
      c = '_';
  }
  std::string_view v = base::text::trim(s);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  return std::string(base::text::trim(v));
}

// Builds the target piece by piece without creating anything on disk. For "/music/X" and "Disc
// 1\02: Intro.flac" the result is "/music/X/Disc 1/02_ Intro.flac".
std::expected<fs::path, std::string> resolve_dest(const fs::path& dest_dir, std::string_view release_path) {
  if (library::has_nul(dest_dir.native()) || library::has_nul(release_path))
    return std::unexpected(std::string(library::kNulInPath));
  if (!dest_dir.is_absolute()) return std::unexpected(std::string("destination folder must be an absolute path"));
  fs::path out = dest_dir;
  bool appended = false;
  std::size_t i = 0;
  // i may equal the size, where substr still gives an empty piece, so "a/" ends with a piece that
  // is skipped. After the last piece i is size + 1 and the loop stops.
  while (i <= release_path.size()) {
    std::size_t j = release_path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = release_path.size();
    std::string_view piece = release_path.substr(i, j - i);
    i = j + 1;
    // A leading separator yields an empty piece, so "/a/b" is taken as relative to dest_dir.
    // Appending an absolute path with /= would instead throw dest_dir away.
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::unexpected(std::string("release path must not contain '..'"));
    // The result can still be a dot name: ". .." loses its first dot and then the space, which
    // leaves "..". That is why the test below looks at the cleaned text as well as the raw piece.
    std::string safe = sanitize_segment(piece);
    // A name the file system cannot hold, or bytes that are not text, would
    // only fail later, after parent folders were made.
    if (safe.empty() || safe == "." || safe == ".." || safe.size() > kNameMax || !base::text::is_utf8(piece))
      return std::unexpected(fmt::format("invalid path segment: {}", base::text::lossy_utf8(piece)));
    out /= safe;
    appended = true;
  }
  if (!appended) return std::unexpected(std::string("release path is empty"));
  // The pieces hold neither a separator nor "..", so this should hold already; it is the backstop
  // if the rules in the loop are ever loosened.
  if (!library::starts_with_components(out, dest_dir))
    return std::unexpected(std::string("resolved path escaped the destination folder"));
  return out;
}

namespace {

// The folders on the current walk path, by device and inode.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

// album stays fixed through the recursion and serves to cut relative paths, while dir moves down.
// Entries are appended to out as they are found, so after an error it can hold part of a listing.
Result<void> walk_below(const fs::path& album, const fs::path& dir, std::vector<AlbumFileEntry>& out,
                        Ancestors& ancestors) {
  const std::string& base = album.native();
  // The slash after the album path must go too: "/music/A" has 8 characters, so 9 are cut and
  // "/music/A/01.flac" becomes "01.flac". A base that already ends in a slash, such as "/", needs
  // no extra one.
  const std::size_t skip = (!base.empty() && base.back() == '/') ? base.size() : base.size() + 1;
  // The min is for the album folder itself, whose path can be shorter than skip; substr would
  // throw past the end, and this way it gives empty text. The view points into p and must not
  // outlive it.
  auto rel_of = [&](const fs::path& p) {
    return std::string_view(p.native()).substr(std::min(skip, p.native().size()));
  };
  // A folder met again below itself (a bind mount of an ancestor) would be
  // listed without end.
  struct stat self {};
  if (::stat(dir.c_str(), &self) != 0)
    return std::unexpected(FsDownloadError::io(std::error_code(errno, std::system_category())));
  // The list holds just the folders above this one, so a folder that appears in two separate
  // branches is listed twice and not refused.
  for (const auto& [dev, ino] : ancestors)
    if (dev == self.st_dev && ino == self.st_ino)
      return std::unexpected(
          FsDownloadError::message(fmt::format("album contains a folder inside itself ({})", rel_text(rel_of(dir)))));
  ancestors.emplace_back(self.st_dev, self.st_ino);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(FsDownloadError::io(ec));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(FsDownloadError::io(ec));
  // Directory order is arbitrary, and sorting makes the listing repeatable. Names compare as
  // bytes, so "10.flac" comes before "2.flac" and "B" before "a".
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

  for (const fs::path& entry : entries) {
    struct stat st {};
    // lstat reports a link as itself. With stat, a link to a file would pass as a regular file and
    // the refusal below would never be reached.
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(FsDownloadError::io(std::error_code(errno, std::system_category())));
    std::string_view rel = rel_of(entry);
    if (S_ISDIR(st.st_mode)) {
      if (library::has_component(entry, kSidecarRepo) || library::has_component(entry, kEncFolder)) continue;
      if (auto r = walk_below(album, entry, out, ancestors); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_size == 0) continue;
      // The size is not zero here, as empty files were passed over. FIFOs, sockets and devices
      // match none of the three branches and are left out without an error.
      out.push_back({rel_text(rel), static_cast<std::uint64_t>(st.st_size)});
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(FsDownloadError::message(
          fmt::format("album contains a symlink ({}); refuse so tracks are not silently dropped", rel_text(rel))));
    }
  }
  ancestors.pop_back();
  return {};
}

// The folder a dialog returned, as bytes; nothing for a URL that is not a local file.
std::optional<std::string> chosen_bytes(const fs::path& chosen) {
  std::string_view s(chosen.native());
  constexpr std::string_view kFile = "file://";
  if (s.substr(0, kFile.size()) == kFile) {
    std::string_view rest = s.substr(kFile.size());
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (slash == std::string_view::npos || !(host.empty() || host == "localhost")) return std::nullopt;
    std::string_view path = rest.substr(slash);
    // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of
    // the folder name.
    path = path.substr(0, path.find_first_of("?#"));
    return percent_decode(path);
  }
  // Anything else that names a scheme is a URL the program cannot open as a folder.
  if (!chosen.is_absolute()) {
    auto colon = s.find(':');
    auto slash = s.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  }
  return std::string(s);
}

}  // namespace

Result<std::vector<AlbumFileEntry>> collect_album_files(const fs::path& album) {
  std::error_code ec;
  // A lookup that fails, for instance for lack of permission, gets the same message as a path that
  // is no folder.
  if (!fs::is_directory(album, ec)) return std::unexpected(FsDownloadError::message("not a directory"));
  std::vector<AlbumFileEntry> out;
  if (auto r = walk_album_files(album, album, out); !r) return std::unexpected(r.error());
  return out;
}

// dir must be album or lie below it, because relative paths are made by cutting off album's length
// without comparing the text. out is appended to, not cleared.
Result<void> walk_album_files(const fs::path& album, const fs::path& dir, std::vector<AlbumFileEntry>& out) {
  Ancestors ancestors;
  return walk_below(album, dir, out, ancestors);
}

// Suited to showing a path, not to opening it: bytes that are not UTF-8 are replaced here, whereas
// pick_directory refuses such a folder.
std::optional<std::string> file_path_to_string(const fs::path& chosen) {
  auto bytes = chosen_bytes(chosen);
  if (!bytes) return std::nullopt;
  return base::text::lossy_utf8(*bytes);
}

// --- command bodies ---

Result<void> check_pick_start(const std::optional<std::string>& directory) {
  if (directory && library::has_nul(*directory))
    return std::unexpected(FsDownloadError::message(std::string(library::kNulInPath)));
  return {};
}

Result<std::optional<std::string>> pick_directory(const shell::AppHandle& app, FolderDownloadState& picked,
                                                  const std::optional<std::string>& title,
                                                  const std::optional<std::string>& directory) {
  if (auto ok = check_pick_start(directory); !ok) return std::unexpected(ok.error());
  // A title of nothing but white space counts as missing and gets the default text.
  std::string shown = title ? std::string(base::text::trim(*title)) : std::string();
  if (shown.empty()) shown = "Save release to folder";
  std::optional<fs::path> start;
  if (directory) {
    std::string d(base::text::trim(*directory));
    std::error_code ec;
    // A starting folder that does not exist is dropped without an error, and the dialog opens
    // without one.
    if (!d.empty() && fs::is_directory(d, ec)) start = fs::path(d);
  }

  // The dialog runs on a thread of its own and answers once through the promise.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  // The future has to be taken before answer is moved into the thread, which leaves this pointer
  // null.
  auto result = answer->get_future();
  try {
    // The thread owns the only promise: if it ends without an answer, the
    // future reports a broken promise.
    std::thread([app, shown, start, answer = std::move(answer)] {
      // An exception that left the thread function would end the whole program through
      // std::terminate.
      try {
        auto chosen = app->pick_folder(shown, start);
        answer->set_value(chosen ? chosen_bytes(*chosen) : std::nullopt);
      } catch (...) {
        // The promise dies unanswered: the picker was interrupted.
      }
    }).detach();
  } catch (const std::system_error&) {
    // Reached when the system cannot start another thread; no dialog was shown in that case.
    return std::unexpected(FsDownloadError::message("folder picker was interrupted"));
  }
  std::optional<std::string> text;
  try {
    // Blocks the calling thread until the dialog is answered, with no time limit. A cancelled
    // dialog arrives as an empty optional, not as an error.
    text = result.get();
  } catch (const std::future_error&) {
    return std::unexpected(FsDownloadError::message("folder picker was interrupted"));
  }
  // The page names folders in JSON, which carries only UTF-8: a folder whose
  // path is not UTF-8 could only be named by the U+FFFD spelling of another.
  if (text && !base::text::is_utf8(*text))
    return std::unexpected(
        FsDownloadError::message("the folder's path is not UTF-8 text; rename it and pick it again"));
  // Cancelling leaves the earlier pick in force. The stored folder loses trailing separators,
  // while the page gets the text as chosen.
  if (text) remember_picked(picked, fs::path(*text));
  return text;
}

// The reason for a missing root is dropped here, and the folder rules then go by the picked folder
// alone. link_source cannot do without a root, so it calls ensure_library_root itself and reports
// the error.
std::optional<fs::path> root_if_any(const shell::AppHandle& app, library::LibraryState& lib) {
  auto root = library::ensure_library_root(app, &lib);
  if (!root) return std::nullopt;
  return *root;
}

namespace {

// An exception from fn or from the pool becomes a message such as "list join: ..." and does not
// reach the caller. fn must return a Result, as the error branch converts to its type. The
// callers' lambdas capture by reference, so this relies on run_blocking not returning while fn
// still runs.
template <class F>
auto on_pool(const shell::AppHandle& app, const char* join_prefix, F fn) -> decltype(fn()) {
  try {
    return app.runtime().run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    return std::unexpected(FsDownloadError::message(fmt::format("{}: {}", join_prefix, e.what())));
  }
}

Result<fs::path> listed_dir(const shell::AppHandle& app, FolderDownloadState& picked, library::LibraryState& lib,
                            const std::string& dir) {
  auto accepted = require_picked_path(picked, fs::path(dir), root_if_any(app, lib));
  if (!accepted) return std::unexpected(FsDownloadError::message(accepted.error()));
  return std::move(*accepted);
}

// An album to link and the library root it goes into.
struct LinkSource {
  fs::path album, root;
};

Result<LinkSource> link_source(const shell::AppHandle& app, FolderDownloadState& picked, library::LibraryState& lib,
                               const std::string& path) {
  // The root is asked for first, so when both the root and the path are bad the caller hears about
  // the root.
  auto root = library::ensure_library_root(app, &lib);
  if (!root) return std::unexpected(FsDownloadError::message(root.error()));
  // No library root is passed, so lying in the library is not enough: the album must be the picked
  // folder or inside it. Before a first pick the answer is "pick a folder first".
  auto album = require_picked_path(picked, fs::path(path), std::nullopt);
  if (!album) return std::unexpected(FsDownloadError::message(album.error()));
  return LinkSource{std::move(*album), std::move(*root)};
}

}  // namespace

// Runs the same function as the command body and drops the path, which keeps the two outcomes
// alike.
Result<void> check_list_dir(const shell::AppHandle& app, FolderDownloadState& picked, library::LibraryState& lib,
                            const std::string& dir) {
  if (auto ok = listed_dir(app, picked, lib, dir); !ok) return std::unexpected(ok.error());
  return {};
}

Result<void> check_link_source(const shell::AppHandle& app, FolderDownloadState& picked, library::LibraryState& lib,
                               const std::string& path) {
  if (auto ok = link_source(app, picked, lib, path); !ok) return std::unexpected(ok.error());
  return {};
}

Result<std::vector<AlbumFileEntry>> list_picked_directory(const shell::AppHandle& app, FolderDownloadState& picked,
                                                          library::LibraryState& lib, const std::string& dir) {
  return on_pool(app, "list join", [&]() -> Result<std::vector<AlbumFileEntry>> {
    // The path is judged again even if check_list_dir accepted it, because the pick may have
    // changed since then.
    auto accepted = listed_dir(app, picked, lib, dir);
    if (!accepted) return std::unexpected(accepted.error());
    return collect_album_files(*accepted);
  });
}

Result<void> library_link_check(const shell::AppHandle& app, FolderDownloadState& picked, library::LibraryState& lib,
                                const std::string& path) {
  return on_pool(app, "link check join", [&]() -> Result<void> {
    auto source = link_source(app, picked, lib, path);
    if (!source) return std::unexpected(source.error());
    if (auto r = library::import_link::link_check(source->album, source->root); !r)
      return std::unexpected(FsDownloadError::message(r.error()));
    return {};
  });
}

// On success the pick moves from the source album to the new library folder, so linking another
// album from the old place needs a new pick. On failure the pick stays as it was.
Result<std::string> link_into_library(const shell::AppHandle& app, FolderDownloadState& picked,
                                      library::LibraryState& lib, const std::string& path) {
  // The job returns a path and not text, so the exact bytes reach remember_picked; the conversion
  // for the page comes last and may replace some of them.
  auto linked = on_pool(app, "link join", [&]() -> Result<fs::path> {
    auto source = link_source(app, picked, lib, path);
    if (!source) return std::unexpected(source.error());
    auto dest = library::import_link::link_into_library(source->album, source->root);
    if (!dest) return std::unexpected(FsDownloadError::message(dest.error()));
    return *dest;
  });
  if (!linked) return std::unexpected(linked.error());
  // Stored after the link lock is released, so later commands accept the new folder.
  remember_picked(picked, *linked);
  return base::text::lossy_utf8(linked->native());
}

}  // namespace fs_download
