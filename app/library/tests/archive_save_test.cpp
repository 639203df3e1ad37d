// Archive saves against a gateway on 127.0.0.1 that streams tar archives:
// reservations, downloads, progress events, failures and aborts, in process
// and through qm-invoke.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "library/archive_save.hpp"
#include "library/release_crypto.hpp"
#include "library/tar.hpp"
#include "testing/http_server.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using archive_save::ArchiveSaveState;
using archive_save::DownloadRequest;
using qm_test::slurp;
using Clock = std::chrono::steady_clock;

// 64 hex digits, which make the 32 bytes that parse_release_key wants; a shorter text such as
// "0x1234" is refused in RefusalsAndFailures.
constexpr const char* kKeyHex = "1f2e3d4c5b6a79880123456789abcdef0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Builds a whole archive in memory: one header for the QmRoot folder, then a header and padded
// data for each file, then the end mark. The given paths are written as they are, so callers must
// put "QmRoot/" in front themselves. An empty list still yields the folder entry, which is how the
// "no files" case is made.
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string s = tar::gnu_header("QmRoot", '5', 0, 0755, 0);
  for (const auto& [path, data] : files) {
    s += tar::gnu_header(path, '0', data.size(), 0644, 1700000000);
    std::string d = data;
    // Tar data fills whole 512-byte blocks, so the size is rounded up: 3 bytes become (3 + 511) /
    // 512 * 512 = 512, while 0 stays 0 and 512 stays 512. The header keeps the true size, from
    // which a reader knows how much is padding.
    d.resize((d.size() + 511) / 512 * 512, '\0');
    s += d;
  }
  // Two zero blocks of 512 bytes end a tar archive.
  return s + std::string(1024, '\0');
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Random data also
// keeps a misplaced or undeciphered piece from looking like the right one by chance.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A gateway that streams stored archives in 16 KiB pieces, `pause` ms apart
// when asked, or stalls after the first piece until released.
class TarGateway {
 public:
  // The route is set up before the port is bound, and the constructor returns once the server
  // runs, so a test can use url() at once. The handler keeps `this`, so the object has to stay
  // where it was built.
  TarGateway() {
    server_.Get(R"(/ipfs/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      // Counted before the name is looked up, so redirects and 404 answers count too. Tests wait
      // on this number to know that a client has got as far as asking.
      ++requests_;
      // The target is a name the tests fill with a good archive, so a client that followed the
      // redirect would succeed and the expected "(302)" error would not appear.
      if (name == "moved") return res.set_redirect("/ipfs/album", 302);
      std::string body;
      {
        // The lock covers just the lookup and the copy. Streaming then works on its own copy, so a
        // slow or stalled answer does not hold up put().
        std::lock_guard lock(mutex_);
        auto it = files_.find(name);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      const int pause = req.has_param("pause") ? std::stoi(req.get_param_value("pause")) : 0;
      const bool stall = req.has_param("stall");
      // The server calls the provider again with a growing offset until body.size() bytes are out.
      // That happens after this handler has returned, which is why the body and both settings are
      // captured by value.
      res.set_content_provider(body.size(), "application/x-tar",
                               [this, body, pause, stall](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                 // The last piece is shorter: for a body of 100000 bytes, offset
                                 // 98304 leaves 1696.
                                 const std::size_t n = std::min<std::size_t>(16384, body.size() - off);
                                 if (!sink.write(body.data() + off, n)) return false;
                                 // The wait follows the write, so the client already holds the
                                 // first 16 KiB when the body stops. After release() the loop ends
                                 // at its first check, and later pieces go out without delay.
                                 if (stall) {
                                   // Up to 20 s, until the test lets go or the client leaves.
                                   for (int i = 0; i < 2000 && !released_ && sink.is_writable(); ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 } else if (pause) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                 }
                                 return true;
                               });
    });
    // The system picks a free port, so test programs running side by side do not collide. Binding
    // happens before the thread starts, which means port_ is set before anything can read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // released_ is set first, so a provider that is stalling leaves its loop. Otherwise the join
  // would wait for that answer, as the server finishes its running handlers before
  // listen_after_bind returns.
  ~TarGateway() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  void put(const std::string& name, std::string data) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(data);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }
  void release() { released_ = true; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::atomic<int> requests_{0};
  std::atomic<bool> released_{false};
};

// An application handle whose save dialog answers `chosen` and whose events are kept.
class Host : public qm_test::PathsOnlyHost {
 public:
  std::optional<fs::path> save_file(const std::string& title, const std::string& name) override {
    std::lock_guard lock(mutex);
    dialogs.emplace_back(title, name);
    return chosen;
  }
  // The name is copied out of the view because the event is read long after this call. The time is
  // taken on arrival, for the check on the spacing of progress events.
  void emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload, Clock::now()});
  }
  struct Event {
    std::string name;
    shell::Json payload;
    Clock::time_point at;
  };
  std::mutex mutex;
  // Empty stands for a cancelled dialog, which is also the state a new host starts in.
  std::optional<fs::path> chosen;
  std::vector<std::pair<std::string, std::string>> dialogs;
  std::vector<Event> events;
};

