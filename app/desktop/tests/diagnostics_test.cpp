// The diagnostics report: the tail of each log, its sections, and the whole
// report through the harness on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "desktop/diagnostics.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::string numbered(int from, int to, const char* eol = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + eol;
  return s;
}

TEST(LineTail, KeepsTheLastLinesWhateverThePieces) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const std::string bad_utf8 = "ok\n\xff\xfe broken\nafter\n";
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "", {}},
           {"no final line break", "a\nb", {"a", "b"}},
           {"final line break adds no line", "a\nb\n", {"a", "b"}},
           {"crlf loses the cr", "a\r\nb\r\n", {"a", "b"}},
           {"lone cr inside stays", "a\rb\n", {"a\rb"}},
           {"blank lines kept", "a\n\n\nb\n", {"a", "", "", "b"}},
           {"not utf-8 is replaced and does not hide later lines",
            bad_utf8,
            {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD broken", "after"}},
       }) {
    // Fed whole, and byte by byte: the pieces must not matter.
    diagnostics::LineTail whole(80), bytewise(80);
    whole.feed(c.bytes);
    for (char ch : c.bytes) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(whole.finish(), c.expected) << c.name;
    EXPECT_EQ(bytewise.finish(), c.expected) << c.name;
  }
}

TEST(LineTail, CountsToTheLimit) {
  for (int n : {1, 79, 80, 81, 1000}) {
    diagnostics::LineTail t(80);
    t.feed(numbered(1, n));
    auto lines = t.finish();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(std::min(n, 80))) << n;
    EXPECT_EQ(lines.front(), "line " + std::to_string(std::max(1, n - 79))) << n;
    EXPECT_EQ(lines.back(), "line " + std::to_string(n)) << n;
  }
}

TEST(LineTail, AHugeLineIsCutNotHeld) {
  diagnostics::LineTail t(80);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) t.feed(chunk);  // 8 MiB without a line break
  t.feed("\nlast\n");
  auto lines = t.finish();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), diagnostics::kMaxLineBytes);
  EXPECT_EQ(lines[1], "last");
}

// The file is read from near its end; what comes out must be what reading it
// all would give, whatever the lines look like around the start point.
TEST(FileTail, SameAsReadingTheWholeFile) {
  const qm_test::TempDir dir("diag");
  const std::string huge(200 * 1024, 'h');
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string many_crlf, huge_near_end, huge_earlier, no_breaks(300 * 1024, 'n');
  for (int i = 0; i < 5000; ++i) many_crlf += "entry " + std::to_string(i) + "\r\n";
  huge_near_end = numbered(1, 200) + huge + "\n" + numbered(201, 230);
  huge_earlier = numbered(1, 50) + huge + "\n" + numbered(51, 400) + "last without break";
  for (const Case& c : std::initializer_list<Case>{
           {"many crlf lines", many_crlf},
           {"huge line among the last 80", huge_near_end},
           {"huge line before them", huge_earlier},
           {"one huge line, no breaks", no_breaks},
           {"exactly 81 lines", numbered(1, 81)},
           {"80 lines and a blank one", numbered(1, 80) + "\n"},
           {"only breaks", std::string(500, '\n') + "x"},
       }) {
    qm_test::write_text(dir / "log", c.bytes);
    diagnostics::LineTail whole(80);
    whole.feed(c.bytes);
    std::string expected;
    bool first = true;
    for (const auto& line : whole.finish()) {
      if (!first) expected += '\n';
      expected += line;
      first = false;
    }
    EXPECT_EQ(diagnostics::file_tail(dir / "log"), expected) << c.name;
  }
}

// Only the log's last kTailReadCap bytes are read: a line that began before
// them does not count.
TEST(FileTail, ReadsOnlyTheEndOfAHugeLog) {
  const qm_test::TempDir dir("diag");
  const std::size_t cap = diagnostics::kTailReadCap;
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a long line before the last lines", numbered(1, 10) + std::string(cap, 'x') + "\n" + numbered(11, 20),
            numbered(11, 20).substr(0, numbered(11, 20).size() - 1)},
           {"no line break in the window", std::string(cap + 100, 'y'), std::string(diagnostics::kMaxLineBytes, 'y')},
       }) {
    qm_test::write_text(dir / "log", c.bytes);
    EXPECT_EQ(diagnostics::file_tail(dir / "log"), c.expected) << c.name;
  }
}

TEST(LogTail, SectionsOfTheFilesThatHoldText) {
  const qm_test::TempDir dir("diag");
  // Nothing there: no section, not even a separator.
  EXPECT_EQ(diagnostics::log_tail(dir.path()), "");

  qm_test::write_text(dir / "kubo.stderr.log", numbered(1, 100, "\r\n"));
  std::string only_kubo = "----- kubo.stderr.log -----\n" + numbered(21, 100);
  only_kubo.pop_back();  // no line break after the last line
  EXPECT_EQ(diagnostics::log_tail(dir.path()), only_kubo);

  qm_test::write_text(dir / "quillmarsh.log", "started\n");
  qm_test::write_text(dir / "kubo.stdout.log", "  \n\t\n\n");  // white space only: no section
  fs::create_directory(dir / "ceramic-one.stderr.log");        // not a regular file: no section
  qm_test::write_text(dir / "ceramic-one.stdout.log", "x\n\n");
  EXPECT_EQ(diagnostics::log_tail(dir.path()),
            "----- quillmarsh.log -----\nstarted\n\n" + only_kubo + "\n\n----- ceramic-one.stdout.log -----\nx\n");

  // A binary file still gives text (replaced bytes), never an error.
  qm_test::write_text(dir / "quillmarsh.log", std::string("\x00\x01\xff\n", 4) + "tail\n");
  const std::string tail = diagnostics::log_tail(dir.path());
  EXPECT_TRUE(tail.starts_with(std::string("----- quillmarsh.log -----\n\x00\x01\xEF\xBF\xBD\ntail\n\n", 39))) << tail;
}

