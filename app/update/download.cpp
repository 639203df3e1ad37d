/*
 * Does the file and network work of an update: probes the folder, checks free space and streams
 * the new AppImage to disk while counting and hashing it. The download trusts neither the server's
 * length nor its content; both are compared with the size and checksum passed in. The job's flags
 * are polled between chunks, so a cancel takes effect at the next chunk or at the last check. A
 * failed download may leave a partial file, which the caller has to remove.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "base/file.hpp"

namespace desktop_update {

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  // Appends to the name without a separator, where operator/ would add one: "/opt/A.AppImage" with
  // ".bak" gives "/opt/A.AppImage.bak".
  out += std::string(suffix);
  return out;
}

Result<void> cancelled(const AppImageReplaceJob& job) {
  // Once replacing is set a cancel request is ignored, so nothing stops halfway through the swap.
  if (job.cancel_requested.load() && !job.replacing.load()) return fail("Update cancelled.");
  return {};
}

void emit_progress(const shell::AppHandle& app, std::string_view phase, std::uint64_t received, std::uint64_t total) {
  try {
    app.emit(kProgressEvent, shell::Json{{"phase", phase}, {"received", received}, {"total", total}});
  } catch (...) {
    // The page may be gone; the update goes on without its progress.
  }
}

RemoveOnDrop::~RemoveOnDrop() {
  if (armed_) ::unlink(path_.c_str());
}

}  // namespace desktop_update

namespace desktop_update::download {
namespace {

std::string os_text(std::error_code ec) { return ec.message(); }

UpdateError save_error(std::error_code ec) {
  return UpdateError{fmt::format("Could not save the update: {}", os_text(ec))};
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, in lower case: 0xA3 gives "a3". The checksum comparison is exact, so an
    // upper-case digest would not match.
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Creates the probe exclusively; errno tells why when it fails.
bool create_probe(const std::filesystem::path& probe) {
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

bool directory_writable(const std::filesystem::path& dir) {
  const auto probe = dir / kProbeName;
  if (create_probe(probe)) return true;
  // errno still comes from the failed open. Only a leftover probe is worth a second try; other
  // errors mean the folder cannot be written.
  if (errno != EEXIST) return false;
  ::unlink(probe.c_str());
  return create_probe(probe);
}

bool space_enough(std::uint64_t blocks_available, std::uint64_t fragment_size, std::uint64_t size) {
  std::uint64_t available = 0;
  // A product beyond 64 bits is more space than a size can ask for, so it counts as enough. The
  // sum below goes the other way and is capped at the maximum. With 256 blocks of 4096 bytes,
  // 1048576 are available: size 0 just fits, size 1 does not.
  if (__builtin_mul_overflow(blocks_available, fragment_size, &available)) return true;
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(size, kFreeSpaceReserve, &needed)) needed = std::numeric_limits<std::uint64_t>::max();
  return available >= needed;
}

Result<void> ensure_free_space(const std::filesystem::path& dir, std::uint64_t size, const StatvfsFn& query) {
  const std::string& p = dir.native();
  struct statvfs st {};
  // A NUL inside the path would cut it short at c_str() and query another folder.
  if (p.find('\0') != std::string::npos || query(p.c_str(), &st) != 0) return fail("Could not check free space.");
  if (!space_enough(st.f_bavail, st.f_frsize, size)) return fail("Not enough free space to download the update.");
  return {};
}

Result<std::uint64_t> download_partial(const shell::AppHandle& app, const AppImageReplaceJob& job,
                                       const UpdateClient& client, const std::string& url,
                                       const std::filesystem::path& partial, std::string_view sha256,
                                       std::uint64_t size) {
  if (auto c = cancelled(job); !c) return std::unexpected(c.error());
  emit_progress(app, "downloading", 0, size);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail("Could not save the update: SHA-256 is not available");

  base::file::Fd file;
  std::uint64_t received = 0, reported = 0;
  std::optional<UpdateError> stop;  // why the body was refused

  // The file is opened once the answer is a success, before its first chunk.
  auto open_file = [&]() -> bool {
    file = base::file::Fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
      stop = save_error(base::file::last_error());
      return false;
    }
    return true;
  };
  bool opened = false;
  auto answer = get_following(client, url, {}, std::nullopt, [&](std::string_view chunk) {
    if (!opened) {
      opened = true;
      if (!open_file()) return false;
    }
    if (auto c = cancelled(job); !c) {
      stop = c.error();
      return false;
    }
    std::uint64_t next = 0;
    if (__builtin_add_overflow(received, chunk.size(), &next)) next = std::numeric_limits<std::uint64_t>::max();
    received = next;
    // Checked before hashing and writing, so the file never grows past the published size. With
    // size 10 and 8 bytes received, a chunk of 4 makes 12 and is refused with 8 on disk.
    if (received > size) {
      stop = UpdateError{"Downloaded file is larger than the published size."};
      return false;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    if (auto w = base::file::write_all(file.get(), chunk); !w) {
      stop = save_error(w.error());
      return false;
    }
    // Limits events to one per kProgressStep bytes or more. Chunks of 200000 bytes report at
    // 600000 and then at 1200000; the rest is reported after the loop.
    if (received - reported >= kProgressStep) {
      emit_progress(app, "downloading", received, size);
      reported = received;
    }
    return true;
  });
  // Looked at before the answer, so a refusal from the callback keeps its own message instead of
  // appearing as a network error.
  if (stop) return std::unexpected(*stop);
  if (!answer) return fail(fmt::format("Could not download the update: {}", answer.error().text));
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("Could not download the update ({} {}).", answer->status, answer->reason));
  if (!opened && !open_file()) return std::unexpected(*stop);  // an empty body

  if (received != reported) emit_progress(app, "downloading", received, size);
  if (::fsync(file.get()) != 0) return std::unexpected(save_error(base::file::last_error()));
  file.reset();

  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0) return std::unexpected(save_error(base::file::last_error()));
  // Both the bytes counted and the bytes on disk must equal the size, which also catches a body
  // that ended early.
  if (static_cast<std::uint64_t>(st.st_size) != size || received != size)
    return fail("Downloaded file does not match the published size.");

  emit_progress(app, "verifying", size, size);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  if (hex(md, md_len) != sha256) return fail("Downloaded file does not match the published checksum.");

  // Last chance to honour a cancel that arrived while the file was being synced or verified.
  if (auto c = cancelled(job); !c) return std::unexpected(c.error());
  return received;
}

}  // namespace desktop_update::download