// Members are destroyed in reverse order, so `state` goes first and can drop its open part files
// while `dir` still exists.
struct Fixture {
  qm_test::TempDir dir{"asave"};
  std::shared_ptr<Host> host = std::make_shared<Host>();
  shell::AppHandle app{host};
  ArchiveSaveState state;

  // Makes the dialog answer dir/name and opens a reservation there. The result has two layers: an
  // error outside, and an empty optional inside for a cancelled dialog. Either one fails the test
  // and gives 0, an id that no reservation has, since counting starts at 1.
  std::uint64_t reserve(const std::string& name) {
    host->chosen = dir / name;
    auto r = archive_save::archive_save_begin(app, state, name);
    EXPECT_TRUE(r && *r) << (r ? "cancelled" : r.error().text());
    return r && *r ? (*r)->id : 0;
  }
  // With the defaults this asks for a plain tar without a key, its top folder renamed to "Album".
  fs_download::Result<std::string> download(std::uint64_t id, const std::string& url, const std::string& format = "tar",
                                            std::optional<std::string> key = {}, const std::string& root = "Album") {
    return archive_save::archive_save_download(app, state, DownloadRequest{id, url, root, std::move(key), format});
  }
};

// Puts success and failure into one string, so a single comparison checks both that a call failed
// and why; an unexpected success shows up as the saved path.
std::string text_of(const fs_download::Result<std::string>& r) { return r ? *r : r.error().text(); }

// Whether some process holds a flock on the file, read from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 00:2b:5678 0 EOF") without taking one.
bool flock_held(const fs::path& file) {
  struct stat st {};
  // A file that does not exist is held by nobody, so polling may begin before the part file is
  // there.
  if (::stat(file.c_str(), &st) != 0) return false;
  std::istringstream locks(slurp("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string index, kind, mode, access, pid, where;
    fields >> index >> kind >> mode >> access >> pid >> where;
    // The last field is device and inode, as in "00:2b:5678". The colon in front of the number
    // keeps inode 678 from matching 5678. A process still waiting for a lock has "->" in the
    // second field and so does not count as a holder.
    if (kind == "FLOCK" && where.ends_with(":" + std::to_string(st.st_ino))) return true;
  }
  return false;
}

TEST(ArchiveSaveDest, Rules) {
  // An empty error means the path is accepted. The reserved folder is matched as a whole path
  // component, so ".quillmarsh-ipfs-old" passes, while the folder itself and what lies in it are
  // refused. A path ending in "/" or ".." names no file.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/a.zip", ""},
      {"a.zip", "save path must be absolute"},
      {"/home/u/.quillmarsh-ipfs/a.zip", "save path must not be inside the sidecar repo (.quillmarsh-ipfs)"},
      {"/home/u/.quillmarsh-ipfs", "save path must not be inside the sidecar repo (.quillmarsh-ipfs)"},
      {"/home/u/.quillmarsh-ipfs-old/a.zip", ""},
      {"/", "save path has no file name"},
      {"/home/u/..", "save path has no file name"},
      {"/home/u/", "save path has no file name"},
  };
  for (const auto& [path, error] : cases) {
    auto r = archive_save::check_dest(path);
    EXPECT_EQ(r ? "" : r.error(), std::string(error)) << path;
  }
  // ".part" goes after the full name and does not replace the extension, so b.tar and b.zip get
  // different part files.
  EXPECT_EQ(archive_save::part_path("/a/b.tar").native(), "/a/b.tar.part");
}

