// The library commands through the real command handler: qm-invoke with the
// program's folders in a temporary home, dialogs answered by QM_HARNESS_PICK.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "testing/library_test_support.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace library_test;
namespace fs = std::filesystem;

// Runs qm-invoke --script with the lines given; one parsed answer per line.
std::vector<shell::Json> script(const TempDir& home, const std::vector<std::string>& lines,
                                const std::string& pick = "") {
  std::string text;
  // The harness reads one request per line, so a request must not hold a raw newline. The tests
  // build theirs with call(), whose dump() without an indent stays on one line.
  for (auto& l : lines) text += l + "\n";
  // Home, config and data all point into the temporary home, so the real user's settings play no
  // part. An empty pick becomes nullopt instead of an empty value, and the tests use that for a
  // cancelled dialog.
  const auto run =
      qm_test::run_harness({"--script"}, text,
                           {{"HOME", home.path().string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"QM_HARNESS_PICK", pick.empty() ? std::nullopt : std::optional<std::string>(pick)}});
  // These checks are EXPECT because the ASSERT macros need a function that returns void. A caller
  // therefore has to ASSERT the number of answers itself before indexing them.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<shell::Json> answers;
  std::istringstream ss(run.out);
  for (std::string line; std::getline(ss, line);) answers.push_back(shell::Json::parse(line));
  EXPECT_EQ(answers.size(), lines.size());
  return answers;
}

// Every path below `dir`, to see that nothing was made or changed there.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors in the walk end it through ec instead of throwing, so a folder that cannot be opened
  // gives an empty list. A folder is marked by a trailing "/"; file contents are not recorded.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().native() + (it->is_directory() ? "/" : ""));
  // Directory order is unspecified, so two snapshots compare equal only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

std::string call(const std::string& cmd, const shell::Json& args = shell::Json::object()) {
  return shell::Json{{"cmd", cmd}, {"args", args}}.dump();
}

TEST(LibraryCommands, RootPickListCheckAndLink) {
  TempDir home;
  fs::path album = home / "music/Album";
  write_file(album / "01.flac", "abc");
  write_file(album / "cd2/02.mp3", "de");
  write_file(album / "empty.flac", "");
  std::string root = (home / "Quillmarsh").string();
  // The nine calls share one process, so the pick carries over and their order matters: the album
  // is refused before pick_directory, accepted after it, and refused again once linking has moved
  // the pick to the new folder.
  auto a = script(home,
                  {
                      call("get_library_root"),
                      call("list_picked_directory", {{"dir", album.string()}}),
                      call("link_into_library", {{"path", album.string()}}),
                      call("pick_directory", {{"title", "Album"}, {"directory", nullptr}}),
                      call("list_picked_directory", {{"dir", album.string() + "/"}}),
                      call("library_link_check", {{"path", album.string()}}),
                      call("link_into_library", {{"path", album.string()}}),
                      call("list_picked_directory", {{"dir", root + "/Album"}}),
                      call("link_into_library", {{"path", album.string()}}),
                  },
                  album.string());
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], (shell::Json{{"ok", root}}));
  EXPECT_EQ(a[1], (shell::Json{{"err", "path is not the folder you picked"}}));
  EXPECT_EQ(a[2], (shell::Json{{"err", "pick a folder first"}}));  // linking never trusts the root alone
  EXPECT_EQ(a[3], (shell::Json{{"ok", album.string()}}));
  // The sizes are the bytes written above, 3 for "abc" and 2 for "de". The zero-byte empty.flac is
  // left out, and the trailing slash in the request does not make it a different folder.
  EXPECT_EQ(a[4].dump(), R"({"ok":[{"relativePath":"01.flac","size":3},{"relativePath":"cd2/02.mp3","size":2}]})");
  EXPECT_EQ(a[5], (shell::Json{{"ok", nullptr}}));
  EXPECT_EQ(a[6], (shell::Json{{"ok", root + "/Album"}}));
  // The new album folder became the picked folder; the library root also passes.
  EXPECT_EQ(a[7], a[4]);
  EXPECT_EQ(a[8], (shell::Json{{"err", "path is not the folder you picked"}}));
  // Equal inodes mean the track was hard-linked, not copied, which works here because both folders
  // lie in the same temporary home.
  EXPECT_EQ(inode_of(home / "Quillmarsh/Album/01.flac"), inode_of(album / "01.flac"));
  EXPECT_EQ(read_file(home / "config/org.quillmarsh.desktop/library.json"),
            "{\n  \"libraryRoot\": \"" + root + "\"\n}");
}

