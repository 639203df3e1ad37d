/*
 * Tests the preview hosting state from its JSON text up to the commands that change it.
 * HostingState values are parsed, encoded and compared in memory, then written to and read from
 * temp folders, then changed through update_state by threads and by separate processes. The
 * command tests go through an AppHandle and find the same file by way of the environment that Home
 * sets, so they can check a command's answer against the bytes on disk. Tests share only the
 * constant hashes; each one that touches the disk builds its own temp folder, so they need no
 * order among themselves.
 */
#include "previews/preview_map.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using preview_map::HostingState;
using preview_map::UplinkMeasure;
using qm_test::EnvGuard;

// Gives 66 characters, the prefix and 64 copies of the digit. With a lower-case digit this is
// already the normalized form the state stores, so results can be compared directly; hash_of('0')
// is the exception, since the all-zero hash is refused.
std::string hash_of(char digit) { return "0x" + std::string(64, digit); }
// The three sort as kA, kB, kC, which the expected file texts below rely on.
const std::string kA = hash_of('a');
const std::string kB = hash_of('b');
const std::string kC = hash_of('c');

// Member order matters: home is built first because both guards and file take their paths from it,
// and host must exist before app is made from it. Destruction runs the other way, so the guards
// end before the temp folder does.
struct Home {
  qm_test::TempDir home{"pmap"};
  EnvGuard h{"HOME", home.path().string()};
  EnvGuard d{"XDG_DATA_HOME", (home / "data").string()};
  std::shared_ptr<qm_test::PathsOnlyHost> host = std::make_shared<qm_test::PathsOnlyHost>();
  shell::AppHandle app{host};
  // Has to match the path the commands work out from XDG_DATA_HOME, since tests plant and read
  // this file behind their backs.
  fs::path file = home / "data" / "org.quillmarsh.desktop" / "preview-hosting.json";

  // Works for nested names such as "album/disc 1" and for a folder that already exists.
  fs::path folder(const std::string& name) {
    fs::create_directories(home / name);
    return home / name;
  }
};

// ---- the file format, as a pure reader --------------------------------

struct ParseCase {
  // Printed when the case fails, to tell the rows apart.
  const char* what;
  std::string text;
  bool valid;
};

// One wrong type, missing uplink member or repeated key makes parse_state return no state at all,
// rather than a state without that part. Absent top-level keys are fine, so "{}" is valid.
// Malformed hashes are a different matter: the next test shows them dropped one by one, while an
// offer that is not text, like [5], rejects the file.
TEST(ParseState, RejectsEveryInvalidFileWhole) {
  // A complete uplink; the invalid uplink rows each leave out or spoil one part of such an object.
  const std::string ok_uplink = R"("uplink": {"kbits": 5, "at": 7, "address": "1.2.3.4"})";
  // Null is accepted for uplink and its override, but not for hosting. The override beyond 64 bits
  // is 2^64, one more than the largest value the field can hold. Repeated keys count even inside a
  // value that is otherwise ignored; the JSON library's ordinary parse would let the last one win
  // without a word.
  const std::vector<ParseCase> cases = {
      {"empty object", "{}", true},
      {"all keys", R"({"hosting": true, "dirs": {}, "offers": [], )" + ok_uplink + R"(, "uplink_override_kbits": 9})",
       true},
      {"nulls for the optionals", R"({"uplink": null, "uplink_override_kbits": null})", true},
      {"unknown key ignored", R"({"hosting": true, "later": [1, {"x": 2}]})", true},
      {"trailing white space", "{} \n\t", true},
      {"empty text", "", false},
      {"not an object", "[]", false},
      {"trailing garbage", "{} x", false},
      {"two objects", "{}{}", false},
      {"duplicate top-level key", R"({"hosting": true, "hosting": false})", false},
      {"duplicate key in dirs", R"({"dirs": {")" + kA + R"(": "/a", ")" + kA + R"(": "/b"}})", false},
      {"duplicate key in uplink", R"({"uplink": {"kbits": 5, "kbits": 6, "at": 7, "address": ""}})", false},
      {"duplicate key in an ignored value", R"({"later": {"x": 1, "x": 2}})", false},
      {"hosting as text", R"({"hosting": "true"})", false},
      {"hosting null", R"({"hosting": null})", false},
      {"dirs as array", R"({"dirs": []})", false},
      {"dir path as number", R"({"dirs": {")" + kA + R"(": 5}})", false},
      {"offers as object", R"({"offers": {}})", false},
      {"offer as number", R"({"offers": [5]})", false},
      {"uplink without address", R"({"uplink": {"kbits": 5, "at": 7}})", false},
      {"uplink without kbits", R"({"uplink": {"at": 7, "address": ""}})", false},
      {"uplink kbits negative", R"({"uplink": {"kbits": -5, "at": 7, "address": ""}})", false},
      {"uplink at fractional", R"({"uplink": {"kbits": 5, "at": 7.5, "address": ""}})", false},
      {"uplink as array", R"({"uplink": []})", false},
      {"override negative", R"({"uplink_override_kbits": -1})", false},
      {"override fractional", R"({"uplink_override_kbits": 1.5})", false},
      {"override beyond 64 bits", R"({"uplink_override_kbits": 18446744073709551616})", false},
      {"override as text", R"({"uplink_override_kbits": "5"})", false},
      {"path not UTF-8", "{\"dirs\": {\"" + kA + "\": \"/m\xff\"}}", false},
  };
  // Only acceptance is checked here; the values that come out are the business of the tests that
  // follow.
  for (const auto& c : cases) {
    EXPECT_EQ(preview_map::parse_state(c.text).has_value(), c.valid) << c.what;
  }
}