// Ids are handed out on success alone: after four attempts that reserve nothing, the first good
// reservation still gets 1 and the next 2.
TEST(ArchiveSaveBegin, ReservesAndCountsIds) {
  Fixture f;
  // A name that sanitizes to nothing: no dialog.
  auto empty = archive_save::archive_save_begin(f.app, f.state, " ... ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "archive file name is empty");
  EXPECT_TRUE(f.host->dialogs.empty());
  // A cancelled dialog takes no id.
  auto cancelled = archive_save::archive_save_begin(f.app, f.state, "x");
  // A cancel is a success with an empty optional inside, not an error, so the two checks look at
  // different layers.
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // A refused path takes no id and creates nothing.
  f.host->chosen = f.dir / ".quillmarsh-ipfs" / "a.tar";
  auto refused = archive_save::archive_save_begin(f.app, f.state, "a");
  ASSERT_FALSE(refused);
  // The path is judged before anything is created, so not even the parent folder appears.
  EXPECT_FALSE(fs::exists(f.dir / ".quillmarsh-ipfs"));
  // The part file of another save is not truncated, and takes no id.
  ArchiveSaveState other;
  // A second state in the same process plays the other save. It lives to the end of the test, so
  // its hold on the part file is still there when the same name is asked for.
  ASSERT_TRUE(archive_save::open_at(other, f.dir / "busy.tar"));
  // A reservation's part file is empty, so text is put in; otherwise a truncation could not be
  // seen.
  qm_test::write_text(f.dir / "busy.tar.part", "someone else's");
  f.host->chosen = f.dir / "busy.tar";
  auto busy = archive_save::archive_save_begin(f.app, f.state, "busy.tar");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "File exists (os error 17)");
  EXPECT_EQ(slurp(f.dir / "busy.tar.part"), "someone else's");

  f.host->chosen = f.dir / "one.tar";
  auto one = archive_save::archive_save_begin(f.app, f.state, "a/b:c");
  ASSERT_TRUE(one && *one);
  // Comparing the dumped JSON pins the field names and the absence of further fields, as the
  // frontend receives them.
  EXPECT_EQ(shell::Json(**one).dump(), shell::Json({{"id", 1}, {"path", (f.dir / "one.tar").string()}}).dump());
  // The cleaned name "a_b_c" is just the dialog's suggestion; the path the dialog returned,
  // one.tar, decides where the archive goes.
  EXPECT_EQ(f.host->dialogs.back(), std::make_pair(std::string("Save archive"), std::string("a_b_c")));
  EXPECT_TRUE(fs::exists(f.dir / "one.tar.part"));
  // Reserving creates an empty part file and leaves the final name alone, which appears when a
  // download has finished.
  EXPECT_EQ(fs::file_size(f.dir / "one.tar.part"), 0u);
  EXPECT_FALSE(fs::exists(f.dir / "one.tar"));
  EXPECT_EQ(f.reserve("two.zip"), 2u);
}

TEST(ArchiveSaveBegin, UnusedReservationsAreReleased) {
  qm_test::TempDir dir("arel");
  {
    // The inner block ends the state's life, and with it the reservation: its destructor has to
    // remove the part file that no download has used.
    ArchiveSaveState state;
    ASSERT_TRUE(archive_save::open_at(state, dir / "a.tar"));
    EXPECT_TRUE(fs::exists(dir / "a.tar.part"));
  }
  EXPECT_FALSE(fs::exists(dir / "a.tar.part"));
}

