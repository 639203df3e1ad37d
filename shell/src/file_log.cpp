#include "shell/file_log.hpp"

#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace shell::log {
namespace fs = std::filesystem;

namespace {

std::tm utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string format_line(std::time_t t, Level level, std::string_view target, std::string_view message) {
  const std::tm tm = utc(t);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level), target, message);
}

struct FileLogger::Impl {
  FileLogConfig cfg;
  std::mutex mutex;  // one record at a time: format, size check, rotation, write
  int fd = -1;
  std::uint64_t size = 0;
  std::string buffer;  // lines not yet written (kept across failed writes)

  explicit Impl(FileLogConfig c) : cfg(std::move(c)) {}
  ~Impl() { close_live(); }

  fs::path live_path() const { return cfg.dir / (cfg.stem + "." + cfg.extension); }

  std::time_t now() const { return cfg.now ? cfg.now() : std::time(nullptr); }

  void close_live() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::expected<void, std::string> open_live() {
    const fs::path p = live_path();
    // Refuses a FIFO or device someone put there instead of waiting on it.
    auto opened = base::file::open_append(p, 0644);
    if (!opened) return std::unexpected(fmt::format("open {}: {}", p.string(), opened.error().message()));
    off_t end = ::lseek(opened->get(), 0, SEEK_END);
    if (end < 0) return std::unexpected(fmt::format("size of {}: {}", p.string(), errno_text(errno)));
    fd = opened->release();
    size = static_cast<std::uint64_t>(end);
    return {};
  }

  // The stamp of a dated copy ("<stem>_<stamp>.<ext>"), or nothing for any other name.
  std::optional<std::string> stamp_of(const std::string& name) const {
    const std::string suffix = "." + cfg.extension;
    if (name.size() < cfg.stem.size() + 1 + suffix.size()) return std::nullopt;
    if (!name.starts_with(cfg.stem) || name[cfg.stem.size()] != '_' || !name.ends_with(suffix)) return std::nullopt;
    return name.substr(cfg.stem.size() + 1, name.size() - cfg.stem.size() - 1 - suffix.size());
  }