TEST(LibraryCommands, RefusalsAndArgumentErrors) {
  TempDir home;
  write_file(home / "config/org.quillmarsh.desktop/library.json", R"({"libraryRoot": "not/absolute"})");
  fs::path album = home / "music/Album";
  write_file(album / "01.flac", "abc");
  // No pick is passed, so pick_directory answers null and the calls after it run with nothing
  // picked.
  auto a = script(home, {
                            call("get_library_root"),
                            call("pick_directory"),
                            call("list_picked_directory", {{"dir", album.string()}}),
                            call("link_into_library", {{"path", album.string()}}),
                            call("library_link_check", {{"path", 7}}),
                            call("link_into_library"),
                        });
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0], (shell::Json{{"err", "library folder must be an absolute path"}}));
  EXPECT_EQ(a[1], (shell::Json{{"ok", nullptr}}));  // dialog cancelled
  // Without a usable root and nothing picked.
  EXPECT_EQ(a[2], (shell::Json{{"err", "pick a folder first"}}));
  // The unusable root is reported before the missing pick. With a usable root, as in the test
  // above, the same call answers "pick a folder first".
  EXPECT_EQ(a[3], (shell::Json{{"err", "library folder must be an absolute path"}}));
  // One call passes a number as the path and the other leaves it out. The exact wording is left
  // open; the message just has to mention "path".
  ASSERT_TRUE(a[4]["err"].is_string());
  EXPECT_NE(a[4]["err"].get<std::string>().find("path"), std::string::npos) << a[4];
  ASSERT_TRUE(a[5]["err"].is_string());
  EXPECT_NE(a[5]["err"].get<std::string>().find("path"), std::string::npos) << a[5];
  // A root that is named but invalid must not make the command fall back to creating the default
  // folder.
  EXPECT_FALSE(fs::exists(home / "Quillmarsh"));
}

TEST(LibraryCommands, PathsHoldingANulAreRefusedBeforeAnythingIsTouched) {
  // The length is given because the constructor taking a plain C string would stop at the NUL and
  // produce an empty string.
  const std::string nul("\0", 1);
  const std::string no_server = "http://127.0.0.1:9/ipfs/Qm/a.flac";
  struct Case {
    std::string name;
    std::string line;  // the call after pick_directory
  };
  TempDir home;
  const fs::path picked = home / "music";
  const std::string album = (picked / "Album").string();
  // Cut short at the NUL, several of these paths would name something real: album + nul would read
  // as the picked music/Album, which exists.
  const Case cases[] = {
      {"destDir",
       call("save_url_to_file",
            {{"destDir", picked.string() + "/.quillmarsh-ipfs" + nul}, {"relativePath", "x"}, {"url", no_server}})},
      {"destDir, a folder",
       call("save_url_to_file", {{"destDir", album + nul}, {"relativePath", "Album/a.flac"}, {"url", no_server}})},
      {"relativePath",
       call("save_url_to_file",
            {{"destDir", picked.string()}, {"relativePath", "Album/a" + nul + "/b.flac"}, {"url", no_server}})},
      {"list", call("list_picked_directory", {{"dir", album + nul}})},
      {"link check", call("library_link_check", {{"path", album + nul}})},
      {"link", call("link_into_library", {{"path", album + nul}})},
      {"dialog start", call("pick_directory", {{"directory", album + nul}})},
  };
  write_file(picked / "Album/01.flac", "abc");
  write_file(picked / "Album/cd2/02.flac", "de");
  const auto before = tree(home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = script(home, {call("pick_directory"), c.line}, picked.string());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1], (shell::Json{{"err", "path contains a NUL character"}}));
    // A run may write its config and create the default root for reasons unrelated to the path, so
    // both are removed before comparing. Whatever else differs was caused by the refused call.
    fs::remove_all(home / "config");
    fs::remove_all(home / "Quillmarsh");
    EXPECT_EQ(tree(home.path()), before);
  }
}

TEST(LibraryCommands, APickedFolderNamedInAnotherEncodingIsRefused) {
  TempDir home;
  // The first name ends in a lone 0xE9 byte, which is not valid UTF-8. The second holds the bytes
  // of U+FFFD, the character that a lossy conversion to text would put in its place.
  const fs::path latin1 = home / "x/caf\xE9", beside = home / "x/caf\xEF\xBF\xBD";
  fs::create_directories(latin1);
  fs::create_directories(beside);
  write_file(beside / "Album/01.flac", "abc");
  // This is the first folder's path as lossy text, and it is also the true path of the second.
  // Accepting it would read from or write to a folder the user did not pick.
  const std::string shown = (home / "x").string() + "/caf\uFFFD";
  auto a = script(
      home,
      {
          call("pick_directory"),
          call("save_url_to_file",
               {{"destDir", shown}, {"relativePath", "New/a.flac"}, {"url", "http://127.0.0.1:9/ipfs/Qm/a.flac"}}),
          call("list_picked_directory", {{"dir", shown + "/Album"}}),
      },
      latin1.string());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (shell::Json{{"err", "the folder's path is not UTF-8 text; rename it and pick it again"}}));
  EXPECT_EQ(a[1], (shell::Json{{"err", "destination is not the folder you picked"}}));
  EXPECT_EQ(a[2], (shell::Json{{"err", "path is not the folder you picked"}}));
  // Neither folder gained "New", so the refused download created nothing in the lookalike or in
  // the folder that was picked.
  EXPECT_EQ(names_in(beside), std::vector<std::string>{"Album"});
  EXPECT_TRUE(fs::is_empty(latin1));
}

}  // namespace