// What sits at the part file's name and is not a leftover of ours is refused
// (and kept as it is), without waiting on it; a leftover is taken over and the
// save goes through.
TEST(ArchiveSaveBegin, OnlyALeftoverPartFileIsTakenOver) {
  Fixture f;
  TarGateway gw;
  gw.put("album", tar_of({{"QmRoot/a", "aaa"}}));
  const fs::path outside = f.dir / "outside.txt";
  qm_test::write_text(outside, "keep me");
  // Following this link would empty outside.txt, and following the dangling one below would create
  // "nowhere". The checks after the loop look for both.
  fs::create_symlink(outside, f.dir / "sym.tar.part");
  fs::create_symlink(f.dir / "nowhere", f.dir / "dangling.tar.part");
  // A hard link is a regular file, so the file type alone does not give it away; truncating it
  // would empty outside.txt under its other name.
  fs::create_hard_link(outside, f.dir / "hard.tar.part");
  ASSERT_EQ(::mkfifo((f.dir / "fifo.tar.part").c_str(), 0600), 0);  // opening it to write would wait for a reader
  fs::create_directory(f.dir / "folder.tar.part");
  // The refusals share one error text. Reaching the end of the loop also shows that the fifo did
  // not block the open.
  for (const char* name : {"sym.tar", "dangling.tar", "hard.tar", "fifo.tar", "folder.tar"}) {
    f.host->chosen = f.dir / name;
    auto r = archive_save::archive_save_begin(f.app, f.state, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "File exists (os error 17)") << name;
  }
  EXPECT_EQ(slurp(outside), "keep me");
  EXPECT_EQ(fs::read_symlink(f.dir / "dangling.tar.part"), f.dir / "nowhere");
  EXPECT_FALSE(fs::exists(f.dir / "nowhere"));

  // A plain file with a single name that no process holds counts as a leftover. Its 15 bytes must
  // be gone after the reservation, or the end of old data could survive behind a shorter archive.
  qm_test::write_text(f.dir / "left.tar.part", "half an archive");
  const auto id = f.reserve("left.tar");
  ASSERT_EQ(id, 1u);  // the refusals took no id
  EXPECT_EQ(fs::file_size(f.dir / "left.tar.part"), 0u);
  ASSERT_TRUE(f.download(id, gw.url("/ipfs/album"))) << "download";
  EXPECT_FALSE(fs::exists(f.dir / "left.tar.part"));
  // The gateway's root "QmRoot" is replaced by the requested folder name, and the folder entry
  // itself is not carried over, so the listing has one line.
  auto t = qm_test::run_program({"tar", "-tf", (f.dir / "left.tar").string()});
  EXPECT_EQ(t.out, "Album/a\n") << t.err;
}