TEST(ParseState, NormalizesHashesAndDropsBadOnes) {
  // The doubled backslash leaves the two characters \t in the text, which JSON decodes to a tab. A
  // raw tab inside a JSON string is invalid and would reject the whole text instead of testing the
  // trimming.
  const std::string upper = "  0X" + std::string(64, 'A') + "\\t";  // an escaped tab
  // Of the five dirs keys two survive: the padded upper-case one becomes kA, and kB stands as it
  // is; the zero, 63-digit and "nope" keys go. Of the six offers, the first two both become kA and
  // merge, the third is kB after trimming, and the zero, empty and 65-digit ones go.
  const std::string text = R"({"hosting": true,
    "dirs": {")" + upper + R"(": "/upper", ")" +
                           kB + R"(": "/b", "0x)" + std::string(64, '0') + R"(": "/zero", "0x)" + std::string(63, 'c') +
                           R"(": "/short", "nope": "/nope"},
    "offers": [")" + upper +
                           R"(", ")" + kA + R"(", " )" + kB + R"( ", "0x)" + std::string(64, '0') + R"(", "", "0x)" +
                           std::string(65, 'd') + R"("]})";
  auto s = preview_map::parse_state(text);
  // Stops the test here on a failed parse, since the lines below dereference the result.
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->hosting);
  EXPECT_EQ(s->dirs, (std::map<std::string, std::string>{{kA, "/upper"}, {kB, "/b"}}));
  EXPECT_EQ(s->offers, (std::set<std::string>{kA, kB}));
}

// The text lists the keys as third, first, second, so taking the last one in the file would give
// "/second". Expecting "/third" shows that the raw keys are ordered by their bytes: a space sorts
// before '0', and 'X' before 'x'.
TEST(ParseState, OfTwoKeysThatNormalizeAlikeTheLaterInByteOrderWins) {
  // " 0xaa.." < "0XAA.." < "0xaa.." in byte order.
  const std::string text = R"({"dirs": {"0x)" + std::string(64, 'a') + R"(": "/third", " 0x)" + std::string(64, 'a') +
                           R"(": "/first", "0X)" + std::string(64, 'A') + R"(": "/second"}})";
  auto s = preview_map::parse_state(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dirs, (std::map<std::string, std::string>{{kA, "/third"}}));
}

// Writes and reads back a large state. The folders named here need not exist, because write_state
// and read_state keep such entries; it is update_state that prunes them.
TEST(ParseState, FiveThousandFolders) {
  HostingState big;
  for (int i = 0; i < 5000; ++i) {
    // Pads to 64 lower-case hex digits. Counting from i + 1 avoids the all-zero hash, which would
    // be dropped on reading and break the comparison.
    const std::string h = fmt::format("0x{:064x}", i + 1);
    big.dirs[h] = fmt::format("/music/album {}", i);
    big.offers.insert(h);
  }
  qm_test::TempDir dir("pmap-big");
  ASSERT_TRUE(preview_map::write_state(dir / "s.json", big));
  EXPECT_EQ(preview_map::read_state(dir / "s.json"), big);
}

