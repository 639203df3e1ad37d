/*
 * Reads, writes, replaces and locks files over POSIX descriptors, reporting failures as error
 * codes, with the failed step added for writes. Opens by path that are meant for ordinary files go
 * through one check that turns away directories, FIFOs and devices. Replacement writes a temporary
 * file beside the target, syncs it and renames it over the target. Cooperating processes serialize
 * on a separate lock file, and taking that lock also clears temporary files left by interrupted
 * runs.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace base::file {

// The old descriptor is closed before the new one is stored, so passing the one already held would
// leave a closed number here.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Must run straight after the failed call, before another call can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Loops because write may take only part of the data. After an error, the bytes already written
// stay in the file.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "base::file"; }
  std::string message(int e) const override {
    switch (static_cast<FileErrc>(e)) {
      case FileErrc::NotRegular: return "not a regular file";
      case FileErrc::TooLarge: return "file too large";
    }
    return "file error";
  }
};

}  // namespace

const std::error_category& file_category() {
  // Error categories compare by address, so all codes must share this one instance.
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

namespace {

// Opens `path` with `flags` (the access mode and more) only when it is a
// regular file. O_NONBLOCK: opening a FIFO would otherwise wait for a writer
// (reading) or a reader (writing); without a reader the open for writing
// fails with ENXIO, as it does for a socket.
std::expected<Fd, std::error_code> open_regular_as(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  Fd fd(::open(path.c_str(), O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags, mode));
  if (!fd && errno == ENXIO) return std::unexpected(make_error_code(FileErrc::NotRegular));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file opened even if
  // the path is swapped meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileErrc::NotRegular));
  return fd;
}

}  // namespace

std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path) {
  return open_regular_as(path, O_RDONLY);
}

// A file of exactly cap bytes is accepted, one byte more is refused; nothing partial is returned.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path, std::size_t cap) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  // st_size is only a hint (procfs files say 0, a file may grow): the cap is
  // enforced on what is actually read.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(make_error_code(FileErrc::TooLarge));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(make_error_code(FileErrc::TooLarge));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Takes over the descriptor and returns only once the data is synced and closed. With mode.exact,
// fchmod also undoes what the umask removed at creation.
std::expected<void, WriteError> write_open(Fd fd, std::string_view bytes, WriteMode mode) {
  // A file left over from an earlier attempt may carry wider permissions.
  if (mode.exact && ::fchmod(fd.get(), mode.mode) != 0) return std::unexpected(WriteError{Step::Open, last_error()});
  if (auto w = write_all(fd.get(), bytes); !w) return std::unexpected(WriteError{Step::Write, w.error()});
  if (::fsync(fd.get()) != 0) return std::unexpected(WriteError{Step::Sync, last_error()});
  // Closed by hand because the destructor would drop the error; release keeps it from closing the
  // same number twice.
  if (::close(fd.release()) != 0) return std::unexpected(WriteError{Step::Sync, last_error()});
  return {};
}

}  // namespace

// Truncates and rewrites in place, so a failure midway leaves the target empty or partial; replace
// avoids that. A symbolic link as the last path component is refused.
std::expected<void, WriteError> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                             WriteMode mode) {
  auto fd = open_regular_as(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode.mode);
  if (!fd) return std::unexpected(WriteError{Step::Open, fd.error()});
  return write_open(std::move(*fd), bytes, mode);
}

std::expected<Fd, std::error_code> open_append(const std::filesystem::path& path, mode_t mode) {
  auto fd = open_regular_as(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!fd) return fd;
  // Writers (a daemon that inherits it among them) expect an ordinary descriptor.
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

// Readers of target see the old content or the new, never a mixture, since rename swaps the name
// in one step. Both paths must lie on one file system. A failure after tmp is created leaves it
// behind, and two callers must not use the same tmp at once.
std::expected<void, WriteError> replace(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                        std::string_view bytes, WriteMode mode) {
  // Removing a leftover first lets O_EXCL insist on a brand-new file, which takes over no content,
  // owner or permissions.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(WriteError{Step::Open, last_error()});
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.mode));
  if (!fd) return std::unexpected(WriteError{Step::Open, last_error()});
  if (auto w = write_open(std::move(fd), bytes, mode); !w) return w;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(WriteError{Step::Rename, last_error()});
  // The rename itself lives in the directory, so that is synced too; a failure here is not
  // reported.
  sync_dir(target.parent_path());
  return {};
}

// Process id and eight random bytes make the temporary name, such as "a.json.tmp.1234." plus 16
// hex digits, so concurrent writers don't collide. The name must keep the ".tmp." form that
// remove_temp_leftovers looks for.
std::expected<void, WriteError> replace_unique(const std::filesystem::path& target, std::string_view bytes,
                                               WriteMode mode) {
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return std::unexpected(WriteError{Step::Open, std::make_error_code(std::errc::io_error)});
  std::string name = target.filename().string() + ".tmp." + std::to_string(::getpid()) + ".";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : tag) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  const std::filesystem::path tmp = target.parent_path() / name;
  auto r = replace(tmp, target, bytes, mode);
  if (!r) (void)::unlink(tmp.c_str());
  return r;
}

// An empty path means the current directory, as parent_path gives for a bare file name.
void sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Waits without limit until the lock is free. flock ties it to the open file, so the kernel drops
// it when the descriptor closes, even if the process dies.
std::expected<Lock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_error());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return Lock(std::move(fd));
}

// Locks "a.json.lock" for "a.json": replace puts a new file under the target's name, so a lock on
// the target itself would stay with the old one. Leftovers are removed only once the lock is held,
// when no cooperating writer can be using them.
std::expected<Lock, std::error_code> lock_shared_file(const std::filesystem::path& target) {
  auto lock = lock_exclusive(std::filesystem::path(target.string() + ".lock"));
  if (lock) remove_temp_leftovers(target);
  return lock;
}

// Call with the target's lock held, or a temporary file still being written may vanish. For
// "a.json" it removes "a.json.tmp" and "a.json.tmp.7.ab" but keeps "a.json.tmpx". A directory
// error just ends the scan.
void remove_temp_leftovers(const std::filesystem::path& target) {
  const std::string stem = target.filename().string() + ".tmp";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == stem || name.starts_with(stem + ".")) (void)::unlink(it->path().c_str());
  }
}

}  // namespace base::file