// A save killed mid-download leaves its part file; the next save to that name
// takes it over. While another instance holds a part file, it is refused.
TEST(ArchiveSaveInvoke, APartFileLeftByAKilledSaveDoesNotBlockTheName) {
  qm_test::TempDir home("akill");
  TarGateway gw;
  // 100000 bytes take several pieces of 16 KiB, so a stall after the first one leaves the archive
  // incomplete.
  gw.put("album", tar_of({{"QmRoot/a.flac", random_bytes(100000, 5)}}));
  const fs::path target = home / "Album.tar";
  // The home and XDG folders point into the temporary folder, which keeps the harness off the
  // user's real data. QM_HARNESS_SAVE supplies the answer of the save dialog.
  const qm_test::EnvChanges env{{"HOME", home.path().string()},
                                {"XDG_DATA_HOME", (home / "data").string()},
                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                {"QM_HARNESS_SAVE", target.string()}};
  auto call = [](const std::string& cmd, const shell::Json& args) {
    return shell::Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  const auto download = [&](const std::string& path) {
    // The id can be written in advance because each harness process counts from 1 and reserves
    // once before downloading.
    return call("archive_save_download",
                {{"id", 1}, {"url", gw.url(path)}, {"rootDirName", "Album"}, {"format", "tar"}});
  };
  const std::string begin = call("archive_save_begin", {{"fileName", "Album.tar"}});

  // Killed while the body stalls.
  auto killed = qm_test::start_harness({"--script"}, begin + download("/ipfs/album?stall=1"), env);
  // The request goes out after the reservation, so once it has arrived the part file exists and
  // the kill lands in the middle of a save.
  ASSERT_TRUE(qm_test::eventually([&] { return gw.requests() == 1; }));
  // SIGKILL cannot be caught, so no destructor or handler gets to remove the part file.
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  killed.wait();
  // Lets the gateway's stalled handler finish. The flag stays set, so stalling is over for this
  // gateway from here on.
  gw.release();
  ASSERT_TRUE(fs::is_regular_file(target.string() + ".part"));

  // Another instance holds the name (a reservation it keeps while it waits):
  // refused here, the part file untouched.
  auto holder =
      qm_test::start_harness({"--script"}, begin + R"({"wait":"never","match":{},"timeoutMs":20000})" + "\n", env);
  // The part file is already there from the killed save, so its existence says nothing about the
  // holder; the lock does. Testing by taking the lock would risk making the holder's own
  // reservation fail.
  ASSERT_TRUE(qm_test::eventually([&] { return flock_held(target.string() + ".part"); }));
  ArchiveSaveState here;
  auto refused = archive_save::open_at(here, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "File exists (os error 17)");
  ::kill(holder.pid(), SIGKILL);
  // The kernel drops the lock when the process is gone, so waiting here is what frees the name for
  // the next run.
  holder.wait();

  auto again = qm_test::run_harness({"--script"}, begin + download("/ipfs/album"), env, std::chrono::seconds(60));
  ASSERT_EQ(again.status, 0) << again.err;
  std::istringstream lines(again.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The harness answers with one JSON line per command: the reservation first, then the download.
  EXPECT_EQ(shell::Json::parse(first)["ok"]["id"], 1) << first;
  EXPECT_EQ(shell::Json::parse(second).dump(), shell::Json({{"ok", target.string()}}).dump());
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
  auto t = qm_test::run_program({"tar", "-tf", target.string()});
  EXPECT_EQ(t.out, "Album/a.flac\n") << t.err;
}

TEST(ArchiveSaveDownload, WritesTarAndZipWithProgress) {
  Fixture f;
  TarGateway gw;
  const auto key = *release_crypto::parse_release_key(kKeyHex);
  const std::string audio = random_bytes(300000, 1);
  // Enciphers a file as the gateway would hold it. The second argument is the file's path below
  // the root, without "QmRoot/", and the download must arrive at the same text to get the plain
  // bytes back.
  const auto enc = [&](std::string_view plain, std::string_view info) {
    auto out = release_crypto::crypt_release_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), key,
        std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 0);
    return std::string(out.begin(), out.end());
  };
  // The top-level cover is stored plain; everything else enciphered.
  const std::string stream = tar_of({{"QmRoot/01.flac", enc(audio, "01.flac")},
                                     {"QmRoot/cover.jpg", "jpg"},
                                     {"QmRoot/sub/notes.txt", enc("hi", "sub/notes.txt")}});
  // Bytes behind the two zero blocks must neither fail the save nor end up in the result.
  gw.put("album", stream + "trailing garbage after the end blocks");

  for (const std::string format : {"tar", "zip"}) {
    SCOPED_TRACE(format);
    f.host->events.clear();
    const std::string name = "out." + format;
    // A file already at the final name does not block the save; the finished archive replaces it.
    qm_test::write_text(f.dir / name, "an older file");
    const auto id = f.reserve(name);
    // 16 KiB pieces 30 ms apart: well over 250 ms in all.
    auto r = f.download(id, gw.url("/ipfs/album?pause=30"), format, std::string("  ") + kKeyHex + " ", "My Album");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (f.dir / name).string());
    EXPECT_FALSE(fs::exists(f.dir / (name + ".part")));
    ASSERT_GE(f.host->events.size(), 2u);
    for (std::size_t i = 0; i < f.host->events.size(); ++i) {
      EXPECT_EQ(f.host->events[i].name, "archive-save-progress");
      EXPECT_EQ(f.host->events[i].payload["id"], id);
      // The final event is left out, as it reports the finished totals however soon after the one
      // before. With four events, the gaps before the second and the third are checked.
      if (i > 0 && i + 1 < f.host->events.size()) {
        EXPECT_GE(f.host->events[i].at - f.host->events[i - 1].at, std::chrono::milliseconds(250));
      }
    }
    const auto& last = f.host->events.back().payload;
    // The folder entry is not counted as a file. The byte count refers to what came from the
    // gateway, and the lower bound leaves open whether the text after the end blocks is included.
    EXPECT_EQ(last["files"], 3);
    EXPECT_GE(last["bytes"].get<std::uint64_t>(), stream.size());
    // The archive itself, judged by GNU tar or Python.
    if (format == "tar") {
      fs::create_directories(f.dir / "x");
      auto t = qm_test::run_program({"tar", "-xf", (f.dir / name).string(), "-C", (f.dir / "x").string()});
      ASSERT_EQ(t.status, 0) << t.err;
      // Compared inside EXPECT_TRUE so that a failure does not print 300000 random bytes.
      EXPECT_TRUE(slurp(f.dir / "x/My Album/01.flac") == audio);
      EXPECT_EQ(slurp(f.dir / "x/My Album/sub/notes.txt"), "hi");
      EXPECT_EQ(slurp(f.dir / "x/My Album/cover.jpg"), "jpg");
    } else {
      // testzip() returns None when the checksum of each entry matches. The names must come in the
      // order of the tar stream, with no entry for the folders.
      auto p = qm_test::run_program({"python3", "-c",
                                     "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                                     "print(z.namelist(), len(z.read('My Album/01.flac')))",
                                     (f.dir / name).string()});
      EXPECT_EQ(p.out, "['My Album/01.flac', 'My Album/cover.jpg', 'My Album/sub/notes.txt'] 300000\n") << p.err;
    }
  }
}