// The bytes the JSON library writes for a state, as the file has always been
// written: the encoder must keep them, byte for byte.
std::string library_dump(const HostingState& s) {
  // The ordered type keeps keys in the order they are added. The library's default object would
  // sort them and put "dirs" before "hosting". Starting from an explicit object and array makes an
  // empty state print {} and [] instead of null.
  nlohmann::ordered_json dirs = nlohmann::ordered_json::object();
  for (const auto& [hash, dir] : s.dirs) dirs[hash] = dir;
  nlohmann::ordered_json offers = nlohmann::ordered_json::array();
  for (const auto& hash : s.offers) offers.push_back(hash);
  // Stays null when there is no measure, so the key is written either way.
  nlohmann::ordered_json uplink = nullptr;
  if (s.uplink) uplink = {{"kbits", s.uplink->kbits}, {"at", s.uplink->at}, {"address", s.uplink->address}};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hosting"] = s.hosting;
  out["dirs"] = std::move(dirs);
  out["offers"] = std::move(offers);
  out["uplink"] = std::move(uplink);
  // Both branches are spelled as JSON values because the conditional operator needs one common
  // type.
  out["uplink_override_kbits"] =
      s.uplink_override_kbits ? nlohmann::ordered_json(*s.uplink_override_kbits) : nlohmann::ordered_json(nullptr);
  // Two spaces of indent, non-ASCII text left as raw UTF-8. The call throws on invalid UTF-8, so
  // the malformed strings of the next test are never passed through here.
  return out.dump(2);
}

// Each text is used both as a folder path and as the uplink address, so both places must escape
// alike. The result is compared with the library's bytes and then parsed back, which also catches
// an escape that looks right but reads as something else.
TEST(EncodeState, WritesWhatTheJsonLibraryWrites) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  // The length of 13 is given because a plain literal would end at the inner NUL; it also takes in
  // the literal's closing NUL, so the text holds two. The last entry begins with a real backslash,
  // which must be escaped so that it reads back as six characters and not as "A".
  const std::vector<std::string> texts = {
      "",
      "/music/plain",
      every_control,
      "quote \" back \\ slash / solidus",
      "del \x7f and \xc3\xa4 \xe2\x82\xac \xf0\x9f\x8e\xb5",
      std::string("nul \0 inside", 13),
      "\\u0041 is not unescaped",
  };
  for (const auto& text : texts) {
    HostingState s;
    s.hosting = true;
    s.dirs = {{kA, text}, {kB, "/b"}};
    s.offers = {kA, kC};
    // Both ends of the unsigned 64-bit range. A number that passed through a double would show up
    // here, since 2^64 - 1 rounds to 2^64.
    s.uplink = UplinkMeasure{0, std::numeric_limits<std::uint64_t>::max(), text};
    s.uplink_override_kbits = 18446744073709551615u;
    auto bytes = preview_map::encode_state(s);
    ASSERT_TRUE(bytes) << text;
    EXPECT_EQ(*bytes, library_dump(s)) << text;
    // A failed parse compares unequal to the state, so no separate check is needed.
    EXPECT_EQ(preview_map::parse_state(*bytes), s) << text;
  }
  HostingState one;
  one.dirs = {{kA, "/a"}};
  one.offers = {kB};
  // Covers what the loop above leaves out: empty containers, containers of one entry, and null for
  // both optionals.
  for (const HostingState& s : {HostingState{}, one}) EXPECT_EQ(preview_map::encode_state(s), library_dump(s));
  // Not UTF-8, wherever it stands: the library's text, and nothing written.
  for (const std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    // The four kinds of bad bytes are one that never occurs in UTF-8, a two-byte sequence cut
    // short, the encoded surrogate U+D800, and an overlong form of '/'. The last two look well
    // formed to a check that only counts continuation bytes.
    HostingState in_dir, in_address;
    in_dir.dirs = {{kA, "/m" + bad}};
    in_address.uplink = UplinkMeasure{1, 2, bad};
    for (const HostingState& s : {in_dir, in_address}) {
      auto r = preview_map::encode_state(s);
      ASSERT_FALSE(r);
      // encode_state gives the bare reason; write_state puts its own step name in front of it.
      EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
    }
  }
}

// ---- reading and writing the file --------------------------------------

TEST(StateFile, WritesTheFormatExactlyAndReadsItBack) {
  qm_test::TempDir dir("pmap-fmt");
  // The folder "sub" does not exist yet: reading copes with that and gives defaults, and the first
  // write has to create it.
  const fs::path file = dir / "sub" / "preview-hosting.json";
  EXPECT_EQ(preview_map::read_state(file), HostingState{});  // no file: defaults

  ASSERT_TRUE(preview_map::write_state(file, HostingState{}));
  // The text ends at the brace, without a final newline.
  EXPECT_EQ(qm_test::slurp(file),
            "{\n  \"hosting\": false,\n  \"dirs\": {},\n  \"offers\": [],\n  \"uplink\": null,\n"
            "  \"uplink_override_kbits\": null\n}");

  HostingState s;
  s.hosting = true;
  // Given with kB first on purpose. The sorted containers put kA first in the file, so equal
  // states always give equal bytes.
  s.dirs = {{kB, "/music/b"}, {kA, "/music/\xc3\xa4"}};
  s.offers = {kB, kA};
  s.uplink = UplinkMeasure{1234, 1700000000, "198.18.0.1"};
  s.uplink_override_kbits = 99;
  ASSERT_TRUE(preview_map::write_state(file, s));
  EXPECT_EQ(qm_test::slurp(file), "{\n  \"hosting\": true,\n  \"dirs\": {\n    \"" + kA +
                                      "\": \"/music/\xc3\xa4\",\n    \"" + kB +
                                      "\": \"/music/b\"\n  },\n"
                                      "  \"offers\": [\n    \"" +
                                      kA + "\",\n    \"" + kB +
                                      "\"\n  ],\n"
                                      "  \"uplink\": {\n    \"kbits\": 1234,\n    \"at\": 1700000000,\n"
                                      "    \"address\": \"198.18.0.1\"\n  },\n  \"uplink_override_kbits\": 99\n}");
  // Reading back must restore each field, the optionals included.
  EXPECT_EQ(preview_map::read_state(file), s);
  // The temporary name must be gone once a write has succeeded.
  EXPECT_FALSE(fs::exists(dir / "sub" / "preview-hosting.json.tmp"));
}

