#pragma once
// File I/O shared by every module: an owning descriptor, errno as an error
// code, whole writes and reads, and the durable replace that keeps either the
// old or the new complete file after a crash.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base::file {

// Owns one file descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// errno as an error code of the system category.
[[nodiscard]] std::error_code last_error();

// Writes every byte, going on after short writes and EINTR.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view data);
// Errors of our own beside errno's.
enum class FileErrc { NotRegular = 1, TooLarge };
[[nodiscard]] const std::error_category& file_category();
[[nodiscard]] std::error_code make_error_code(FileErrc e);

// Opens a regular file for reading. Anyone may have put something else at the
// path: the open never blocks (a FIFO would wait for a writer), and a device,
// FIFO or socket (NotRegular) or a folder (EISDIR) is refused before a byte is
// read. The descriptor keeps O_NONBLOCK, which regular files ignore.
[[nodiscard]] std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path);

// Opens (creating with `mode` less the umask) a log file for appending.
// Anyone may have put something else at the path: the open never blocks (a
// FIFO would wait for a reader), and a device, FIFO or socket (NotRegular) or
// a folder (EISDIR) is refused before a byte is written.
[[nodiscard]] std::expected<Fd, std::error_code> open_append(const std::filesystem::path& path, mode_t mode);

// What read_all takes at most unless told otherwise: far above any state file
// of ours, far below what would hurt to hold.
inline constexpr std::size_t kDefaultReadCap = std::size_t{64} << 20;

// The whole content of a regular file of at most `cap` bytes. Anyone may have
// put something else at the path: the open never blocks (a FIFO), and a
// device, FIFO, socket or folder is refused (NotRegular, EISDIR for a folder)
// before a byte is read; a longer file is refused (TooLarge), never read whole.
[[nodiscard]] std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path,
                                                                   std::size_t cap = kDefaultReadCap);

// Which step of a durable write failed.
enum class Step { Open, Write, Sync, Rename };
struct WriteError {
  Step step;
  std::error_code code;
};

struct WriteMode {
  mode_t mode = 0600;
  // The file gets exactly `mode`, whatever the umask; off: the umask applies.
  bool exact = true;
};

// Creates or truncates `path`, writes all bytes and fsyncs it. A symbolic link
// in its place is never followed (the open fails), and whatever else is not a
// regular file is refused (NotRegular) without blocking on it (a FIFO).
[[nodiscard]] std::expected<void, WriteError> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                                           WriteMode mode = {});

// Writes `bytes` to the temporary file `tmp` (a leftover one, or a link planted
// there, is removed first), fsyncs it, renames it onto `target` and syncs the
// folder, so the rename itself reaches the disk.
[[nodiscard]] std::expected<void, WriteError> replace(const std::filesystem::path& tmp,
                                                      const std::filesystem::path& target, std::string_view bytes,
                                                      WriteMode mode = {});

// Like replace, with a temporary sibling "<target>.tmp.<pid>.<random>" that
// no other writer, in this process or another, can be using; it is removed
// again when the write fails.
[[nodiscard]] std::expected<void, WriteError> replace_unique(const std::filesystem::path& target,
                                                             std::string_view bytes, WriteMode mode = {});

// fsync of a folder (errors ignored: not every file system supports it).
void sync_dir(const std::filesystem::path& dir);

// An exclusive advisory lock (flock) on a lock file, held until the object goes
// away. Other processes, and other opens of the file in this one, wait for it.
// Closing the descriptor releases the lock, so a crashed holder never leaves
// it taken.
class Lock {
 public:
  Lock() = default;
  explicit Lock(Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] bool held() const { return fd_.valid(); }

 private:
  Fd fd_;
};

// Opens `path` (created 0600 when missing, never through a symbolic link) and
// waits for its exclusive lock. The file is left in place for good: removing
// it would let one process lock the unlinked file while the next locks a new
// one.
[[nodiscard]] std::expected<Lock, std::error_code> lock_exclusive(const std::filesystem::path& path);

// The cross-process lock of a file that several instances of the program
// share: "<target>.lock" beside it, held around each read-modify-write. Once it
// is held, temporary siblings of `target` ("<name>.tmp", "<name>.tmp.*") can
// only be leftovers of writers that died, and are removed.
[[nodiscard]] std::expected<Lock, std::error_code> lock_shared_file(const std::filesystem::path& target);

// Removes the temporary siblings of `target` ("<name>.tmp", "<name>.tmp.*")
// that writers killed mid-write left. Only for a caller holding the lock that
// every writer of `target` takes, so that none of them is in use.
void remove_temp_leftovers(const std::filesystem::path& target);

}  // namespace base::file

template <>
struct std::is_error_code_enum<base::file::FileErrc> : std::true_type {};
