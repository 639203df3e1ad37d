/*
 * Renames entries whose names are not UTF-8 to the UTF-8 text of their Windows-1252 reading.
 * repair_non_utf8_filenames lets through existing folders and hands them to repair_dir, which
 * starts an empty ancestor list and enters the recursive repair_below. That function lists a
 * folder, asks repaired_name for a new name where one is needed, renames, and then descends by the
 * new path. Failures travel back as text, with file names passed through lossy_utf8 because the
 * raw bytes may not be valid text.
 */
#include "library/filename_repair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "library/library.hpp"

namespace filename_repair {

namespace {

// 0x80..0x9F of windows-1252; the five unassigned positions keep their C1 control.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string os_text(int err) { return library::os_error_text(std::error_code(err, std::system_category())); }

}  // namespace

std::string cp1252_to_string(std::string_view bytes) {
  std::string out;
  // Twice the input is a first guess: 0xE9 becomes two bytes, but 0x80 becomes U+20AC, which takes
  // three, and the string then grows by itself.
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Where plain char is signed, 0x93 would be negative and miss the range test; as unsigned it
    // gives index 0x13, the quote U+201C.
    auto b = static_cast<unsigned char>(ch);
    base::text::append_utf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : static_cast<char32_t>(b));
  }
  return out;
}

std::expected<std::string, std::string> repaired_name(std::string_view name) {
  if (base::text::is_utf8(name)) return std::string(name);
  std::string fixed = cp1252_to_string(name);
  // The explicit length 3 keeps the NUL in the search set; a view made from the plain literal
  // would stop before it.
  if (fixed.empty() || fixed == "." || fixed == ".." ||
      fixed.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::unexpected(fmt::format("cannot repair filename {}", base::text::lossy_utf8(name)));
  return fixed;
}

namespace {

// The folders on the current walk path, by device and inode: a folder met again
// below itself (a bind mount of an ancestor) is not walked a second time.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

std::expected<void, std::string> repair_below(const fs::path& dir, Ancestors& ancestors) {
  struct stat self {};
  if (::stat(dir.c_str(), &self) != 0)
    return std::unexpected(fmt::format("stat {}: {}", base::text::lossy_utf8(dir.native()), os_text(errno)));
  for (const auto& [dev, ino] : ancestors)
    if (dev == self.st_dev && ino == self.st_ino) return {};
  // Taken off again at the end of a successful visit. An error return leaves it behind, which does
  // no harm because the failure ends the whole walk.
  ancestors.emplace_back(self.st_dev, self.st_ino);

  // The whole listing first: renaming while reading the folder could show an
  // entry twice.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec)
    return std::unexpected(
        fmt::format("read {}: {}", base::text::lossy_utf8(dir.native()), library::os_error_text(ec)));

  for (const fs::path& entry : entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(fmt::format("stat {}: {}", base::text::lossy_utf8(entry.native()), os_text(errno)));
    if (S_ISLNK(st.st_mode)) continue;
    fs::path current = entry;
    const std::string name = entry.filename().native();
    if (!base::text::is_utf8(name)) {
      auto fixed = repaired_name(name);
      if (!fixed) return std::unexpected(fixed.error());
      fs::path target = dir / *fixed;
      struct stat existing {};
      // rename would silently replace an existing file, so a name found taken ends the walk
      // instead.
      if (::stat(target.c_str(), &existing) == 0)
        return std::unexpected(
            fmt::format("cannot repair {} to {}: that name already exists", base::text::lossy_utf8(name), *fixed));
      if (::rename(entry.c_str(), target.c_str()) != 0)
        return std::unexpected(
            fmt::format("rename {} to {}: {}", base::text::lossy_utf8(name), *fixed, os_text(errno)));
      // The old path is gone after the rename, so the descent below has to use the new one.
      current = target;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = repair_below(current, ancestors); !r) return r;
    }
  }
  ancestors.pop_back();
  return {};
}

}  // namespace

std::expected<void, std::string> repair_dir(const fs::path& dir) {
  if (library::has_nul(dir.native())) return std::unexpected(std::string(library::kNulInPath));
  Ancestors ancestors;
  return repair_below(dir, ancestors);
}

std::expected<void, std::string> repair_non_utf8_filenames(const fs::path& path) {
  if (library::has_nul(path.native())) return std::unexpected(std::string(library::kNulInPath));
  std::error_code ec;
  // A missing path or a failed lookup gives false here and so counts as success with nothing to
  // do.
  if (!fs::is_directory(path, ec)) return {};
  return repair_dir(path);
}

}  // namespace filename_repair