// Encoding has to succeed before the old file is touched. The byte 0xe9 opens a three-byte UTF-8
// sequence but nothing follows it, so the encode fails and the file must keep its earlier bytes.
TEST(StateFile, APathThatIsNotUtf8FailsTheEncodeAndKeepsTheOldFile) {
  qm_test::TempDir dir("pmap-utf8");
  const fs::path file = dir / "preview-hosting.json";
  HostingState good;
  good.hosting = true;
  ASSERT_TRUE(preview_map::write_state(file, good));
  const std::string before = qm_test::slurp(file);

  HostingState bad = good;
  bad.dirs[kA] = "/music/caf\xe9";
  auto r = preview_map::write_state(file, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "preview hosting encode: path contains invalid UTF-8 characters");
  EXPECT_EQ(qm_test::slurp(file), before);
}

// The error prefix tells which step failed. A plain file where the parent folder should be fails
// at "dir"; a target that cannot be replaced fails at "write".
TEST(StateFile, WriteErrorsNameTheirStep) {
  qm_test::TempDir dir("pmap-err");
  qm_test::write_text(dir / "plain", "x");
  auto r = preview_map::write_state(dir / "plain" / "preview-hosting.json", HostingState{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("preview hosting dir: ")) << r.error();

  // A non-empty folder in the file's place cannot be renamed over.
  qm_test::write_text(dir / "preview-hosting.json" / "inside", "x");
  r = preview_map::write_state(dir / "preview-hosting.json", HostingState{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("preview hosting write: ")) << r.error();
  // The failed write must leave the contents of the folder in its way alone.
  EXPECT_EQ(qm_test::slurp(dir / "preview-hosting.json" / "inside"), "x");
}

// Follows a damaged file through a read, a first change and a second damage. The readers hand out
// defaults without an error, so the copy under .bad is what preserves the old bytes when a change
// replaces the file.
TEST(StateFile, AnInvalidFileReadsAsDefaultsSilentlyAndIsKeptAsideByTheNextChange) {
  Home h;
  // Valid but for the repeated "hosting". Both values are true, so it is the repetition itself
  // that counts, not a conflict.
  const std::string first = "{\"hosting\": true, \"dirs\": {\"" + kA + "\": \"/m\"}, \"offers\": [\"" + kA +
                            "\"], \"hosting\": true}";  // a key given twice
  qm_test::write_text(h.file, first);
  const fs::path bad = h.file.string() + ".bad";

  // Reading changes nothing.
  auto status = preview_map::preview_hosting_status(h.app);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->hosting);
  EXPECT_EQ(status->offers, 0u);
  EXPECT_EQ(qm_test::slurp(h.file), first);
  EXPECT_FALSE(fs::exists(bad));

  // The first write keeps the old bytes beside the fresh defaults.
  ASSERT_TRUE(preview_map::preview_hosting_set(h.app, false));
  EXPECT_EQ(qm_test::slurp(bad), first);
  // Setting false on top of defaults changes no value, yet the file is still written anew. The
  // dirs and offers of the rejected text are not carried over.
  EXPECT_EQ(preview_map::read_state(h.file), HostingState{});

  // A valid file is written over without a copy; a later bad one replaces the older copy.
  ASSERT_TRUE(preview_map::preview_hosting_set(h.app, true));
  EXPECT_EQ(qm_test::slurp(bad), first);
  // Lacks "at" and "address", so it is invalid in another way than the first text.
  qm_test::write_text(h.file, "{\"uplink\": {\"kbits\": 1}}");
  ASSERT_TRUE(preview_map::preview_hosting_set(h.app, true));
  EXPECT_EQ(qm_test::slurp(bad), "{\"uplink\": {\"kbits\": 1}}");
  EXPECT_TRUE(preview_map::read_state(h.file).hosting);
}

// Unlike a bare write_state, which fails on a non-empty folder in its place, a change through the
// command first moves the folder to the .bad name and then writes a fresh file.
TEST(StateFile, AFolderInTheFilesPlaceIsMovedAsideToo) {
  Home h;
  fs::create_directories(h.file);
  ASSERT_TRUE(preview_map::preview_hosting_set(h.app, true));
  EXPECT_TRUE(fs::is_directory(h.file.string() + ".bad"));
  EXPECT_TRUE(preview_map::read_state(h.file).hosting);
}

// ---- read-modify-write -------------------------------------------------

TEST(UpdateState, PrunesFoldersThatAreGoneButNotOffers) {
  qm_test::TempDir dir("pmap-prune");
  const fs::path file = dir / "preview-hosting.json";
  fs::create_directories(dir / "kept");
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "turns-file");
  fs::create_directories(dir / "vanishes");
  // A link to an existing folder counts as a folder and keeps its own path in the state,
  // unresolved. The dangling link below has no target and is pruned.
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  HostingState s;
  const std::vector<std::pair<std::string, fs::path>> entries = {{hash_of('1'), dir / "kept"},
                                                                 {hash_of('2'), dir / "link"},
                                                                 {hash_of('3'), dir / "dangling"},
                                                                 {hash_of('4'), dir / "vanishes"},
                                                                 {hash_of('5'), dir / "turns-file"}};
  for (const auto& [hash, path] : entries) {
    s.dirs[hash] = path.string();
    s.offers.insert(hash);
  }
  // write_state stores all five entries as they are. Two folders are then spoiled, so any loss
  // seen later comes from update_state.
  ASSERT_TRUE(preview_map::write_state(file, s));
  fs::remove(dir / "vanishes");
  fs::remove(dir / "turns-file");
  qm_test::write_text(dir / "turns-file", "now a file");

  // update_state hands back what the callback returns, here whether the offer was new. The
  // callback touches offers only, which shows that pruning goes with any change.
  auto added = preview_map::update_state(file, [](HostingState& st) { return preview_map::add_offer(st, kA); });
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  const HostingState after = preview_map::read_state(file);
  EXPECT_EQ(after.dirs, (std::map<std::string, std::string>{{hash_of('1'), (dir / "kept").string()},
                                                            {hash_of('2'), (dir / "link").string()}}));
  // The five offers from the start plus kA.
  EXPECT_EQ(after.offers.size(), 6u);  // offers stay until the reconcile withdraws them

  // Adding an offer twice, or withdrawing one that is absent, is a success that answers false. The
  // outer check is for the file operation, the inner one for the change.
  auto again = preview_map::update_state(file, [](HostingState& st) { return preview_map::add_offer(st, kA); });
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto gone = preview_map::update_state(file, [](HostingState& st) { return preview_map::withdraw_offer(st, kA); });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  gone = preview_map::update_state(file, [](HostingState& st) { return preview_map::withdraw_offer(st, kA); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// Eight threads of ten changes each reread and rewrite the same file. Were the read and the write
// not held under one lock, two threads could start from the same state and the later write would
// drop the other's offer, leaving fewer than 80.
TEST(UpdateState, ConcurrentChangesAreNeverLost) {
  qm_test::TempDir dir("pmap-race");
  const fs::path file = dir / "preview-hosting.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop moves on while the thread runs; the rest may be captured by
    // reference since all threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // t * 100 + i + 1 is different for each change, as i + 1 is at most 10, and it is never
        // zero, which would be refused as a hash.
        auto r = preview_map::update_state(
            file, [&](HostingState& s) { (void)preview_map::add_offer(s, fmt::format("0x{:064x}", t * 100 + i + 1)); });
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(preview_map::read_state(file).offers.size(), 80u);
}

// Instances of the program in separate processes share the file: their
// changes, of every kind, all end up in it, and none of them fails.
TEST(UpdateState, ChangesFromSeveralProcessesAreNeverLost) {
  qm_test::TempDir dir("pmap-procs");
  const fs::path file = dir / "data" / "preview-hosting.json";
  constexpr int kProcs = 6, kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    // The child does its changes and leaves by _exit, which skips destructors. A normal return
    // would go on into the test's own checks and let the child's TempDir delete the folder the
    // others still use.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        // Distinct across processes, since i + 1 stays at or below 25, well under the step of
        // 1000.
        const std::string hash = fmt::format("0x{:064x}", p * 1000 + i + 1);
        auto r = preview_map::update_state(file, [&](HostingState& s) {
          (void)preview_map::add_offer(s, hash);
          // All entries point at the temp folder because it exists; a made-up path would be pruned
          // by the next update and spoil the count.
          s.dirs[hash] = dir.path().string();
          // Three processes each slip in one change of another kind with their last write.
          // Whatever the others write afterwards has to carry these values along.
          if (p == 0 && i == kEach - 1) s.hosting = true;
          if (p == 1 && i == kEach - 1) preview_map::set_override(s, 777);
          if (p == 2 && i == kEach - 1) preview_map::record_measure(s, 55, "198.18.0.2");
        });
        // A failed expectation in a child would not reach the parent's result, so failures are
        // printed and counted into the exit status.
        if (!r) {
          std::fprintf(stderr, "process %d change %d: %s\n", p, i, r.error().c_str());
          ++failed;
        }
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // Collects the children before the file is read, so the state checked is the final one.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a change failed, see the output";
  }
  const HostingState s = preview_map::read_state(file);
  // 6 processes times 25 changes, 150 entries.
  EXPECT_EQ(s.offers.size(), std::size_t{kProcs * kEach});
  EXPECT_EQ(s.dirs.size(), std::size_t{kProcs * kEach});
  EXPECT_TRUE(s.hosting);
  EXPECT_EQ(s.uplink_override_kbits, 777u);
  ASSERT_TRUE(s.uplink);
  EXPECT_EQ(s.uplink->kbits, 55u);
  // Nothing but the file and its lock is left beside it.
  std::set<std::string> names;
  // Compares the full listing, so a leftover temporary or .bad file fails the test as well.
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"preview-hosting.json", "preview-hosting.json.lock"}));
}

