/*
 * Checks the file logger against a real folder and a clock the tests set by hand, so that line
 * stamps and the names of rotated copies can be compared exactly. The fixture owns both: a test
 * opens a logger on them, often after planting files or folders that shape the next rotation,
 * writes records and reads the folder back. The logger is still open at that point, so a line must
 * be in the file when write returns. Page records take a longer way, through one process-wide
 * logger that is pointed at the test's own logger for a while.
 */
#include "shell/file_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace shell::log {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 2097152;
constexpr std::time_t kJan31 = 1738332309;  // 2025-01-31 14:05:09 UTC

struct TempDir {
  TempDir() {
    // mkdtemp writes the name it chose over the X's, so it needs a buffer it may change.
    std::string tmpl = (fs::temp_directory_path() / "qm-log-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code a file system error does not throw, which matters because an exception
    // leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Reads raw bytes; a file that cannot be opened gives the same empty string as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are in place before a logger is opened on them.
void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

Record record(Level level, std::string_view target, std::string_view message) {
  Record r;
  r.level = level;
  r.target = target;
  r.message = message;
  return r;
}

class FileLogTest : public ::testing::Test {
 protected:
  FileLogConfig config(std::uint64_t max_bytes = kLimit, std::size_t keep = 4) {
    FileLogConfig cfg;
    cfg.dir = tmp.path / "logs";
    cfg.max_bytes = max_bytes;
    cfg.keep = keep;
    // The callback reads the fixture, so a logger must not be written to after its fixture is
    // gone.
    cfg.now = [this] { return clock.load(); };
    return cfg;
  }
  // A failure is recorded with its error text and returned as null, because ASSERT cannot be used
  // in a function with a result; callers check the pointer before they use it.
  std::shared_ptr<FileLogger> open(FileLogConfig cfg) {
    auto r = open_file_logger(std::move(cfg));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : nullptr;
  }
  fs::path dir() const { return tmp.path / "logs"; }
  fs::path live() const { return dir() / "quillmarsh.log"; }

  TempDir tmp;
  std::atomic<std::time_t> clock{kJan31};
};

// The clock is read as UTC, down to the last second of a leap day. An empty message still leaves
// the space after the target. A line break in the message goes through unchanged here; only page
// records have theirs escaped.
TEST(FileLogFormat, LineLayout) {
  struct Case {
    std::time_t t;
    Level level;
    std::string target, message, line;
  } cases[] = {
      {kJan31, Level::Warn, "app_lib", "kubo start deferred: boom",
       "[2025-01-31][14:05:09][WARN][app_lib] kubo start deferred: boom\n"},
      {0, Level::Error, "app_lib::webview_watch", "", "[1970-01-01][00:00:00][ERROR][app_lib::webview_watch] \n"},
      {951782400 + 86399, Level::Info, "webview:main.ts", "two\nlines",
       "[2000-02-29][23:59:59][INFO][webview:main.ts] two\nlines\n"},
      {kJan31, Level::Info, "t", "{} braces stay", "[2025-01-31][14:05:09][INFO][t] {} braces stay\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.t, c.level, c.target, c.message), c.line);
}

TEST_F(FileLogTest, CreatesFolderAndAppendsToTheLiveFile) {
  auto cfg = config();
  cfg.dir = tmp.path / "a" / "b" / "logs";
  fs::create_directories(cfg.dir);
  write_file(cfg.dir / "quillmarsh.log", "earlier\n");
  auto logger = open(cfg);
  ASSERT_TRUE(logger);
  logger->write(record(Level::Info, "app_lib", "one"));
  // 61 seconds turn 14:05:09 into 14:06:10, which shows that the stamp is taken per record and not
  // at open.
  clock += 61;
  logger->write(record(Level::Error, "app_lib::sidecar", "two"));
  EXPECT_EQ(read_file(cfg.dir / "quillmarsh.log"),
            "earlier\n"
            "[2025-01-31][14:05:09][INFO][app_lib] one\n"
            "[2025-01-31][14:06:10][ERROR][app_lib::sidecar] two\n");

  auto fresh = config();
  fresh.dir = tmp.path / "x" / "y" / "z";
  // None of the three nested folders exists yet. Opening creates them and an empty live file
  // before any record is written.
  ASSERT_TRUE(open(fresh));
  EXPECT_TRUE(fs::is_regular_file(fresh.dir / "quillmarsh.log"));
}

TEST_F(FileLogTest, AFifoAtTheLiveFileIsRefusedNotWaitedOn) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo(live().c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, so a plain open would hang the test.
  // The open helper is not used because it would count the expected error as a failure.
  auto r = open_file_logger(config());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();
}

// The rule is existing size plus new line greater than the limit. The line here is 50 bytes, so
// 2097102 existing bytes give exactly 2097152 and stay, while 2097103 give one more and rotate.
// After a rotation the old bytes are whole in the dated file and the live file holds just the new
// line.
TEST_F(FileLogTest, RotatesOnlyWhenTheSumPassesTheLimit) {
  const std::string message = "limit check";
  const std::string line = format_line(kJan31, Level::Info, "app_lib", message);
  struct Case {
    std::uint64_t existing;
    bool rotates;
  } cases[] = {
      {kLimit - line.size(), false},     // sum exactly at the limit
      {kLimit - line.size() + 1, true},  // one byte past it
      {kLimit - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    // Each case needs an empty folder, or the dated file of an earlier case would be found by the
    // next.
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(live(), std::string(c.existing, 'p'));
    auto logger = open(config());
    ASSERT_TRUE(logger);
    logger->write(record(Level::Info, "app_lib", message));
    const fs::path dated = dir() / "quillmarsh_2025-01-31_14-05-09.log";
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(dated), c.existing);
      EXPECT_EQ(read_file(live()), line);
    } else {
      EXPECT_FALSE(fs::exists(dated));
      EXPECT_EQ(fs::file_size(live()), kLimit);
    }
  }
}

// A line longer than the limit is neither cut nor refused. The live file is empty at that point,
// so it is not rotated either: that would only leave an empty dated copy.
TEST_F(FileLogTest, OversizedRecordGoesWholeIntoAnEmptyFile) {
  auto logger = open(config());
  ASSERT_TRUE(logger);
  const std::string big(kLimit + 1000, 'b');
  logger->write(record(Level::Info, "app_lib", big));
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"quillmarsh.log"});
  EXPECT_EQ(read_file(live()), format_line(kJan31, Level::Info, "app_lib", big));

  // The next record does not fit beside it.
  clock += 1;
  logger->write(record(Level::Info, "app_lib", "after"));
  EXPECT_EQ(read_file(live()), format_line(kJan31 + 1, Level::Info, "app_lib", "after"));
  // The stamp in the name is the time of the rotation, 14:05:10, not that of the record inside.
  EXPECT_EQ(fs::file_size(dir() / "quillmarsh_2025-01-31_14-05-10.log"),
            format_line(kJan31, Level::Info, "app_lib", big).size());
}

// Open is stricter than write: a write may fill the file to exactly the limit, but a file found at
// that size is moved away at once.
TEST_F(FileLogTest, LiveFileAtTheLimitIsRotatedAtOpen) {
  fs::create_directories(dir());
  write_file(live(), std::string(kLimit, 'o'));
  auto logger = open(config());
  ASSERT_TRUE(logger);
  EXPECT_EQ(fs::file_size(live()), 0u);
  EXPECT_EQ(fs::file_size(dir() / "quillmarsh_2025-01-31_14-05-09.log"), kLimit);
  logger->write(record(Level::Warn, "app_lib", "first"));
  EXPECT_EQ(read_file(live()), "[2025-01-31][14:05:09][WARN][app_lib] first\n");
}

TEST_F(FileLogTest, RotationBlockedAtOpenIsRetriedByTheFirstRecord) {
  fs::create_directories(dir());
  write_file(live(), std::string(kLimit, 'o'));
  // The dated name is a folder whose .bak slot is a non-empty folder: the renames fail.
  const fs::path dated = dir() / "quillmarsh_2025-01-31_14-05-09.log";
  fs::create_directories(dated);
  // The inner x matters: rename can put a folder over an empty folder, so an empty .bak would not
  // block anything.
  fs::create_directories(dir() / "quillmarsh_2025-01-31_14-05-09.log.bak" / "x");
  testing::internal::CaptureStderr();
  auto logger = open(config());
  // A blocked rotation is reported on stderr but does not fail the open; the logger comes back
  // with the full file still in place.
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(logger);
  EXPECT_EQ(fs::file_size(live()), kLimit);

  fs::remove_all(dated);
  fs::remove_all(dir() / "quillmarsh_2025-01-31_14-05-09.log.bak");
  logger->write(record(Level::Info, "app_lib", "first"));
  EXPECT_EQ(fs::file_size(dated), kLimit);
  EXPECT_EQ(read_file(live()), "[2025-01-31][14:05:09][INFO][app_lib] first\n");
}

TEST_F(FileLogTest, DatedCopiesArePrunedAndOtherFilesLeftAlone) {
  fs::create_directories(dir());
  // Anything named stem + "_" + text + ".log" counts, the empty stamp included.
  const std::vector<std::string> dated = {
      "quillmarsh_.log",
      "quillmarsh_2025-01-02_00-00-00.log",
      "quillmarsh_2025-01-03_00-00-00.log",
      "quillmarsh_2025-01-04_00-00-00.log",
      "quillmarsh_someone-else.log",
  };
  const std::vector<std::string> foreign = {
      "kubo.stdout.log",     "ceramic-one.stderr.log", "quillmarsh-notes.log", "quillmarsh_2020.log.bak",
      "quillmarsh_2020.txt", "quillmarsh.log.old",     "other_2020.log",
  };
  // Each file holds its own name, so the last check can tell that the foreign ones were not
  // rewritten.
  for (const auto& n : dated) write_file(dir() / n, n);
  for (const auto& n : foreign) write_file(dir() / n, n);
  fs::create_directories(dir() / "quillmarsh_0000.log");  // a folder is not a log file

  auto logger = open(config());
  ASSERT_TRUE(logger);
  std::set<std::string> expected(foreign.begin(), foreign.end());
  // Five dated files against a keep of 4: the first is removed at open, before any record. The
  // folder quillmarsh_0000.log neither counts nor goes.
  expected.insert(dated.begin() + 1, dated.end());
  expected.insert({"quillmarsh.log", "quillmarsh_0000.log"});
  EXPECT_EQ(names_in(dir()), expected);

  // A rotation keeps three older copies beside the new one.
  write_file(live(), std::string(100, 'l'));
  // The 100 bytes in the live file and a line of 56 make 156, past the limit of 150.
  auto small = open(config(150));
  ASSERT_TRUE(small);
  small->write(record(Level::Info, "app_lib", "forces a rotation"));
  expected.erase("quillmarsh_2025-01-02_00-00-00.log");
  expected.insert("quillmarsh_2025-01-31_14-05-09.log");
  EXPECT_EQ(names_in(dir()), expected);
  for (const auto& n : foreign) EXPECT_EQ(read_file(dir() / n), n);
}

// With a limit of 60 the first line, 58 bytes, fits alone and each later one forces a rotation.
// The clock stands still, so the second rotation wants a name already in use; the file there moves
// to .bak instead of being overwritten.
TEST_F(FileLogTest, SecondRotationInTheSameSecondKeepsTheFirstAsBak) {
  auto logger = open(config(60));
  ASSERT_TRUE(logger);
  const std::string dated = "quillmarsh_2025-01-31_14-05-09.log";
  logger->write(record(Level::Info, "t", "first record, long enough"));
  logger->write(record(Level::Info, "t", "second record, rotates"));
  logger->write(record(Level::Info, "t", "third record, rotates"));
  EXPECT_EQ(read_file(dir() / (dated + ".bak")), format_line(kJan31, Level::Info, "t", "first record, long enough"));
  EXPECT_EQ(read_file(dir() / dated), format_line(kJan31, Level::Info, "t", "second record, rotates"));
  EXPECT_EQ(read_file(live()), format_line(kJan31, Level::Info, "t", "third record, rotates"));

  // The .bak no longer counts as a dated copy: later rotations never remove it.
  for (int i = 0; i < 6; ++i) {
    clock += 1;
    logger->write(record(Level::Info, "t", "more and more records"));
  }
  auto names = names_in(dir());
  EXPECT_TRUE(names.count(dated + ".bak"));
  // Six more rotations bring the dated copies to seven, pruned to the 4 that config keeps; the
  // live file is the fifth name ending in .log.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".log"); }), 5);
}

// A record that cannot be written is held in memory and also shown on stderr. The live file is
// left as it was, not pushed past its limit: 58 bytes there and 47 new ones would exceed 60.
TEST_F(FileLogTest, FailedWriteIsKeptAndRetriedWithTheNextRecord) {
  auto logger = open(config(60));
  ASSERT_TRUE(logger);
  logger->write(record(Level::Info, "t", "first record, long enough"));
  // Block the rotation: the dated name is taken by a folder whose .bak slot is a non-empty folder.
  const fs::path dated = dir() / "quillmarsh_2025-01-31_14-05-09.log";
  fs::create_directories(dated);
  fs::create_directories(dir() / "quillmarsh_2025-01-31_14-05-09.log.bak" / "x");

  testing::internal::CaptureStderr();
  logger->write(record(Level::Warn, "t", "blocked record"));
  const std::string note = testing::internal::GetCapturedStderr();
  EXPECT_NE(note.find("blocked record"), std::string::npos) << note;
  EXPECT_EQ(read_file(live()), format_line(kJan31, Level::Info, "t", "first record, long enough"));

  fs::remove_all(dated);
  fs::remove_all(dir() / "quillmarsh_2025-01-31_14-05-09.log.bak");
  testing::internal::CaptureStderr();
  logger->write(record(Level::Info, "t", "recovered"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(dated), format_line(kJan31, Level::Info, "t", "first record, long enough"));
  // The held line and the new one go out together, in their original order. Their 47 and 42 bytes
  // exceed the limit of 60, yet both land in the freshly emptied file, as one oversized record
  // would.
  EXPECT_EQ(read_file(live()), format_line(kJan31, Level::Warn, "t", "blocked record") +
                                   format_line(kJan31, Level::Info, "t", "recovered"));
}

TEST_F(FileLogTest, ConcurrentWritersNeverInterleave) {
  // Every call of the clock is a new second, so every rotation has a stamp of its own.
  auto cfg = config(4096, 100000);
  // The keep of 100000 leaves nothing to prune, so no record is lost before the count at the end.
  cfg.now = [this] { return clock.fetch_add(1); };
  auto logger = open(cfg);
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8, kRecords = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Thread, index and length depend on each other, so a line mixed from two records shows:
        // index 8, for example, must carry 40 + 1 * 11 = 51 x's.
        std::string msg = "w" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(40 + (i % 7) * 11, 'x');
        logger->write(record(Level::Info, "app_lib::t" + std::to_string(t), msg));
      }
    });
  }
  // The files may be listed only after all writers are done, since a rotation renames them.
  for (auto& th : threads) th.join();

  const std::regex shape(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[app_lib::t(\d)\] w(\d)-(\d+)-(x+))");
  std::set<std::pair<int, int>> seen;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir())) {
    ++files;
    EXPECT_LE(e.file_size(), 4096u + 200u) << e.path();
    std::istringstream in(read_file(e.path()));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      // The first number comes from the target and the second from the message; they differ if two
      // records were mixed.
      ASSERT_EQ(m[1], m[2]) << line;
      int t = std::stoi(m[2]), i = std::stoi(m[3]);
      EXPECT_EQ(m[4].length(), 40 + (i % 7) * 11) << line;
      EXPECT_TRUE(seen.insert({t, i}).second) << line;
    }
  }
  // insert refuses a pair seen before, so 2000 entries mean that each record was found exactly
  // once.
  EXPECT_EQ(seen.size(), std::size_t{kThreads} * kRecords);
  EXPECT_GT(files, 10u);
}