TEST(LogTail, MissingFileAndLinkToAFile) {
  const qm_test::TempDir dir("diag");
  qm_test::write_text(dir / "elsewhere.txt", "through the link\n");
  fs::create_symlink(dir / "elsewhere.txt", dir / "kubo.stdout.log");
  fs::create_symlink(dir / "gone.txt", dir / "kubo.stderr.log");  // dangling
  EXPECT_EQ(diagnostics::log_tail(dir.path()), "----- kubo.stdout.log -----\nthrough the link");
}

// The whole report through the harness's dispatch, on real folders.
TEST(CollectDiagnostics, ReportThroughTheHarness) {
  const qm_test::TempDir home("diag-home");
  const fs::path data = home / "data";
  const fs::path logs = data / "org.quillmarsh.desktop" / "logs";
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()}};

  // First call: the log folder is created, the default library root chosen.
  auto r = qm_test::run_harness({"collect_diagnostics"}, "", env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = shell::Json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "flavor", "kuboPath", "ceramicPath", "libraryRoot", "logDir",
                                            "kuboFail", "logTail"}));
  EXPECT_EQ(j["version"], "4.7.15");
  EXPECT_EQ(j["flavor"], "Quillmarsh");
  EXPECT_TRUE(j["kuboPath"].is_null());
  EXPECT_TRUE(j["ceramicPath"].is_null());
  EXPECT_EQ(j["libraryRoot"], (home / "Quillmarsh").string());
  EXPECT_EQ(j["logDir"], logs.string());
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_TRUE(j["kuboFail"].is_null());
  EXPECT_EQ(j["logTail"], "");
  // Compact JSON, one line.
  EXPECT_EQ(r.out, j.dump() + "\n");

  // Logs with text, one of them large and not UTF-8 in places.
  {
    std::ofstream big(logs / "kubo.stderr.log", std::ios::binary);
    const std::string junk(4096, '\xff');
    for (int i = 0; i < 4096; ++i) big << junk << '\n';  // 16 MiB
    big << numbered(1, 80);
  }
  qm_test::write_text(logs / "ceramic-one.stdout.log", "ready\n");
  r = qm_test::run_harness({"collect_diagnostics"}, "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  j = shell::Json::parse(r.out);
  std::string expected = "----- kubo.stderr.log -----\n" + numbered(1, 80);
  expected.pop_back();
  EXPECT_EQ(j["logTail"], expected + "\n\n----- ceramic-one.stdout.log -----\nready");
}

// The report runs on the window's loop: whatever someone put where a log or a
// failure note goes, it must come back, and soon.
TEST(CollectDiagnostics, FifosDevicesAndHugeFilesDoNotHoldTheReport) {
  const qm_test::TempDir home("diag-home");
  const fs::path logs = home / "data" / "org.quillmarsh.desktop" / "logs";
  const fs::path repo = home / "Quillmarsh" / ".quillmarsh-ipfs";
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()}};
  fs::create_directories(logs);
  fs::create_directories(repo);
  ASSERT_EQ(::mkfifo((repo / "n.fail").c_str(), 0600), 0);               // opening it would wait for a writer
  fs::create_symlink("/dev/zero", repo / "quillmarsh-ctr-health.fail");  // reading it would never end
  ASSERT_EQ(::mkfifo((logs / "quillmarsh.log").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", logs / "kubo.stdout.log");
  {
    // A sparse log of 1 TiB: reading it from its start would take hours.
    const fs::path huge = logs / "kubo.stderr.log";
    const std::string last = "\nlast words\n";
    qm_test::write_text(huge, "");
    fs::resize_file(huge, std::uintmax_t{1} << 40);
    std::fstream out(huge, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>((std::uintmax_t{1} << 40) - last.size()));
    out << last;
  }
  qm_test::write_text(logs / "ceramic-one.stdout.log", "ready\n");

  auto r = qm_test::run_harness({"collect_diagnostics"}, "", env, std::chrono::seconds(30));
  ASSERT_FALSE(r.timed_out) << "collect_diagnostics did not come back";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = shell::Json::parse(r.out);
  EXPECT_EQ(j["libraryRoot"], (home / "Quillmarsh").string());
  EXPECT_TRUE(j["kuboFail"].is_null()) << j["kuboFail"];
  EXPECT_EQ(j["logTail"], "----- kubo.stderr.log -----\nlast words\n\n----- ceramic-one.stdout.log -----\nready");
}

TEST(CollectDiagnostics, NoUsableLibraryRootGivesNulls) {
  const qm_test::TempDir home("diag-home");
  // library.json names a root that is a file: validation fails, and so does the default.
  qm_test::write_text(home / "config" / "org.quillmarsh.desktop" / "library.json", R"({"libraryRoot":"/dev/null/x"})");
  qm_test::write_text(home / "Quillmarsh", "a file, not a folder");
  auto r = qm_test::run_harness({"collect_diagnostics"}, "",
                                {{"HOME", home.path().string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_CONFIG_HOME", (home / "config").string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = shell::Json::parse(r.out);
  EXPECT_TRUE(j["libraryRoot"].is_null()) << r.out;
  EXPECT_TRUE(j["kuboFail"].is_null());
  EXPECT_FALSE(j["logDir"].is_null());
}

}  // namespace
