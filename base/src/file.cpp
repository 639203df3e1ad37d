#include "base/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base::file {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code last_error() { return {errno, std::system_category()}; }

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

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

std::expected<void, WriteError> write_open(Fd fd, std::string_view bytes, WriteMode mode) {
  // A file left over from an earlier attempt may carry wider permissions.
  if (mode.exact && ::fchmod(fd.get(), mode.mode) != 0) return std::unexpected(WriteError{Step::Open, last_error()});
  if (auto w = write_all(fd.get(), bytes); !w) return std::unexpected(WriteError{Step::Write, w.error()});
  if (::fsync(fd.get()) != 0) return std::unexpected(WriteError{Step::Sync, last_error()});
  if (::close(fd.release()) != 0) return std::unexpected(WriteError{Step::Sync, last_error()});
  return {};
}

}  // namespace

std::expected<void, WriteError> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                             WriteMode mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode.mode));
  if (!fd) return std::unexpected(WriteError{Step::Open, last_error()});
  return write_open(std::move(fd), bytes, mode);
}

std::expected<void, WriteError> replace(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                        std::string_view bytes, WriteMode mode) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(WriteError{Step::Open, last_error()});
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.mode));
  if (!fd) return std::unexpected(WriteError{Step::Open, last_error()});
  if (auto w = write_open(std::move(fd), bytes, mode); !w) return w;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(WriteError{Step::Rename, last_error()});
  sync_dir(target.parent_path());
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::expected<Lock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_error());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return Lock(std::move(fd));
}

}  // namespace base::file