// Something other than a file in the file's place (a FIFO, whose open could
// wait for a writer for ever, or a socket) reads as the defaults at once; a
// change is refused with the reason, and the thing is left where it is.
TEST(StateFile, AFifoOrSocketInTheFilesPlaceIsRefusedWithoutWaiting) {
  for (const char* kind : {"fifo", "socket"}) {
    Home h;
    fs::create_directories(h.file.parent_path());
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(h.file.c_str(), 0600), 0);
    } else {
      // Binding creates the socket's entry in the file system, and closing the descriptor leaves
      // that entry in place.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // sun_path is a short fixed array. Requiring a strictly smaller size leaves room for the
      // closing NUL, which is already there because the struct starts zeroed.
      ASSERT_LT(h.file.native().size(), sizeof a.sun_path) << h.file;
      std::memcpy(a.sun_path, h.file.c_str(), h.file.native().size());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(fd);
    }
    const std::string refused = "preview hosting read: " + h.file.string() + ": not a regular file";
    // On a thread of its own, so a read that blocks fails the test instead of hanging it.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answers = promise->get_future();
    // Detached, because joining a blocked thread, or destroying the future of std::async, would
    // itself wait for ever. The thread shares ownership of the promise, so setting the value stays
    // valid whichever side finishes first.
    std::thread([&h, promise] {
      std::vector<std::string> out;
      auto status = preview_map::preview_hosting_status(h.app);
      out.push_back(status ? fmt::format("{} {}", status->hosting, status->offers) : status.error());
      auto set = preview_map::preview_hosting_set(h.app, true);
      out.push_back(set ? "ok" : set.error());
      auto recorded = preview_map::preview_map_record(h.app, kA, h.folder("album").string(), {});
      out.push_back(recorded ? "ok" : recorded.error());
      preview_map::OfferedFolders folders(h.file);
      out.push_back(folders.folder(kA) ? "a folder" : "none");
      promise->set_value(std::move(out));
    }).detach();
    ASSERT_EQ(answers.wait_for(std::chrono::seconds(20)), std::future_status::ready) << kind << " blocked";
    // In order: status gives defaults, the two changes are refused with the same reason, and the
    // lookup finds no folder.
    EXPECT_EQ(answers.get(), (std::vector<std::string>{"false 0", refused, refused, "none"})) << kind;
    struct stat st {};
    // Looks at the entry itself. Neither a fresh state file nor a .bad copy may have appeared, in
    // contrast to an invalid file or a folder in this place.
    ASSERT_EQ(::lstat(h.file.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << kind;
    EXPECT_FALSE(fs::exists(h.file.string() + ".bad")) << kind;
  }
}

