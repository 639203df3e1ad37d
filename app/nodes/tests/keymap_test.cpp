// The release key map: strict reading, the written form, add-only merges with
// their backup, and the command body's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "nodes/kubo/keymap.hpp"
#include "testing/library_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::slurp;
using qm_test::TempDir;
using qm_test::write_text;

const std::string kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Keeps the permission bits together with setuid, setgid and sticky, so an exact compare with 0600
// also rules those out. A path that stat cannot read gives 0, which fails such a compare instead
// of stopping the test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Keymap, ParseIsStrict) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;  // part of the error text
  };
  // A missing albumDirToKey is accepted and unknown fields are passed over, but a repeated
  // albumDirToKey, a wrong type or text after the closing brace is an error. Reading does not
  // check that a key is hex: the third row holds plain words and still parses.
  const std::vector<Case> cases = {
      {R"({"albumDirToKey":{"a":"k1","b":"k2"}})", true, ""},
      {R"({})", true, ""},
      {R"({"other":1,"albumDirToKey":{"a":"not hex at all"}})", true, ""},
      {R"({"albumDirToKey":{"a":"k"},"albumDirToKey":{"b":"k"}})", false, "duplicate field `albumDirToKey`"},
      {"", false, "parse error"},
      {"5", false, "invalid type: integer `5`, expected struct CtrKeymapFile"},
      {"[]", false, "expected struct CtrKeymapFile"},
      {R"({"albumDirToKey":[]})", false, "invalid type: sequence"},
      {R"({"albumDirToKey":{"a":1}})", false, "invalid type: integer `1`, expected a string"},
      {R"({"albumDirToKey":{"a":"k"}} x)", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = kubo::parse_ctr_keymap(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  auto r = kubo::parse_ctr_keymap(R"({"albumDirToKey":{"b":"2","a":"1"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->album_dir_to_key.size(), 2u);
  EXPECT_EQ(r->album_dir_to_key.at("a"), "1");
}

TEST(Keymap, WrittenFormIsCompactAndInByteOrder) {
  kubo::CtrKeymapFile m;
  // The order is that of the raw bytes, not of insertion: B is 0x42, a is 0x61, b is 0x62 and é
  // starts with 0xC3, so they come out in that order. Quotes in a name are escaped, while é stays
  // as UTF-8.
  m.album_dir_to_key = {{"b", "2"}, {"B", "3"}, {"é \"q\"", "4"}, {"a", "1"}};
  EXPECT_EQ(kubo::serialize_ctr_keymap(m), R"({"albumDirToKey":{"B":"3","a":"1","b":"2","é \"q\"":"4"}})");
  EXPECT_EQ(kubo::serialize_ctr_keymap({}), R"({"albumDirToKey":{}})");
}

TEST(Keymap, NamesAndKeysAreChecked) {
  // Trimming comes before the check, so " .. " is refused as ".." and a name of blanks as empty.
  // Either slash is refused, since a name has to be one folder, not a path.
  for (std::string bad : {"", "   ", "a/b", "a\\b", ".", "..", " .. ", "\t"})
    EXPECT_FALSE(kubo::normalize_album_dir(bad)) << bad;
  EXPECT_EQ(kubo::normalize_album_dir("  Album (2020) \n"), "Album (2020)");
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, so trimming covers Unicode spaces too. What is left,
  // three dots, is an ordinary name: just one and two dots are special.
  EXPECT_EQ(kubo::normalize_album_dir("\xC2\xA0...\xE3\x80\x80"), "...");

  EXPECT_EQ(kubo::normalize_release_key(
                "  " + std::string("00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddEEFF") + "\n"),
            kKeyA);
  // The lengths are 63, 65, 64, 64 and 0. The third has the right length but ends in g, so a
  // length check alone would let it through; the fourth is all blanks, which trimming empties.
  for (std::string bad : {kKeyA.substr(1), kKeyA + "0", kKeyA.substr(1) + "g", std::string(64, ' '), std::string()})
    EXPECT_FALSE(kubo::normalize_release_key(bad)) << bad;
}

TEST(Keymap, MergeAddsOnceKeepsABackupAndStaysPrivate) {
  TempDir tmp;
  const fs::path path = tmp / "repo/quillmarsh-ctr-keymap.json";
  const fs::path bak = tmp / "repo/quillmarsh-ctr-keymap.json.bak";

  // First entry: folder made, no backup.
  auto r = kubo::merge_ctr_keymap(path, "b-album", kKeyA);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kKeyA);
  EXPECT_EQ(slurp(path), R"({"albumDirToKey":{"b-album":")" + kKeyA + R"("}})");
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_EQ(mode_of(path), 0600u);

  // Same folder, other key: the first key stands and nothing is written.
  const auto mtime = fs::last_write_time(path);
  r = kubo::merge_ctr_keymap(path, "b-album", kKeyB);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kKeyA);
  // Equal contents alone would not show this, as a rewrite with the same bytes would pass; the
  // time stamp shows that the file was not touched.
  EXPECT_EQ(fs::last_write_time(path), mtime);
  EXPECT_FALSE(fs::exists(bak));

  // Another folder: the backup is the file before, the new one holds both.
  const std::string before = slurp(path);
  r = kubo::merge_ctr_keymap(path, "a-album", kKeyB);
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(bak), before);
  EXPECT_EQ(mode_of(bak), 0600u);
  EXPECT_EQ(slurp(path), R"({"albumDirToKey":{"a-album":")" + kKeyB + R"(","b-album":")" + kKeyA + R"("}})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(tmp / "repo/quillmarsh-ctr-keymap.json.tmp"));
}

