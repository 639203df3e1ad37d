#include "preview/files.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "base/text.hpp"
#include "preview/codec.hpp"

namespace preview::files {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The extension as the part after the last dot of the file name; a name
// whose only dot leads it (".mp3") has none.
bool audio_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  if (!base::text::is_utf8(ext)) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "mp3" || ext == "flac";
}

}  // namespace

std::optional<std::uint64_t> DurationCache::duration(const std::filesystem::path& path, const struct stat& meta) {
  Key key{path.native(), static_cast<std::uint64_t>(meta.st_size),
          MTime{static_cast<std::int64_t>(meta.st_mtim.tv_sec), static_cast<std::int64_t>(meta.st_mtim.tv_nsec)}};
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  // Probing may read a whole file; never hold the lock for it.
  probes_.fetch_add(1, std::memory_order_relaxed);
  const auto result = codec::probe_duration_ms(path);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), result);
  return result;
}

std::vector<Found> walk(const std::filesystem::path& folder) {
  std::vector<Found> found;
  std::vector<std::pair<std::filesystem::path, std::string>> stack;
  stack.emplace_back(folder, std::string());
  std::size_t examined = 0;
  bool stop = false;
  while (!stack.empty() && !stop) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) continue;
    while (dirent* e = readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (examined >= kMaxEntries) {
        stop = true;
        break;
      }
      ++examined;
      if (!base::text::is_utf8(name)) continue;
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      if (rel.size() > kMaxNameBytes) continue;
      std::filesystem::path full = dir / std::string(name);
      struct stat st;
      if (lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(std::move(full), std::move(rel));
      } else if (S_ISREG(st.st_mode) && st.st_size != 0 && audio_extension(name)) {
        found.push_back(Found{std::move(rel), std::move(full), st});
      }
      // Symbolic links, devices, sockets and pipes are never listed.
    }
  }
  // Listeners address files by index: the order must not depend on the file
  // system's, only on the names (byte order).
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  return found;
}

std::vector<AudioFile> list_audio(const std::filesystem::path& folder, DurationCache& cache) {
  std::vector<AudioFile> out;
  for (auto& f : walk(folder)) {
    if (out.size() >= kMaxFiles) break;
    auto ms = cache.duration(f.path, f.meta);
    if (!ms) continue;
    out.push_back(AudioFile{std::move(f.name), *ms, std::move(f.path)});
  }
  return out;
}

}  // namespace preview::files
