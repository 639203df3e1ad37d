// Listing an album folder's audio files for a preview answer, with probed
// durations cached per (path, size, modification time).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace preview {

struct AudioFile {
  std::string name;  // relative to the album folder, "/"-separated, at most 255 bytes
  std::uint64_t duration_ms = 0;
  std::filesystem::path path;  // full path, for the encoder

  bool operator==(const AudioFile&) const = default;
};

namespace files {

inline constexpr std::size_t kMaxEntries = 20000;  // examined per walk
inline constexpr std::size_t kMaxFiles = 500;      // listed per album
inline constexpr std::size_t kMaxNameBytes = 255;

class DurationCache {
 public:
  // Duration of the file at `path` whose lstat result is `meta`. A failed
  // probe is remembered as none and not retried while size and mtime stay.
  std::optional<std::uint64_t> duration(const std::filesystem::path& path, const struct stat& meta);

  // How many probes this cache has run (hits run none).
  std::size_t probes() const { return probes_.load(std::memory_order_relaxed); }

 private:
  struct MTime {
    std::int64_t sec;
    std::int64_t nsec;
    auto operator<=>(const MTime&) const = default;
  };
  using Key = std::tuple<std::string, std::uint64_t, std::optional<MTime>>;

  std::mutex mutex_;
  std::map<Key, std::optional<std::uint64_t>> entries_;
  std::atomic<std::size_t> probes_{0};
};

// A found file before probing: relative name, full path, lstat result.
struct Found {
  std::string name;
  std::filesystem::path path;
  struct stat meta;
};

// The bounded walk (at most 20,000 entries examined; no symbolic links
// followed) and the byte-order sort of the accepted MP3 and FLAC files.
[[nodiscard]] std::vector<Found> walk(const std::filesystem::path& folder);

// The album's files in name order with their durations; files that cannot be
// probed are left out; at most 500. Never fails: unreadable parts are skipped.
[[nodiscard]] std::vector<AudioFile> list_audio(const std::filesystem::path& folder, DurationCache& cache);

}  // namespace files
}  // namespace preview
