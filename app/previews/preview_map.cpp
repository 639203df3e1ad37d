#include "previews/preview_map.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "library/library.hpp"

namespace preview_map {

namespace fs = std::filesystem;

// Held around every read-modify-write of the file; never taken by readers.
std::mutex WRITE_LOCK;

namespace {

constexpr std::string_view kFileName = "preview-hosting.json";
// How old a file's change time must be before its stamp alone stands for its
// content (see OfferedFolders::current).
constexpr std::int64_t kTrustAfterNs = 2'000'000'000;
constexpr auto kPruneEvery = std::chrono::minutes(1);

// A FIFO, socket or device (a socket cannot even be opened, so the read
// fails otherwise than for a FIFO).
bool is_special(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

struct Loaded {
  HostingState state;
  bool present_but_invalid = false;  // a file is there that does not read as a state
  std::error_code not_regular;       // set when a FIFO, socket or device stands in its place
};

bool is_dir_now(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);  // follows symbolic links
}

// The state this process last read from or wrote to a file, with the file's
// bytes then. Bytes that are the same are the same state, and comparing them
// costs little next to parsing them, which with a large library made every
// change and every reconcile pay for a full parse.
struct Recent {
  fs::path path;
  std::string bytes;
  HostingState state;
};
std::mutex RECENT_MUTEX;
Recent RECENT;

void remember(const fs::path& path, std::string bytes, HostingState state) {
  std::lock_guard lock(RECENT_MUTEX);
  RECENT = Recent{path, std::move(bytes), std::move(state)};
}

std::mutex READS_MUTEX;
std::map<fs::path, std::uint64_t> READS;  // reads of each file (a few paths a process)

// `take`: the caller is about to change the state and write it, which puts
// it back; until then it is not kept (saves a copy of a large library).
Loaded load(const fs::path& path, bool take = false) {
  {
    std::lock_guard lock(READS_MUTEX);
    ++READS[path];
  }
  auto bytes = base::file::read_all(path);
  if (!bytes) {
    const std::error_code e = bytes.error();
    if (e == base::file::FileErrc::NotRegular || is_special(path))
      return {HostingState{}, true, make_error_code(base::file::FileErrc::NotRegular)};
    const bool missing = e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
    return {HostingState{}, !missing, {}};
  }
  {
    std::lock_guard lock(RECENT_MUTEX);
    if (RECENT.path == path && RECENT.bytes == *bytes) {
      if (!take) return {RECENT.state, false, {}};
      Loaded loaded{std::move(RECENT.state), false, {}};
      RECENT = Recent{};
      return loaded;
    }
  }
  auto s = parse_state(*bytes);
  if (!s) return {HostingState{}, true, {}};
  if (!take) remember(path, std::move(*bytes), *s);
  return {std::move(*s), false, {}};
}

// When each file's recorded folders were last checked, under WRITE_LOCK.
std::map<fs::path, std::chrono::steady_clock::time_point> LAST_PRUNE;

// Drops the folders that are gone. A folder that has gone only costs its
// entry (the host and the reconcile check each folder they use), while the
// check is a stat per recorded folder: it runs on a file's first change in
// this process and then at most once every kPruneEvery, not on every change.
void prune(const fs::path& path, HostingState& state) {
  const auto now = std::chrono::steady_clock::now();
  auto [last, first] = LAST_PRUNE.try_emplace(path, now);
  if (!first && now - last->second < kPruneEvery) return;
  last->second = now;
  std::erase_if(state.dirs, [](const auto& entry) { return !is_dir_now(entry.second); });
}

// The copy an invalid file is moved to before defaults replace it.
fs::path bad_path(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  return bad;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// One normal path component, as the usual path parsing sees the text: no
// root, a leading "." counts, later "." components and empty ones do not.
std::optional<std::string> one_folder_name(std::string_view text) {
  if (text.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  std::size_t start = 0, index = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      if (part == "." && index > 0) {
        // skipped, as the parsing does after the first component
      } else if (part == "." || part == "..") {
        return std::nullopt;
      } else {
        names.push_back(part);
      }
      ++index;
    }
    start = end + 1;
  }
  if (names.size() != 1) return std::nullopt;
  return std::string(names.front());
}

}  // namespace

std::expected<fs::path, std::string> state_path(const shell::AppHandle& app) {
  auto dir = library::app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kFileName;
}

HostingState read_state(const fs::path& path) { return load(path).state; }

std::uint64_t state_file_reads(const fs::path& path) {
  std::lock_guard lock(READS_MUTEX);
  auto it = READS.find(path);
  return it == READS.end() ? 0 : it->second;
}

namespace {

// The file's new bytes, once they are in place.
std::expected<std::string, std::string> write_file(const fs::path& path, const HostingState& state) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("preview hosting dir: " + library::os_error_text(ec));
  }
  auto bytes = encode_state(state);
  if (!bytes) return std::unexpected("preview hosting encode: " + bytes.error());
  // Flushed before the rename: after a crash the file is the old state or the
  // new one, never an empty file that would drop the folders and offers. The
  // temporary name is this writer's alone, so another instance of the program
  // writing at the same moment can neither truncate it nor rename it away.
  // Not a secret: the umask decides the mode, as for the other data files.
  auto written = base::file::replace_unique(path, *bytes, base::file::WriteMode{0666, false});
  if (!written) return std::unexpected("preview hosting write: " + library::os_error_text(written.error().code));
  return std::move(*bytes);
}

}  // namespace

std::expected<void, std::string> write_state(const fs::path& path, const HostingState& state) {
  auto bytes = write_file(path, state);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  remember(path, std::move(*bytes), state);
  return {};
}