// The facade keeps its logger for the life of the process; this one forwards to
// whatever the current test points it at.
class Forwarder : public Logger {
 public:
  // The lock is held while forwarding, so target cannot be swapped in the middle of a write.
  // Records that arrive with no target are dropped.
  void write(const Record& r) override {
    std::lock_guard lock(mutex);
    if (target) target->write(r);
  }
  std::mutex mutex;
  std::shared_ptr<Logger> target;
};

// install is tried once per process and its outcome kept: if it was refused, every later call
// returns null as well.
std::shared_ptr<Forwarder> forwarder() {
  static std::shared_ptr<Forwarder> f = [] {
    auto p = std::make_shared<Forwarder>();
    return install(p) ? p : nullptr;
  }();
  return f;
}

TEST_F(FileLogTest, PageRecordsPassTheSameLevelFilter) {
  auto fwd = forwarder();
  ASSERT_TRUE(fwd) << "another logger was installed in this process first";
  auto logger = open(config());
  ASSERT_TRUE(logger);
  {
    std::lock_guard lock(fwd->mutex);
    fwd->target = logger;
  }
  set_max_level(Level::Info);

  // ok says that the call was accepted, not that a line was written: levels 1 and 2 succeed but
  // fall below Info. Levels outside 1 to 5, a level given as text and a missing level or message
  // are errors. A null location counts as none, and file, line and keyValues leave no trace in the
  // output.
  struct Case {
    Json args;
    bool ok;
  } cases[] = {
      {{{"level", 1}, {"message", "trace"}}, true},
      {{{"level", 2}, {"message", "debug"}}, true},
      {{{"level", 3}, {"message", "info"}}, true},
      {{{"level", 4},
        {"message", "careful"},
        {"location", "src/app.ts:12"},
        {"file", "app.ts"},
        {"line", 12},
        {"keyValues", {{"k", "v"}}}},
       true},
      {{{"level", 5}, {"message", "broken"}, {"location", nullptr}}, true},
      // A page cannot forge a line of its own: breaks are written escaped.
      {{{"level", 3}, {"message", "a\n[2025-01-31][14:05:09][ERROR][app_lib] forged\r\n"}, {"location", "x\ny"}}, true},
      {{{"level", 6}, {"message", "too high"}}, false},
      {{{"level", 0}, {"message", "too low"}}, false},
      {{{"level", "4"}, {"message", "text level"}}, false},
      {{{"message", "no level"}}, false},
      {{{"level", 3}}, false},
  };
  for (const auto& c : cases) {
    auto r = write_page_record(c.args);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.args.dump();
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  {
    // The forwarder outlives this test, while the logger's clock reads the fixture, so the logger
    // is detached before the fixture goes.
    std::lock_guard lock(fwd->mutex);
    fwd->target = nullptr;
  }
  // Six calls were accepted but only four lines appear. The last record stays on one line, its
  // breaks written as backslash and letter in location and message alike.
  EXPECT_EQ(read_file(live()),
            "[2025-01-31][14:05:09][INFO][webview] info\n"
            "[2025-01-31][14:05:09][WARN][webview:src/app.ts:12] careful\n"
            "[2025-01-31][14:05:09][ERROR][webview] broken\n"
            "[2025-01-31][14:05:09][INFO][webview:x\\ny] a\\n[2025-01-31][14:05:09][ERROR][app_lib] forged\\r\\n\n");
}

// The 500 held lines are 42 to 44 bytes each, about 21,900 in all, against a bound of 1000, so old
// ones have to be dropped while the log stays blocked.
TEST_F(FileLogTest, UnwritableLogKeepsABoundedRetryBuffer) {
  auto cfg = config(60);
  cfg.max_pending_bytes = 1000;
  auto logger = open(cfg);
  ASSERT_TRUE(logger);
  logger->write(record(Level::Info, "t", "first record, long enough"));
  // Every rotation fails from here on (see FailedWriteIsKeptAndRetriedWithTheNextRecord).
  const fs::path dated = dir() / "quillmarsh_2025-01-31_14-05-09.log";
  fs::create_directories(dated);
  fs::create_directories(dir() / "quillmarsh_2025-01-31_14-05-09.log.bak" / "x");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 500; ++i) logger->write(record(Level::Info, "t", "pending " + std::to_string(i)));
  (void)testing::internal::GetCapturedStderr();

  fs::remove_all(dated);
  fs::remove_all(dir() / "quillmarsh_2025-01-31_14-05-09.log.bak");
  testing::internal::CaptureStderr();
  logger->write(record(Level::Info, "t", "recovered"));
  (void)testing::internal::GetCapturedStderr();
  // What comes out after the recovery is whole lines, the newest ones, within the bound.
  const std::string text = read_file(live());
  // The bound covers the held text; the record that ends the blockage comes on top of it.
  EXPECT_LE(text.size(), 1000u + format_line(kJan31, Level::Info, "t", "recovered").size());
  // Starting with a stamp shows that the oldest text was dropped at a line boundary, not in the
  // middle of a line.
  EXPECT_TRUE(text.starts_with("[2025-01-31]")) << text.substr(0, 80);
  EXPECT_NE(text.find("] pending 499\n"), std::string::npos);
  EXPECT_EQ(text.find("] pending 0\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("] recovered\n"));
}

}  // namespace
}  // namespace shell::log