// The parent path is a plain file, so the folder for the lock cannot be made. The callback must
// not run at all, and the caller gets the error of the "dir" step instead of the callback's 5.
TEST(UpdateState, TheFailedWriteLosesTheChangeOnly) {
  qm_test::TempDir dir("pmap-fail");
  qm_test::write_text(dir / "plain", "x");
  bool ran = false;
  auto r = preview_map::update_state(dir / "plain" / "s.json", [&](HostingState&) {
    ran = true;
    return 5;
  });
  // The folder holds the lock beside the file: without it nothing is read or
  // changed.
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("preview hosting dir: ")) << r.error();
}

// Works on a state in memory. The rate is the override if there is one, else the measured kbits,
// else nothing.
TEST(Changes, MeasureOverrideAndRate) {
  HostingState s;
  EXPECT_EQ(preview_map::uplink_rate(s), std::nullopt);
  // Taken in whole seconds before the call; the later bound allows five seconds for a slow run.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  preview_map::record_measure(s, 800, "198.18.0.1");
  ASSERT_TRUE(s.uplink);
  EXPECT_EQ(s.uplink->kbits, 800u);
  EXPECT_EQ(s.uplink->address, "198.18.0.1");
  EXPECT_GE(s.uplink->at, before);
  EXPECT_LE(s.uplink->at, before + 5);
  EXPECT_EQ(preview_map::uplink_rate(s), 800u);
  preview_map::set_override(s, 3);
  EXPECT_EQ(preview_map::uplink_rate(s), 3u);
  // Clearing the override brings the 800 back, so setting it must not have erased the measure.
  preview_map::set_override(s, std::nullopt);
  EXPECT_EQ(preview_map::uplink_rate(s), 800u);
}

