// The hosting state and uplink commands through the real dispatch in
// build/bin/qm-invoke, with album folders holding real audio files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Each test feeds JSON commands, one a line, to a harness process and matches the answer lines to
// them by position. HOME and the XDG folders point into the fixture's temporary folder, so the
// state file lands where the test can read it back afterwards. Most tests go through run(); the
// one with several instances and the one with the FIFO start the program themselves, for threads
// and for a time limit. Later lines depend on what earlier ones changed, so inserting a command
// shifts both the indexes and the expected state.
const std::string kHash = "0x" + std::string(64, 'e');

class PreviewsInvoke : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a machine without a working ffmpeg
  // reports that and not misleading command errors.
  void SetUp() override {
    album_ = home_ / "music" / "Album";
    fs::create_directories(album_ / "disc 1");
    // Small real audio files, made here: a FLAC at the top, an MP3 in the subfolder.
    ASSERT_EQ(make_audio(album_ / "01 tone.flac"), 0);
    ASSERT_EQ(make_audio(album_ / "disc 1" / "01 tone.mp3"), 0);
    // The link gives the album a second path, so a test can tell the path as sent from the path as
    // resolved.
    fs::create_directory_symlink(album_, home_ / "link to album");
  }

  static int make_audio(const fs::path& out) {
    // The lavfi source generates one second of tone, so no input file is needed; the output format
    // follows from the extension. With -y an existing file is overwritten without a prompt that
    // could stall the test.
    return qm_test::run_program(
               {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", out.string()})
        .status;
  }

  // One answer a line of the script, state kept across the lines.
  std::vector<json> run(const std::vector<json>& lines) {
    std::string text;
    // dump() without an indent escapes newlines inside strings, so each command stays on exactly
    // one line.
    for (const auto& l : lines) text += l.dump() + "\n";
    const auto r = qm_test::run_harness({"--script"}, text,
                                        {{"HOME", home_.path().string()},
                                         {"XDG_DATA_HOME", (home_ / "data").string()},
                                         {"XDG_CONFIG_HOME", (home_ / "config").string()}});
    // This does not stop the run: callers must assert the number of answers before they index into
    // them.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> answers;
    std::istringstream s(r.out);
    // Standard output must hold nothing but answers, since parse() throws on a line that is not
    // JSON and the test fails.
    for (std::string line; std::getline(s, line);) answers.push_back(json::parse(line));
    return answers;
  }

  // Must stay in step with the XDG_DATA_HOME value given to the program, here the data folder
  // under home_.
  fs::path state_file() const { return home_ / "data" / "org.quillmarsh.desktop" / "preview-hosting.json"; }

  qm_test::TempDir home_{"previews-invoke"};
  fs::path album_;
};

json cmd(const char* name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

TEST_F(PreviewsInvoke, RecordFoldersAndSwitchHosting) {
  // Stray spaces, a capital 0X and capital digits: this has to be accepted and stored under the
  // same key as kHash.
  const std::string upper = " 0X" + std::string(64, 'E') + " ";
  auto a = run({
      cmd("preview_hosting_status"),
      cmd("preview_map_record", {{"contentHash", upper}, {"dir", album_.string()}}),
      cmd("preview_map_record",
          {{"contentHash", kHash}, {"dir", (home_ / "link to album").string()}, {"subdir", "disc 1/"}}),
      cmd("preview_map_record", {{"contentHash", kHash}, {"dir", album_.string()}, {"subdir", "../x"}}),
      cmd("preview_map_record", {{"contentHash", kHash}, {"dir", (album_ / "01 tone.flac").string()}}),
      cmd("preview_map_record", {{"contentHash", "0x12"}, {"dir", album_.string()}}),
      cmd("preview_map_record", {{"contentHash", kHash}, {"dir", "music/Album"}}),
      cmd("preview_map_record", {{"contentHash", kHash}, {"dir", (home_ / "gone").string()}}),
      cmd("preview_hosting_set", {{"enabled", true}}),
      cmd("preview_hosting_status"),
      cmd("preview_map_record", {{"contentHash", kHash}}),
      cmd("preview_hosting_set", {{"enabled", "yes"}}),
      cmd("preview_map_record", {{"contentHash", kHash}, {"dir", album_.string()}, {"subdir", nullptr}}),
  });
  // Fatal on purpose, because indexing a shorter vector below would be undefined.
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(a[0], (json{{"ok", {{"hosting", false}, {"offers", 0}}}}));
  EXPECT_EQ(a[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(a[2], (json{{"ok", nullptr}}));
  EXPECT_EQ(a[3], (json{{"err", "Album subfolder must be one folder name."}}));
  EXPECT_EQ(a[4], (json{{"err", "Album folder is not a directory."}}));
  EXPECT_EQ(a[5], (json{{"err", "Invalid content hash."}}));
  EXPECT_EQ(a[6], (json{{"err", "Album folder must be an absolute path."}}));
  // Error 2 is ENOENT, so both the wording and the number belong to the expected text.
  EXPECT_EQ(a[7], (json{{"err", "Album folder: No such file or directory (os error 2)"}}));
  EXPECT_EQ(a[8], (json{{"ok", nullptr}}));
  EXPECT_EQ(a[9], (json{{"ok", {{"hosting", true}, {"offers", 0}}}}));  // recording offers nothing
  ASSERT_TRUE(a[10].contains("err"));                                   // the shell's argument errors
  ASSERT_TRUE(a[11].contains("err"));
  EXPECT_EQ(a[12], (json{{"ok", nullptr}}));

  // The file as written: the link resolved, the hash normalized.
  const auto file = json::parse(qm_test::slurp(state_file()));
  EXPECT_EQ(file["hosting"], true);
  // The accepted records 1, 2 and 12 share one hash once normalized, so a single entry remains.
  // Record 12, with a null subfolder, comes last and puts the album itself there. canonical() is
  // needed on the expected side too, as the temporary folder may itself lie behind a link.
  EXPECT_EQ(file["dirs"], (json{{kHash, fs::canonical(album_).string()}}));
  EXPECT_EQ(file["offers"], json::array());
}

TEST_F(PreviewsInvoke, AFolderWhoseResolvedPathIsNotUtf8IsNotWritten) {
  // In UTF-8 the byte e9 opens a three-byte sequence, and nothing follows it here, so the name is
  // invalid.
  const fs::path odd = home_ / "music" / "caf\xe9";
  fs::create_directories(odd);
  // The odd path cannot be sent directly, because dump() throws on invalid UTF-8. The plainly
  // named link carries it past the script, and the bad bytes appear when the program resolves it.
  fs::create_directory_symlink(odd, home_ / "plain link");
  auto a = run({
      cmd("preview_hosting_set", {{"enabled", true}}),
      cmd("preview_map_record", {{"contentHash", kHash}, {"dir", (home_ / "plain link").string()}}),
      cmd("preview_hosting_status"),
  });
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1], (json{{"err", "preview hosting encode: path contains invalid UTF-8 characters"}}));
  // The failed record leaves the switch made before it in force.
  EXPECT_EQ(a[2], (json{{"ok", {{"hosting", true}, {"offers", 0}}}}));
}

TEST_F(PreviewsInvoke, UplinkStatusAndOverrideBounds) {
  // The limits are tried from both sides: 1 kbit/s is 0.001 Mbit/s and 100000000 is 100000 Mbit/s,
  // while 0 and 100000001 fall just outside. The 5000 is there so that the following command
  // without arguments has a value to clear.
  auto a = run({
      cmd("preview_uplink_status"),
      cmd("preview_uplink_override", {{"kbits", 0}}),
      cmd("preview_uplink_override", {{"kbits", 100000001}}),
      cmd("preview_uplink_override", {{"kbits", 1}}),
      cmd("preview_uplink_override", {{"kbits", 100000000}}),
      cmd("preview_uplink_status"),
      cmd("preview_uplink_override", {{"kbits", nullptr}}),
      cmd("preview_uplink_override", {{"kbits", 5000}}),
      cmd("preview_uplink_override"),
      cmd("preview_uplink_override", {{"kbits", -1}}),
  });
  ASSERT_EQ(a.size(), 10u);
  const json none = {{"measuredKbits", nullptr},
                     {"measuredAt", nullptr},
                     {"overrideKbits", nullptr},
                     {"cap", nullptr},
                     {"testing", false}};
  // Copies the empty status and changes the override alone, so each comparison also checks that
  // cap and the measured values stay null.
  auto with = [&](json v) {
    json s = none;
    s["overrideKbits"] = std::move(v);
    return json{{"ok", s}};
  };
  EXPECT_EQ(a[0], (json{{"ok", none}}));
  // Comparing the text pins the order of the keys as well as their values.
  EXPECT_EQ(a[0]["ok"].dump(),
            R"({"measuredKbits":null,"measuredAt":null,"overrideKbits":null,"cap":null,"testing":false})");
  EXPECT_EQ(a[1], (json{{"err", "Uplink must be between 0.001 and 100000 Mbit/s."}}));
  EXPECT_EQ(a[2], (json{{"err", "Uplink must be between 0.001 and 100000 Mbit/s."}}));
  EXPECT_EQ(a[3], with(1));
  EXPECT_EQ(a[4], with(100000000));
  EXPECT_EQ(a[5], with(100000000));
  EXPECT_EQ(a[6], with(nullptr));
  EXPECT_EQ(a[7], with(5000));
  EXPECT_EQ(a[8], with(nullptr));  // kbits missing: optional, clears
  ASSERT_TRUE(a[9].contains("err"));
  // The rejected -1 leaves the cleared value in place. A key absent from the file would read as
  // null here too.
  EXPECT_EQ(json::parse(qm_test::slurp(state_file()))["uplink_override_kbits"], nullptr);
}

// Several instances of the program record folders into one data folder at
// the same time: every record answered as done is on file, and none fails.
TEST_F(PreviewsInvoke, InstancesRecordingAtOnceLoseNothing) {
  constexpr int kInstances = 4, kEach = 30;
  std::vector<std::string> scripts(kInstances);
  std::map<std::string, std::string> expected;  // hash -> folder
  for (int p = 0; p < kInstances; ++p) {
    for (int i = 0; i < kEach; ++i) {
      // Steps of 1000 keep the instances' hashes apart as long as kEach does not exceed 1000.
      // Instance 2 with i = 5 gives 2006, written as 7d6 after 61 zeros.
      const std::string hash = fmt::format("0x{:064x}", p * 1000 + i + 1);
      const fs::path folder = home_ / "many" / fmt::format("{}-{}", p, i);
      // The folder must exist before canonical() is called on it, and before the program is asked
      // to record it.
      fs::create_directories(folder);
      expected[hash] = fs::canonical(folder).string();
      scripts[p] += cmd("preview_map_record", {{"contentHash", hash}, {"dir", folder.string()}}).dump() + "\n";
    }
    // A switch and an override ride along with the records.
    if (p == 0) scripts[p] += cmd("preview_hosting_set", {{"enabled", true}}).dump() + "\n";
    if (p == 1) scripts[p] += cmd("preview_uplink_override", {{"kbits", 4321}}).dump() + "\n";
  }
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<qm_test::ProgramResult> results(kInstances);
  std::vector<std::thread> instances;
  for (int p = 0; p < kInstances; ++p) {
    // p is captured by value because the loop goes on changing it; the vectors captured by
    // reference outlive the threads, which are joined below.
    instances.emplace_back([&, p] {
      results[p] = qm_test::run_harness({"--script"}, scripts[p],
                                        {{"HOME", home_.path().string()},
                                         {"XDG_DATA_HOME", (home_ / "data").string()},
                                         {"XDG_CONFIG_HOME", (home_ / "config").string()}});
    });
  }
  // Neither the results nor the state file may be read before every instance has ended.
  for (auto& t : instances) t.join();
  for (int p = 0; p < kInstances; ++p) {
    EXPECT_EQ(results[p].status, 0) << results[p].err;
    std::istringstream lines(results[p].out);
    int answered = 0;
    for (std::string line; std::getline(lines, line); ++answered) {
      const json answer = json::parse(line);
      EXPECT_TRUE(answer.contains("ok")) << "instance " << p << ": " << line;
    }
    // Instances 0 and 1 have one extra command, so they answer 31 lines and the others 30.
    EXPECT_EQ(answered, kEach + (p < 2 ? 1 : 0)) << "instance " << p;
  }
  const auto file = json::parse(qm_test::slurp(state_file()));
  std::map<std::string, std::string> recorded;
  for (const auto& [hash, folder] : file["dirs"].items()) recorded[hash] = folder.get<std::string>();
  // Both maps sort by hash, so the order in which the instances wrote does not matter. A lost,
  // altered or extra entry among the 120 fails the comparison.
  EXPECT_EQ(recorded, expected);
  // An instance writing back a stale copy of the file would undo this switch or the override, even
  // with all folders present.
  EXPECT_EQ(file["hosting"], true);
  EXPECT_EQ(file["uplink_override_kbits"], 4321);
}

// A FIFO where the state file belongs: the program neither waits on it nor
// replaces it; the commands that change the file say why they cannot.
TEST_F(PreviewsInvoke, AFifoInTheStateFilesPlaceIsRefused) {
  fs::create_directories(state_file().parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
  const std::string script = cmd("preview_hosting_status").dump() + "\n" +
                             cmd("preview_hosting_set", {{"enabled", true}}).dump() + "\n" +
                             cmd("preview_map_record", {{"contentHash", kHash}, {"dir", album_.string()}}).dump() +
                             "\n" + cmd("preview_uplink_override", {{"kbits", 5000}}).dump() + "\n";
  // Bounded: a harness stuck on the FIFO is killed and fails the test.
  const auto r = qm_test::run_program({"timeout", "60", std::string(QM_BIN_DIR) + "/qm-invoke", "--script"}, script,
                                      {{"HOME", home_.path().string()},
                                       {"XDG_DATA_HOME", (home_ / "data").string()},
                                       {"XDG_CONFIG_HOME", (home_ / "config").string()}});
  // When the time runs out, timeout exits with 124, so a hang shows up as a failed status.
  ASSERT_EQ(r.status, 0) << "status " << r.status << ": " << r.err;
  std::vector<json> a;
  std::istringstream s(r.out);
  for (std::string line; std::getline(s, line);) a.push_back(json::parse(line));
  const json refused = {{"err", "preview hosting read: " + state_file().string() + ": not a regular file"}};
  ASSERT_EQ(a.size(), 4u);
  // Reading the status does not fail on the FIFO; it answers with the same defaults as when no
  // file exists.
  EXPECT_EQ(a[0], (json{{"ok", {{"hosting", false}, {"offers", 0}}}}));
  EXPECT_EQ(a[1], refused);
  EXPECT_EQ(a[2], refused);
  EXPECT_EQ(a[3], refused);
  struct stat st {};
  // lstat() looks at the entry itself without following links, so a file or link put in the FIFO's
  // place would be noticed.
  ASSERT_EQ(::lstat(state_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