TEST(ArchiveSaveDownload, RefusalsAndFailures) {
  Fixture f;
  TarGateway gw;
  gw.put("album", tar_of({{"QmRoot/a", "a"}}));
  gw.put("nofiles", tar_of({}));
  const std::string good = gw.url("/ipfs/album");

  // Never reserved: "not open", whatever else is wrong.
  EXPECT_EQ(text_of(f.download(77, "ftp://x", "TAR")), "archive save is not open");

  // An empty key means that none is sent. The error is the full text expected.
  struct Case {
    std::string url, format;
    std::optional<std::string> key;
    std::string error;
  };
  const Case cases[] = {
      {good, "TAR", {}, "unknown archive format: TAR"},
      {good, "tar", "0x1234", "release key must be 32 bytes hex"},
      {gw.url("/ipfs/missing"), "tar", {}, "Failed to fetch archive (404)"},
      {gw.url("/ipfs/moved"), "zip", {}, "Failed to fetch archive (302)"},
      {gw.url("/ipfs/nofiles"), "zip", {}, "Gateway archive has no files."},
  };
  // The same name is reserved each time, which works because a failed download gives up its part
  // file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    f.host->events.clear();
    const auto id = f.reserve("t.tar");
    EXPECT_EQ(text_of(f.download(id, c.url, c.format, c.key)), c.error);
    EXPECT_FALSE(fs::exists(f.dir / "t.tar.part"));
    EXPECT_FALSE(fs::exists(f.dir / "t.tar"));
    // A failed save sends no progress event, not even a final one.
    EXPECT_TRUE(f.host->events.empty());
    // A download uses up its reservation even when it fails, so a second try needs a new
    // archive_save_begin.
    EXPECT_EQ(text_of(f.download(id, good)), "archive save is not open");
  }
  // A key of white space only is no key.
  const auto id = f.reserve("k.tar");
  // If the blanks were taken for a key, this would fail with the "32 bytes hex" error, as the
  // short key above does.
  EXPECT_TRUE(f.download(id, good, "tar", "   "));
}

TEST(ArchiveSaveDownload, BodyCutShort) {
  Fixture f;
  // The whole stream is 102400 bytes: two headers of 512, the data padded to 100352, and 1024 for
  // the end mark.
  const std::string stream = tar_of({{"QmRoot/a", random_bytes(100000, 3)}});
  // The answer carries the first 50000 bytes but gives the full stream size as its length, so the
  // connection ends in the middle of the file's data.
  qm_test::ScriptedServer server(
      {qm_test::ScriptedServer::answer("200 OK", stream.substr(0, 50000), "", stream.size())});
  const auto id = f.reserve("cut.zip");
  auto r = f.download(id, server.url("/ipfs/x"), "zip");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_NE(r.error().text(), "unexpected end of archive");  // the client's own error text comes through
  EXPECT_FALSE(fs::exists(f.dir / "cut.zip.part"));
  EXPECT_FALSE(fs::exists(f.dir / "cut.zip"));
}