// ---- the commands ------------------------------------------------------

TEST(PreviewMapRecord, ValidatesBeforeTouchingTheFile) {
  Home h;
  const fs::path album = h.folder("album");
  // Exists so that "./disc 1" and "/disc 1" fail for their form and not because the folder is
  // missing.
  h.folder("album/disc 1");
  qm_test::write_text(h.home / "a-file", "x");
  struct Case {
    std::string hash, dir;
    std::optional<std::string> subdir;
    std::string error;
  };
  // In the last row the length of 2 keeps the NUL in the string. A system call would stop at it
  // and see the existing album folder, so the path has to be checked for NUL before it is used.
  const std::vector<Case> cases = {
      {"0x1234", album, {}, "Invalid content hash."},
      {hash_of('0'), album, {}, "Invalid content hash."},
      {kA, "relative/album", {}, "Album folder must be an absolute path."},
      {kA, "", {}, "Album folder must be an absolute path."},
      {kA, album, "a/b", "Album subfolder must be one folder name."},
      {kA, album, "..", "Album subfolder must be one folder name."},
      {kA, album, ".", "Album subfolder must be one folder name."},
      {kA, album, "./disc 1", "Album subfolder must be one folder name."},
      {kA, album, "/disc 1", "Album subfolder must be one folder name."},
      {kA, (h.home / "missing").string(), {}, "Album folder: No such file or directory (os error 2)"},
      {kA, album, "missing", "Album folder: No such file or directory (os error 2)"},
      {kA, (h.home / "a-file").string(), {}, "Album folder is not a directory."},
      {kA, album.string() + std::string("\0x", 2), {}, "Album folder: path contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto r = preview_map::preview_map_record(h.app, c.hash, c.dir, c.subdir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error(), c.error) << c.hash << " " << c.dir << " " << c.subdir.value_or("-");
  }
  // None of the refused calls may even have created the state file.
  EXPECT_FALSE(fs::exists(h.file));
}

TEST(PreviewMapRecord, RecordsTheCanonicalFolder) {
  Home h;
  const fs::path album = h.folder("album");
  h.folder("album/disc 1");
  // Recording through this link must store the album's real path, not the link's.
  fs::create_symlink(album, h.home / "link");
  struct Case {
    std::string dir;
    std::optional<std::string> subdir;
    fs::path recorded;
  };
  // White space around the folder is trimmed, and an empty or blank subfolder counts as none. A
  // trailing slash or "/." after "disc 1" is accepted since it still names one folder, while the
  // leading "./" in the test above is refused.
  const std::vector<Case> cases = {
      {album, {}, album},
      {"  " + album.string() + " \n", "", album},
      {album, "   ", album},
      {album, "disc 1/", album / "disc 1"},
      {album, "disc 1//.", album / "disc 1"},
      {album.string() + "/../album/./", {}, album},
      {(h.home / "link").string(), {}, album},
      {(h.home / "link").string(), "disc 1", album / "disc 1"},
  };
  for (const auto& c : cases) {
    // The padded upper-case hash must land under kA. Each call replaces that one entry, so the map
    // never grows past a single folder.
    ASSERT_TRUE(preview_map::preview_map_record(h.app, "  0X" + std::string(64, 'A'), c.dir, c.subdir)) << c.dir;
    const HostingState s = preview_map::read_state(h.file);
    EXPECT_EQ(s.dirs, (std::map<std::string, std::string>{{kA, c.recorded.string()}})) << c.dir;
    EXPECT_TRUE(s.offers.empty());
    EXPECT_FALSE(s.hosting);
  }
}

TEST(PreviewHosting, SetAndStatusLeaveFoldersAndOffersAlone) {
  Home h;
  const fs::path album = h.folder("album");
  ASSERT_TRUE(preview_map::preview_map_record(h.app, kA, album, {}));
  // kB is offered without a recorded folder. Status therefore counts two offers while dirs holds
  // one entry, which shows that it counts offers and not folders.
  ASSERT_TRUE(preview_map::update_state(h.file, [](HostingState& s) {
    (void)preview_map::add_offer(s, kA);
    (void)preview_map::add_offer(s, kB);
  }));
  ASSERT_TRUE(preview_map::preview_hosting_set(h.app, true));
  auto st = preview_map::preview_hosting_status(h.app);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->hosting);
  EXPECT_EQ(st->offers, 2u);
  ASSERT_TRUE(preview_map::preview_hosting_set(h.app, false));
  const HostingState s = preview_map::read_state(h.file);
  EXPECT_FALSE(s.hosting);
  EXPECT_EQ(s.offers.size(), 2u);
  EXPECT_EQ(s.dirs.size(), 1u);

  // Fixes the key names and their order in the JSON form of the status.
  shell::Json j = *preview_map::preview_hosting_status(h.app);
  EXPECT_EQ(j.dump(), R"({"hosting":false,"offers":2})");
}

