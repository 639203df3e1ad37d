#include "desktop/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/config.hpp"
#include "library/library.hpp"
#include "nodes/kubo/kubo.hpp"
#include "nodes/sidecar_process.hpp"

namespace diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogFiles[] = {"quillmarsh.log", "kubo.stderr.log", "kubo.stdout.log",
                                          "ceramic-one.stderr.log", "ceramic-one.stdout.log"};

bool only_white_space(std::string_view s) { return base::text::trim(s).empty(); }

shell::Json path_or_null(const std::optional<fs::path>& p) {
  if (!p) return nullptr;
  return base::text::lossy_utf8(p->native());
}

// Where reading can start and still see the last `keep` lines whole: just
// after the (keep + 1)-th line break from the end. Found by reading backwards,
// so a log of gigabytes costs a few blocks. Only the last kTailReadCap bytes
// are searched; when they hold fewer lines, reading starts after their first
// line break (at the window's start when there is none).
off_t tail_start(int fd, off_t size, std::size_t keep) {
  const off_t floor = std::max<off_t>(0, size - static_cast<off_t>(kTailReadCap));
  char block[65536];
  std::size_t breaks = 0;
  off_t earliest_break = -1;
  off_t end = size;
  while (end > floor) {
    const off_t begin = std::max<off_t>(floor, end - static_cast<off_t>(sizeof block));
    const ssize_t n = ::pread(fd, block, static_cast<std::size_t>(end - begin), begin);
    if (n != end - begin) return floor;
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (block[i] != '\n') continue;
      earliest_break = begin + i;
      if (++breaks == keep + 1) return begin + i + 1;
    }
    end = begin;
  }
  if (floor == 0) return 0;
  return earliest_break >= 0 ? earliest_break + 1 : floor;
}

}  // namespace

std::string file_tail(const fs::path& file, std::size_t keep) {
  // Links are followed; a FIFO, a device or a folder gives no section, and
  // the open never waits on one.
  auto fd = base::file::open_regular(file);
  if (!fd) return {};
  // Up to the size seen now: a log still being written cannot keep this going.
  const off_t size = ::lseek(fd->get(), 0, SEEK_END);
  LineTail tail(keep);
  char buffer[8192];
  for (off_t at = size > 0 ? tail_start(fd->get(), size, keep) : 0; at < size;) {
    const ssize_t n =
        ::pread(fd->get(), buffer, static_cast<std::size_t>(std::min<off_t>(sizeof buffer, size - at)), at);
    if (n < 0 && errno == EINTR) continue;
    // An I/O error ends the reading; what was read before still counts.
    if (n <= 0) break;
    tail.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    at += n;
  }
  std::string joined;
  bool first = true;
  for (const auto& line : tail.finish()) {
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  return only_white_space(joined) ? std::string() : joined;
}

std::string log_tail(const fs::path& log_dir) {
  std::string out;
  for (auto name : kLogFiles) {
    const std::string text = file_tail(log_dir / name);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += "----- ";
    out += name;
    out += " -----\n";
    out += text;
  }
  return out;
}

shell::Json collect_diagnostics(const shell::AppHandle& app, library::LibraryState& library_state) {
  std::optional<fs::path> log_dir;
  if (auto d = app.paths().app_log_dir()) {
    log_dir = *d;
    std::error_code ec;
    fs::create_directories(*log_dir, ec);  // a failure leaves the folder named but empty
  }
  std::optional<fs::path> root;
  if (auto r = library::ensure_library_root(app, &library_state)) root = *r;
  std::string tail = log_dir ? log_tail(*log_dir) : std::string();

  shell::Json report = shell::Json::object();
  report["version"] = config::kVersion;
  report["flavor"] = config::kProductName;
  auto kubo_path = sidecar::last_resolved("kubo");
  auto ceramic_path = sidecar::last_resolved("ceramic-one");
  report["kuboPath"] = kubo_path ? shell::Json(base::text::lossy_utf8(*kubo_path)) : shell::Json(nullptr);
  report["ceramicPath"] = ceramic_path ? shell::Json(base::text::lossy_utf8(*ceramic_path)) : shell::Json(nullptr);
  report["libraryRoot"] = path_or_null(root);
  report["logDir"] = path_or_null(log_dir);
  std::optional<std::string> fail;
  if (root) fail = kubo::read_kubo_fail_notes(*root / ".quillmarsh-ipfs");
  report["kuboFail"] = fail ? shell::Json(base::text::lossy_utf8(*fail)) : shell::Json(nullptr);
  report["logTail"] = std::move(tail);
  return report;
}

}  // namespace diagnostics
