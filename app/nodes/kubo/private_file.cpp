/*
 * Writes a file so that its bytes are on disk before the call succeeds, swaps such a file in for
 * another, and reads whole files back. replace runs write_synced on the temporary path first, so
 * the target changes only by the rename. A write error names the step that failed along with the
 * system's error code.
 */
#include "nodes/kubo/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kubo::private_file {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, WriteError> write_synced(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(WriteError{Step::Open, last_error()});
  // A file left over from an earlier attempt may carry wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    // Taken before close, which may overwrite errno.
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(WriteError{Step::Open, ec});
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered: of 10000 bytes with 4096 taken, the next round
    // offers the remaining 5904.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(WriteError{Step::Write, ec});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(WriteError{Step::Sync, ec});
  }
  // A write error can surface as late as close, so it counts as a failed sync.
  if (::close(fd) != 0) return std::unexpected(WriteError{Step::Sync, last_error()});
  return {};
}

std::expected<void, WriteError> replace(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                        std::string_view bytes) {
  if (auto r = write_synced(tmp, bytes); !r) return r;
  // A rename works only within one file system, so tmp and target must share it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(WriteError{Step::Rename, last_error()});
  // The rename itself reaches the disk with the folder.
  auto dir = target.parent_path();
  // A bare file name has an empty parent, hence ".". A failed folder sync is not reported, as the
  // new file is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kubo::private_file
