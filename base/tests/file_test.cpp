// File I/O on real temporary files: whole writes and reads, the durable
// replace with its modes, and links planted where a temporary file goes.
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace f = base::file;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-file-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Runs `body` in a child process that SIGALRM ends after `seconds`, so a call
// that would block for good fails the test instead of hanging it. The exit
// code is what `body` returns; a signal that ended the child gives -signal.
int in_child_within(unsigned seconds, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

TEST(File, FdClosesOnceAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    f::Fd a(raw);
    f::Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with b
}

TEST(File, WriteAllAndReadAllRoundTripLargeData) {
  TempDir dir;
  const auto p = dir.path / "big";
  std::string data(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  {
    f::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(f::write_all(fd.get(), data));
  }
  auto back = f::read_all(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  EXPECT_EQ(f::read_all(dir.path / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(f::read_all(dir.path).error(), std::errc::is_a_directory);
}

TEST(File, ReplaceWritesExactModeAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path / "config", tmp = dir.path / "config.tmp";
  const mode_t old = ::umask(0);
  // A leftover temporary file with a wide mode.
  {
    f::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_TRUE(f::write_all(fd.get(), "stale stale stale"));
  }
  ASSERT_TRUE(f::replace(tmp, target, "new"));
  ::umask(old);
  EXPECT_EQ(*f::read_all(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(File, ReplaceWithUmaskMode) {
  TempDir dir;
  const mode_t old = ::umask(022);
  ASSERT_TRUE(f::replace(dir.path / "p.tmp", dir.path / "p", "{}", {.mode = 0666, .exact = false}));
  ::umask(old);
  EXPECT_EQ(mode_of(dir.path / "p"), 0644u);
}

TEST(File, PlantedLinksAreNeverWrittenThrough) {
  TempDir dir;
  const auto outside = dir.path / "outside";
  {
    f::Fd fd(::open(outside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f::write_all(fd.get(), "keep"));
  }
  // Temporary file of a replace: the link is removed, the outside file kept.
  fs::create_symlink(outside, dir.path / "t.tmp");
  ASSERT_TRUE(f::replace(dir.path / "t.tmp", dir.path / "t", "new"));
  EXPECT_EQ(*f::read_all(outside), "keep");
  EXPECT_EQ(*f::read_all(dir.path / "t"), "new");
  // A direct write refuses the link.
  fs::create_symlink(outside, dir.path / "w");
  auto w = f::write_synced(dir.path / "w", "new");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().step, f::Step::Open);
  EXPECT_EQ(*f::read_all(outside), "keep");
}

// What someone may have put where a file of ours goes: a FIFO nobody reads,
// and one that someone reads (whatever is written would reach them).
struct PlantedFifos {
  explicit PlantedFifos(const fs::path& dir) : lonely(dir / "lonely.fifo"), read(dir / "read.fifo") {
    made = ::mkfifo(lonely.c_str(), 0600) == 0 && ::mkfifo(read.c_str(), 0600) == 0;
    if (made) reader = f::Fd(::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    made = made && reader;
  }
  // Nothing reached the reader.
  bool untouched() const {
    char byte;
    return ::read(reader.get(), &byte, 1) <= 0;
  }
  fs::path lonely, read;
  f::Fd reader;
  bool made = false;
};

TEST(File, WriteSyncedRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const PlantedFifos fifos(dir.path);
  ASSERT_TRUE(fifos.made);
  const auto &lonely = fifos.lonely, &read = fifos.read, sock = dir.path / "sock";
  f::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    std::error_code want;
  };
  const Case cases[] = {
      {lonely, f::FileErrc::NotRegular},  // would wait for a reader forever
      {read, f::FileErrc::NotRegular},
      {sock, f::FileErrc::NotRegular},
      {dir.path, std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    const int code = in_child_within(10, [&] {
      auto w = f::write_synced(c.path, "state");
      if (w) return 1;
      if (w.error().step != f::Step::Open) return 2;
      return w.error().code.default_error_condition() == c.want.default_error_condition() ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << c.path << (code == -SIGALRM ? ": blocked" : "");
  }
  EXPECT_TRUE(fifos.untouched());
}

TEST(File, AppendRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const PlantedFifos fifos(dir.path);
  ASSERT_TRUE(fifos.made);
  const auto &lonely = fifos.lonely, &read = fifos.read, device = dir.path / "null";
  fs::create_symlink("/dev/null", device);
  struct Case {
    fs::path path;
    std::error_code want;
  };
  const Case cases[] = {
      {lonely, f::FileErrc::NotRegular},  // would wait for a reader forever
      {read, f::FileErrc::NotRegular},    // would hand the log to whoever reads
      {device, f::FileErrc::NotRegular},
      {dir.path, std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    const int code = in_child_within(10, [&] {
      auto fd = f::open_append(c.path, 0600);
      if (fd) return 1;
      return fd.error().default_error_condition() == c.want.default_error_condition() ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << c.path << (code == -SIGALRM ? ": blocked" : "");
  }

  // A log file: created with the mode, appended to after what it holds, and
  // handed out as an ordinary blocking descriptor.
  const auto log = dir.path / "daemon.log";
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = f::open_append(log, 0600);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(f::write_all(fd->get(), line));
  }
  EXPECT_EQ(f::read_all(log).value_or(""), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
  EXPECT_TRUE(fifos.untouched());
}

TEST(File, ReplaceReportsTheFailingStep) {
  TempDir dir;
  auto r = f::replace(dir.path / "no-such-dir" / "x.tmp", dir.path / "x", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, f::Step::Open);
  // Renaming a file onto a non-empty folder fails at the rename.
  fs::create_directories(dir.path / "full" / "inside");
  r = f::replace(dir.path / "y.tmp", dir.path / "full", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, f::Step::Rename);
}

TEST(File, LockExcludesOtherProcessesAndIsReleasedOnDestruction) {
  TempDir dir;
  const auto lock_path = dir.path / "data.lock", counter = dir.path / "counter";
  ASSERT_TRUE(f::replace(dir.path / "counter.tmp", counter, "0"));
  // Each child adds one to the counter file many times, reading and writing it
  // in separate steps; only mutual exclusion keeps every increment.
  constexpr int kChildren = 4, kRounds = 200;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = f::lock_exclusive(lock_path);
        if (!lock || !lock->held()) ::_exit(2);
        auto text = f::read_all(counter);
        if (!text) ::_exit(3);
        const std::string next = std::to_string(std::stoi(*text) + 1);
        f::Fd fd(::open(counter.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd || !f::write_all(fd.get(), next)) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(*f::read_all(counter), std::to_string(kChildren * kRounds));

  // Held: another open of the file cannot take it; released with the object;
  // the lock file stays, private.
  f::Fd probe(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(probe);
  {
    auto lock = f::lock_exclusive(lock_path);
    ASSERT_TRUE(lock);
    EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(mode_of(lock_path), 0600u);
}

TEST(File, LockRefusesALinkAndAMissingFolder) {
  TempDir dir;
  const auto outside = dir.path / "outside";
  ASSERT_TRUE(f::replace(dir.path / "o.tmp", outside, "keep"));
  fs::create_symlink(outside, dir.path / "planted.lock");
  EXPECT_EQ(f::lock_exclusive(dir.path / "planted.lock").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(*f::read_all(outside), "keep");
  EXPECT_EQ(f::lock_exclusive(dir.path / "missing" / "x.lock").error(), std::errc::no_such_file_or_directory);
}

TEST(File, ReadAllRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir.path / "state.json", zero = dir.path / "zero.json", big = dir.path / "big";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  {
    f::Fd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd && f::write_all(fd.get(), std::string(1000, 'x')));
  }
  struct Case {
    fs::path path;
    std::size_t cap;
    std::error_code want;
  };
  const Case cases[] = {
      {fifo, f::kDefaultReadCap, f::FileErrc::NotRegular},  // would wait for a writer forever
      {zero, f::kDefaultReadCap, f::FileErrc::NotRegular},  // would grow without bound
      {dir.path, f::kDefaultReadCap, std::make_error_code(std::errc::is_a_directory)},
      {big, 999, f::FileErrc::TooLarge},
  };
  for (const auto& c : cases) {
    auto r = f::read_all(c.path, c.cap);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path << ": " << r.error().message();
  }
  EXPECT_EQ(f::make_error_code(f::FileErrc::NotRegular).message(), "not a regular file");
  EXPECT_EQ(f::read_all(big, 1000).value().size(), 1000u);  // the cap itself is allowed
  // A procfs file says size 0 but has content: read by what arrives.
  EXPECT_FALSE(f::read_all("/proc/self/status").value().empty());
}

TEST(File, SharedFileWritersInSeveralProcessesLoseNothing) {
  TempDir dir;
  const auto target = dir.path / "shared.json";
  // Leftovers of a writer that died: removed once the lock is held.
  ASSERT_TRUE(f::write_synced(dir.path / "shared.json.tmp", "old"));
  ASSERT_TRUE(f::write_synced(dir.path / "shared.json.tmp.123.abcd", "old"));
  ASSERT_TRUE(f::write_synced(dir.path / "shared.json.tmpfile", "not ours"));
  ASSERT_TRUE(f::replace_unique(target, ""));
  constexpr int kChildren = 4, kRounds = 60;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = f::lock_shared_file(target);
        if (!lock) ::_exit(2);
        auto text = f::read_all(target);
        if (!text) ::_exit(3);
        if (!f::replace_unique(target, *text + char('a' + c))) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string text = f::read_all(target).value();
  ASSERT_EQ(text.size(), std::size_t{kChildren * kRounds});
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(std::count(text.begin(), text.end(), char('a' + c)), kRounds);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"shared.json", "shared.json.lock", "shared.json.tmpfile"}));
}