// A folder is returned only if its hash is offered, has a recorded path, and that path exists at
// the time of the call. Each condition is broken in turn while the others hold.
TEST(OfferedFolders, AnswersOnlyOfferedFoldersThatExistNow) {
  qm_test::TempDir dir("pmap-offered");
  const fs::path file = dir / "preview-hosting.json";
  // Made once, before the file exists, and used to the end, so each later answer has to come from
  // a fresh look at the disk.
  preview_map::OfferedFolders folders(file);
  EXPECT_EQ(folders.folder(kA), std::nullopt);  // no file yet

  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  HostingState s;
  s.dirs = {{kA, (dir / "a").string()}, {kB, (dir / "b").string()}};
  s.offers = {kA, kC};
  ASSERT_TRUE(preview_map::write_state(file, s));
  EXPECT_EQ(folders.folder(kA), dir / "a");
  EXPECT_EQ(folders.folder(kB), std::nullopt);  // recorded, not offered
  EXPECT_EQ(folders.folder(kC), std::nullopt);  // offered, no folder

  // No cache: a change of the file or of the folder counts at the next call.
  fs::remove(dir / "a");
  EXPECT_EQ(folders.folder(kA), std::nullopt);
  // Brought back so that the next miss for kA can only come from its withdrawn offer.
  fs::create_directories(dir / "a");
  s.offers = {kB};
  ASSERT_TRUE(preview_map::write_state(file, s));
  EXPECT_EQ(folders.folder(kA), std::nullopt);
  EXPECT_EQ(folders.folder(kB), dir / "b");
  // An unreadable text counts as defaults, so kB is lost although the previous call found it; the
  // last good state is not kept in use.
  qm_test::write_text(file, "not json");
  EXPECT_EQ(folders.folder(kB), std::nullopt);
}

// The lookup keeps what it read while the file stays the same: a file that
// is rewritten in place with as many bytes and its modification time put
// back, long after it was read, still counts at the next call.
TEST(OfferedFolders, SeesARewriteThatKeepsSizeAndModificationTime) {
  qm_test::TempDir dir("pmap-stamp");
  const fs::path file = dir / "preview-hosting.json";
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  HostingState s;
  s.dirs = {{kA, (dir / "a").string()}, {kB, (dir / "b").string()}};
  s.offers = {kA};
  ASSERT_TRUE(preview_map::write_state(file, s));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Old enough that its stamp alone stands for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  preview_map::OfferedFolders folders(file);
  // This first lookup fills what the object remembers; the rewrite below must make it let go of
  // that.
  EXPECT_EQ(folders.folder(kA), dir / "a");
  EXPECT_EQ(folders.folder(kB), std::nullopt);

  // Swapping one 66-character hash for another keeps the encoded length, which the check on the
  // size confirms.
  s.offers = {kB};
  const std::string bytes = *preview_map::encode_state(s);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(before.st_size));
  qm_test::write_text(file, bytes);  // the same inode, the same size
  // Puts both times back. The file's change time cannot be restored this way, as utimensat itself
  // moves it on, so it still tells the rewrite apart when inode, size and modification time agree.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Confirms the premise: a new inode would make the rewrite easy to notice and the test would
  // prove less.
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(folders.folder(kA), std::nullopt);
  EXPECT_EQ(folders.folder(kB), dir / "b");
}

}  // namespace