TEST(ArchiveSaveAbort, BeforeAndDuringTheDownload) {
  Fixture f;
  TarGateway gw;
  gw.put("album", tar_of({{"QmRoot/a", random_bytes(200000, 4)}}));
  // Unknown id: nothing happens.
  archive_save::abort(f.state, 99);
  // Before: the reservation and its part file go.
  const auto before = f.reserve("b.tar");
  archive_save::abort(f.state, before);
  EXPECT_FALSE(fs::exists(f.dir / "b.tar.part"));
  EXPECT_EQ(text_of(f.download(before, gw.url("/ipfs/album"))), "archive save is not open");
  // During: a stalled body is given up promptly.
  const auto during = f.reserve("d.tar");
  f.host->events.clear();
  // The download blocks in the stalled body, so it runs on its own thread while this one aborts
  // it.
  auto running = std::async(std::launch::async, [&] { return f.download(during, gw.url("/ipfs/album?stall=1")); });
  // Waits until the download has entered itself in `cancels`. An abort before that would meet a
  // mere reservation, which is the case tested above. The map is shared with the download's
  // thread, hence the lock.
  ASSERT_TRUE(qm_test::eventually([&] {
    std::lock_guard lock(f.state.cancels_mutex);
    return f.state.cancels.contains(during);
  }));
  // Gives the first piece time to arrive, so that the abort falls into the stalled read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  archive_save::abort(f.state, during);
  // Ten seconds is less than the gateway's 20-second stall, so a download that just sits out the
  // stall fails here.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(text_of(running.get()), "Download cancelled.");
  EXPECT_FALSE(fs::exists(f.dir / "d.tar.part"));
  EXPECT_FALSE(fs::exists(f.dir / "d.tar"));
  EXPECT_TRUE(f.host->events.empty());
  // Read without the lock, since get() has returned and the download's thread no longer touches
  // the map. The entry must be gone, or the map would grow with each save.
  EXPECT_TRUE(f.state.cancels.empty());
}

TEST(ArchiveSaveInvoke, ThroughTheCommandTable) {
  qm_test::TempDir home("ainv");
  TarGateway gw;
  gw.put("album", tar_of({{"QmRoot/a.flac", "aaa"}, {"QmRoot/b/c.txt", "c"}}));
  auto call = [](const std::string& cmd, const shell::Json& args) {
    return shell::Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  std::string script = call("archive_save_begin", {{"fileName", "Album"}});
  // A null fileKey has to mean the same as a missing one; the later download call leaves the field
  // out.
  script += call(
      "archive_save_download",
      {{"id", 1}, {"url", gw.url("/ipfs/album")}, {"rootDirName", "Album"}, {"fileKey", nullptr}, {"format", "zip"}});
  // The harness dialog gives the same path again, now a finished archive. Reserving and aborting
  // there must leave that archive alone, as the unzip check at the end confirms.
  script += call("archive_save_begin", {{"fileName", "Again"}});
  script += call("archive_save_abort", {{"id", 2}});
  script += call("archive_save_download",
                 {{"id", 2}, {"url", gw.url("/ipfs/album")}, {"rootDirName", "A"}, {"format", "tar"}});
  // An id of the wrong type has to give an error line for this command and not end the run.
  script += call("archive_save_download", {{"id", "x"}});
  const fs::path target = home / "Album.zip";
  const auto run = qm_test::run_harness({"--script"}, script,
                                        {{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"QM_HARNESS_SAVE", target.string()}});
  // The exit status is 0 although two of the commands fail: errors of commands are reported in
  // their output lines.
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<shell::Json> r;
  std::istringstream text(run.out);
  for (std::string line; std::getline(text, line);) r.push_back(shell::Json::parse(line));
  ASSERT_EQ(r.size(), 6u) << run.out;
  EXPECT_EQ(r[0].dump(), shell::Json({{"ok", {{"id", 1}, {"path", target.string()}}}}).dump());
  EXPECT_EQ(r[1].dump(), shell::Json({{"ok", target.string()}}).dump());
  EXPECT_EQ(r[2]["ok"]["id"], 2);
  EXPECT_EQ(r[3].dump(), R"({"ok":null})");
  EXPECT_EQ(r[4].dump(), R"({"err":"archive save is not open"})");
  EXPECT_TRUE(r[5].contains("err"));
  // Events appear on standard error, apart from the one answer per command on standard output.
  EXPECT_NE(run.err.find("archive-save-progress"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("files":2)"), std::string::npos) << run.err;
  auto t = qm_test::run_program({"unzip", "-t", target.string()});
  EXPECT_EQ(t.status, 0) << t.out;
}

}  // namespace