  // Deletes the dated copies with the smallest stamps until at most `at_most` remain.
  std::expected<void, std::string> prune(std::size_t at_most) {
    std::vector<std::pair<std::string, fs::path>> dated;
    std::error_code ec;
    for (fs::directory_iterator it(cfg.dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      if (auto stamp = stamp_of(it->path().filename().string())) dated.emplace_back(std::move(*stamp), it->path());
    }
    if (ec) return std::unexpected(fmt::format("list {}: {}", cfg.dir.string(), ec.message()));
    if (dated.size() <= at_most) return {};
    std::sort(dated.begin(), dated.end());  // byte order of the stamps
    for (std::size_t i = 0; i + at_most < dated.size(); ++i) {
      if (!fs::remove(dated[i].second, ec) && ec)
        return std::unexpected(fmt::format("remove {}: {}", dated[i].second.string(), ec.message()));
    }
    return {};
  }

  std::expected<void, std::string> rotate() {
    close_live();
    // One slot is for the copy this rotation makes.
    if (auto r = prune(cfg.keep > 0 ? cfg.keep - 1 : 0); !r) return r;
    const std::tm tm = utc(now());
    const fs::path dated =
        cfg.dir / fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.{}", cfg.stem, tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, cfg.extension);
    std::error_code ec;
    if (fs::exists(dated, ec)) {
      // A second rotation within the same second keeps the first copy aside.
      fs::path bak = dated;
      bak += ".bak";
      fs::rename(dated, bak, ec);
      if (ec) return std::unexpected(fmt::format("rename {}: {}", dated.string(), ec.message()));
    }
    fs::rename(live_path(), dated, ec);
    if (ec) return std::unexpected(fmt::format("rename {}: {}", live_path().string(), ec.message()));
    return open_live();
  }

  // Writes the whole buffer, opening and rotating first as needed; what is not
  // written stays in the buffer for the next record.
  std::expected<void, std::string> flush() {
    if (fd < 0)
      if (auto r = open_live(); !r) return r;
    if (size != 0 && size + buffer.size() > cfg.max_bytes)
      if (auto r = rotate(); !r) return r;
    std::size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        buffer.erase(0, done);
        size += done;
        close_live();  // reopened before the next try
        return std::unexpected(fmt::format("write {}: {}", live_path().string(), errno_text(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    size += done;
    buffer.clear();
    return {};
  }
};

FileLogger::FileLogger(FileLogConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
FileLogger::~FileLogger() = default;

void FileLogger::write(const Record& record) {
  std::lock_guard lock(impl_->mutex);
  impl_->buffer += format_line(impl_->now(), record.level, record.target, record.message);
  if (auto r = impl_->flush(); !r) {
    // The log itself cannot say this; the line stays buffered and goes out with the next record.
    fmt::print(stderr, "quillmarsh log: could not write record \"{}\": {}\n", record.message, r.error());
    std::string& pending = impl_->buffer;
    if (pending.size() > impl_->cfg.max_pending_bytes) {
      // Whole lines go, oldest first.
      std::size_t cut = pending.size() - impl_->cfg.max_pending_bytes;
      const auto nl = pending.find('\n', cut - 1);
      cut = nl == std::string::npos ? pending.size() : nl + 1;
      fmt::print(stderr, "quillmarsh log: dropped {} bytes of unwritten records\n", cut);
      pending.erase(0, cut);
    }
    std::fflush(stderr);
  }
}

std::expected<std::shared_ptr<FileLogger>, std::string> open_file_logger(FileLogConfig cfg) {
  std::error_code ec;
  fs::create_directories(cfg.dir, ec);
  if (ec) return std::unexpected(fmt::format("create log dir {}: {}", cfg.dir.string(), ec.message()));
  auto logger = std::make_shared<FileLogger>(std::move(cfg));
  FileLogger::Impl& impl = *logger->impl_;
  std::lock_guard lock(impl.mutex);
  if (auto r = impl.open_live(); !r) return std::unexpected(r.error());
  // Only an unusable live file stops the log; a rotation or clean-up that fails
  // here is tried again by the first record.
  if (impl.size >= impl.cfg.max_bytes) {
    if (auto r = impl.rotate(); !r) fmt::print(stderr, "quillmarsh log: rotation at start failed: {}\n", r.error());
  } else if (auto r = impl.prune(impl.cfg.keep); !r) {
    fmt::print(stderr, "quillmarsh log: removing old log files failed: {}\n", r.error());
  }
  return logger;
}

std::expected<void, std::string> write_page_record(const shell::Json& args) {
  if (!args.is_object()) return std::unexpected(std::string("log: arguments must be an object"));
  const auto level_it = args.find("level");
  long long n = 0;
  if (level_it != args.end() && level_it->is_number_integer()) {
    n = level_it->get<long long>();
  } else if (level_it != args.end() && level_it->is_number_float()) {
    double d = level_it->get<double>();
    n = (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) ? static_cast<long long>(d) : 0;
  } else {
    return std::unexpected(std::string("log: level must be a number from 1 to 5"));
  }
  if (n < 1 || n > 5) return std::unexpected(fmt::format("log: invalid level {}", level_it->dump()));
  // The page counts 1 trace .. 5 error; the facade counts the other way.
  const Level level = static_cast<Level>(6 - n);
  if (!enabled(level)) return {};

  const auto message_it = args.find("message");
  if (message_it == args.end() || !message_it->is_string())
    return std::unexpected(std::string("log: message must be a string"));
  const std::string& message = message_it->get_ref<const std::string&>();

  std::string target = "webview";
  if (auto it = args.find("location"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("log: location must be a string"));
    target += ":" + escape_line_breaks(it->get_ref<const std::string&>());
  }

  Record r;
  r.level = level;
  r.target = target;
  const std::string escaped = escape_line_breaks(message);  // the record only views it
  r.message = escaped;
  if (auto it = args.find("file"); it != args.end() && it->is_string()) r.file = it->get<std::string>();
  if (auto it = args.find("line"); it != args.end() && it->is_number_unsigned()) r.line = it->get<unsigned>();
  if (auto it = args.find("keyValues"); it != args.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) r.key_values[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  dispatch(r);
  return {};
}

}  // namespace shell::log