std::expected<void, std::string> update_state_with(const fs::path& path,
                                                   const std::function<void(HostingState&)>& change) {
  std::lock_guard lock(WRITE_LOCK);
  // Another instance of the program may be changing the same file: the lock
  // beside it keeps whole read-modify-write cycles apart, and the file is
  // read only once it is held.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("preview hosting dir: " + library::os_error_text(ec));
  }
  auto shared = base::file::lock_shared_file(path);
  if (!shared) return std::unexpected("preview hosting write: " + library::os_error_text(shared.error()));
  Loaded loaded = load(path, /*take=*/true);
  if (loaded.not_regular) {
    // Someone put a FIFO, socket or device there: nothing of ours to keep
    // aside, and nothing a write should silently replace.
    return std::unexpected(
        fmt::format("preview hosting read: {}: {}", path.native(), library::os_error_text(loaded.not_regular)));
  }
  if (loaded.present_but_invalid) {
    // The node keeps the blocks of the offers pinned: rather than let the
    // defaults overwrite a file we could not read, keep it aside for repair.
    // The newest bad copy wins; an older one is replaced.
    std::error_code ec;
    fs::rename(path, bad_path(path), ec);
    if (ec) return std::unexpected("preview hosting write: " + library::os_error_text(ec));
  }
  HostingState& state = loaded.state;
  prune(path, state);
  change(state);
  auto bytes = write_file(path, state);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  remember(path, std::move(*bytes), std::move(state));
  return {};
}

bool add_offer(HostingState& state, const std::string& hash) { return state.offers.insert(hash).second; }

bool withdraw_offer(HostingState& state, const std::string& hash) { return state.offers.erase(hash) > 0; }

void record_measure(HostingState& state, std::uint64_t kbits, std::string address) {
  state.uplink = UplinkMeasure{kbits, unix_now(), std::move(address)};
}

void set_override(HostingState& state, std::optional<std::uint64_t> kbits) { state.uplink_override_kbits = kbits; }

std::optional<std::uint64_t> uplink_rate(const HostingState& state) {
  if (state.uplink_override_kbits) return state.uplink_override_kbits;
  if (state.uplink) return state.uplink->kbits;
  return std::nullopt;
}

std::shared_ptr<const HostingState> OfferedFolders::current() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    static const auto defaults = std::make_shared<const HostingState>();  // no file yet
    return defaults;
  }
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  const Stamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
  std::lock_guard lock(mutex_);
  if (state_ && trusted_ && stamp == stamp_) return state_;
  // Read after the stat: what is kept is never older than the stamp it is
  // kept under, so a later change always shows as another stamp.
  state_ = std::make_shared<const HostingState>(read_state(path_));
  stamp_ = stamp;
  // Any change of a file sets its change time to the clock, which only the
  // kernel writes, in steps as coarse as a few milliseconds. A file changed
  // within that step of the read could change again without a new stamp, so
  // a recent one is read again until it has aged; older, its next change is
  // bound to carry a later change time.
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  trusted_ = stamp.ctime_ns + kTrustAfterNs < ns(now);
  return state_;
}

std::optional<fs::path> OfferedFolders::folder(const std::string& content_hash) {
  const std::shared_ptr<const HostingState> state = current();
  if (!state->offers.contains(content_hash)) return std::nullopt;
  auto it = state->dirs.find(content_hash);
  if (it == state->dirs.end() || !is_dir_now(it->second)) return std::nullopt;
  return fs::path(it->second);
}

std::expected<void, std::string> preview_map_record(const shell::AppHandle& app, const std::string& content_hash,
                                                    const std::string& dir, const std::optional<std::string>& subdir) {
  auto hash = normalize_content_hash(content_hash);
  if (!hash) return std::unexpected(std::string("Invalid content hash."));
  const std::string_view base_dir = base::text::trim(dir);
  if (!base_dir.starts_with('/')) return std::unexpected(std::string("Album folder must be an absolute path."));
  fs::path target(base_dir);
  if (subdir) {
    const std::string_view sub = base::text::trim(*subdir);
    if (!sub.empty()) {
      auto name = one_folder_name(sub);
      if (!name) return std::unexpected(std::string("Album subfolder must be one folder name."));
      target /= *name;
    }
  }
  // The system calls would stop at a NUL and resolve a different folder.
  if (library::has_nul(target.native())) return std::unexpected(fmt::format("Album folder: {}", library::kNulInPath));
  std::error_code ec;
  const fs::path canonical = fs::canonical(target, ec);
  if (ec) return std::unexpected("Album folder: " + library::os_error_text(ec));
  if (!fs::is_directory(canonical, ec)) return std::unexpected(std::string("Album folder is not a directory."));
  auto path = state_path(app);
  if (!path) return std::unexpected(path.error());
  return update_state(*path, [&](HostingState& s) { s.dirs[*hash] = canonical.native(); });
}

std::expected<PreviewHostingStatus, std::string> preview_hosting_status(const shell::AppHandle& app) {
  auto path = state_path(app);
  if (!path) return std::unexpected(path.error());
  const HostingState state = read_state(*path);
  return PreviewHostingStatus{state.hosting, state.offers.size()};
}

std::expected<void, std::string> preview_hosting_set(const shell::AppHandle& app, bool enabled) {
  auto path = state_path(app);
  if (!path) return std::unexpected(path.error());
  return update_state(*path, [&](HostingState& s) { s.hosting = enabled; });
}

void to_json(shell::Json& j, const PreviewHostingStatus& s) {
  j = shell::Json::object();
  j["hosting"] = s.hosting;
  j["offers"] = s.offers;
}

}  // namespace preview_map