TEST(Keymap, CorruptFileIsNeverReset) {
  // An empty file, a value that is not an object and a repeated field all fail to parse. A file of
  // no bytes counts as corrupt, unlike a missing file, which starts a new map: treating it as new
  // would hide that keys were lost.
  for (std::string text : {"", "42", R"({"albumDirToKey":{"x":"1"},"albumDirToKey":{}})"}) {
    TempDir tmp;
    const fs::path path = tmp / "quillmarsh-ctr-keymap.json";
    write_text(path, text);
    auto r = kubo::merge_ctr_keymap(path, "album", kKeyA);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().text().starts_with("corrupt CTR keymap (not resetting): ")) << r.error().text();
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(fs::exists(tmp / "quillmarsh-ctr-keymap.json.bak"));
  }
}

TEST(Keymap, ExtraKeysAreDroppedOnTheNextWrite) {
  TempDir tmp;
  const fs::path path = tmp / "quillmarsh-ctr-keymap.json";
  // The old entry's value is not a valid release key, yet it comes through unchanged: a merge does
  // not check or drop what is already stored. The version field is not carried along, because just
  // the parsed map is written back.
  write_text(path, R"({"version":2,"albumDirToKey":{"old":"kept as is"}})");
  ASSERT_TRUE(kubo::merge_ctr_keymap(path, "new", kKeyA));
  EXPECT_EQ(slurp(path), R"({"albumDirToKey":{"new":")" + kKeyA + R"(","old":"kept as is"}})");
}

TEST(Keymap, UnreadableFileAndUnwritableFolder) {
  TempDir tmp;
  // A folder where the file should be cannot be read as text.
  fs::create_directories(tmp / "quillmarsh-ctr-keymap.json");
  auto r = kubo::merge_ctr_keymap(tmp / "quillmarsh-ctr-keymap.json", "album", kKeyA);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("read keymap: ")) << r.error().text();

  // The repository folder cannot be made under a file.
  write_text(tmp / "blocker", "x");
  // A path below a regular file fails for any user, root included, which taking away write
  // permission would not.
  r = kubo::merge_ctr_keymap(tmp / "blocker/repo/quillmarsh-ctr-keymap.json", "album", kKeyA);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("keymap dir: ")) << r.error().text();
}

TEST(Keymap, CommandBodyUsesTheLibraryRoot) {
  library_test::TempHome home;
  library_test::App app;
  auto r = kubo::write_ctr_keymap_entry(app.handle, *app.states.library, "  My Album ", "  " + kKeyB + " ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kKeyB);
  const fs::path path = home.default_root() / ".quillmarsh-ipfs/quillmarsh-ctr-keymap.json";
  EXPECT_EQ(slurp(path), R"({"albumDirToKey":{"My Album":")" + kKeyB + R"("}})");

  struct Case {
    std::string dir, key, error;
  };
  // The last row has a bad name and a bad key and expects the name's error, which settles the
  // order of the two checks.
  for (const auto& c : std::vector<Case>{{"a/b", kKeyA, "album folder name is invalid"},
                                         {"..", kKeyA, "album folder name is invalid"},
                                         {"   ", kKeyA, "album folder name is invalid"},
                                         {"ok", kKeyA.substr(1), "release key must be 64 hex chars"},
                                         {"ok", kKeyA.substr(1) + "g", "release key must be 64 hex chars"},
                                         {"..", "bad", "album folder name is invalid"}}) {
    auto bad = kubo::write_ctr_keymap_entry(app.handle, *app.states.library, c.dir, c.key);
    ASSERT_FALSE(bad) << c.dir;
    EXPECT_EQ(bad.error().text(), c.error);
  }
  EXPECT_EQ(slurp(path), R"({"albumDirToKey":{"My Album":")" + kKeyB + R"("}})");
}

TEST(Keymap, ConcurrentCallsKeepEveryEntry) {
  library_test::TempHome home;
  library_test::App app;
  std::vector<std::thread> threads;
  // i is copied into each thread, as the loop changes it while the threads run; the rest is shared
  // by reference. A merge writes the map whole, so two calls that started from the same old map
  // would lose an entry.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = kubo::write_ctr_keymap_entry(app.handle, *app.states.library, "album-" + std::to_string(i), kKeyA);
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    });
  for (auto& t : threads) t.join();
  auto parsed = kubo::parse_ctr_keymap(slurp(home.default_root() / ".quillmarsh-ipfs/quillmarsh-ctr-keymap.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->album_dir_to_key.size(), 8u);
}

// Instances of the program share one data folder: every key answered ok is on
// file afterwards, and no call fails because of the others' writes.
TEST(Keymap, InstancesWritingAtOnceLoseNoKey) {
  TempDir home;
  const qm_test::EnvChanges env{{"HOME", home.path().string()},
                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                {"XDG_DATA_HOME", (home / "data").string()}};
  // The library root is settled first: its first choice is not the subject here.
  auto seed =
      qm_test::run_harness({"write_ctr_keymap_entry", R"({"albumDir":"seed","keyHex":")" + kKeyA + R"("})"}, "", env);
  ASSERT_EQ(seed.status, 0) << seed.out << seed.err;

  constexpr int kInstances = 4, kKeys = 40;
  const auto key_of = [](int instance, int i) {
    // Room for 64 hex digits and the closing zero. Keys differ as long as an instance has fewer
    // than 1000 of them: instance 3, entry 7 gives 3007, written as bbf behind 61 zeros.
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", instance * 1000 + i);
    return std::string(hex);
  };
  std::vector<qm_test::StartedProgram> running;
  for (int p = 0; p < kInstances; ++p) {
    std::string script;
    for (int i = 0; i < kKeys; ++i) {
      nlohmann::json line = {{"cmd", "write_ctr_keymap_entry"},
                             {"args", {{"albumDir", fmt::format("album {}-{}", p, i)}, {"keyHex", key_of(p, i)}}}};
      script += line.dump() + "\n";
    }
    // Each program is started before the first is waited for, so that their writes overlap.
    running.push_back(qm_test::start_harness({"--script"}, script, env));
  }
  std::vector<std::string> errors;
  std::map<std::string, std::string> answered;
  for (int p = 0; p < kInstances; ++p) {
    auto r = running[static_cast<std::size_t>(p)].wait(std::chrono::seconds(120));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    // Line i is taken as the answer to command i of that script. Lines with an error count as
    // well, so a failed command does not shift the names of those after it.
    for (int i = 0; std::getline(lines, line); ++i) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("ok"))
        answered[fmt::format("album {}-{}", p, i)] = j["ok"].get<std::string>();
      else
        errors.push_back(j.dump());
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  // 4 times 40, so 160: a program that stopped early would leave answers out without reporting an
  // error.
  EXPECT_EQ(answered.size(), std::size_t{kInstances * kKeys});

  const fs::path repo = home / "Quillmarsh/.quillmarsh-ipfs";
  auto on_file = kubo::parse_ctr_keymap(slurp(repo / "quillmarsh-ctr-keymap.json"));
  ASSERT_TRUE(on_file) << on_file.error();
  for (const auto& [dir, key] : answered) {
    auto it = on_file->album_dir_to_key.find(dir);
    ASSERT_NE(it, on_file->album_dir_to_key.end()) << dir << " was answered ok but is not on file";
    EXPECT_EQ(it->second, key) << dir;
  }
  EXPECT_EQ(on_file->album_dir_to_key.size(), answered.size() + 1);  // and the seed
  for (const auto& e : fs::directory_iterator(repo))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Whatever someone put where the map or its backup goes is refused at once,
// never waited on.
TEST(Keymap, AFifoForTheMapOrItsBackupIsRefused) {
  struct Case {
    const char* planted;
    bool map_first;  // a map on file, so that a backup is written
    const char* error;
  };
  // The map's own name is refused on reading. For the backup a first merge is needed: it creates
  // the map without a backup, so the .bak name is still free for the FIFO, and the second merge
  // then has to write there.
  for (const Case& c : {Case{"quillmarsh-ctr-keymap.json", false, "read keymap: not a regular file"},
                        Case{"quillmarsh-ctr-keymap.json.bak", true, "keymap bak: not a regular file"}}) {
    TempDir tmp;
    const fs::path path = tmp / "quillmarsh-ctr-keymap.json";
    if (c.map_first) {
      ASSERT_TRUE(kubo::merge_ctr_keymap(path, "first", kKeyA));
    }
    // Opening a FIFO in the usual way blocks until the other end is opened, and nobody opens it
    // here, so a merge that did so would hang this test.
    ASSERT_EQ(::mkfifo((tmp / c.planted).c_str(), 0600), 0);
    auto r = kubo::merge_ctr_keymap(path, "second", kKeyB);
    ASSERT_FALSE(r) << c.planted;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
