// The library commands through the real command handler: qm-invoke with the
// program's folders in a temporary home, dialogs answered by QM_HARNESS_PICK.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "testing/library_test_support.hpp"

namespace {

using namespace library_test;
namespace fs = std::filesystem;

// Runs qm-invoke --script with the lines given; one parsed answer per line.
std::vector<shell::Json> script(const TempDir& home, const std::vector<std::string>& lines,
                                const std::string& pick = "") {
  fs::path in = home / "script.in", out = home / "script.out";
  std::string text;
  for (auto& l : lines) text += l + "\n";
  write_file(in, text);
  std::string cmd = std::string("env") + (pick.empty() ? " -u QM_HARNESS_PICK" : "") + " HOME='" + home.path().string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
                    "' XDG_DATA_HOME='" + (home / "data").string() + "'";
  if (!pick.empty()) cmd += " QM_HARNESS_PICK='" + pick + "'";
  cmd += " " + std::string(QM_BIN_DIR) + "/qm-invoke --script <'" + in.string() + "' >'" + out.string() + "' 2>/dev/null";
  int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << cmd;
  std::vector<shell::Json> answers;
  std::istringstream ss(read_file(out));
  for (std::string line; std::getline(ss, line);) answers.push_back(shell::Json::parse(line));
  EXPECT_EQ(answers.size(), lines.size());
  return answers;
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
  EXPECT_EQ(a[4].dump(), R"({"ok":[{"relativePath":"01.flac","size":3},{"relativePath":"cd2/02.mp3","size":2}]})");
  EXPECT_EQ(a[5], (shell::Json{{"ok", nullptr}}));
  EXPECT_EQ(a[6], (shell::Json{{"ok", root + "/Album"}}));
  // The new album folder became the picked folder; the library root also passes.
  EXPECT_EQ(a[7], a[4]);
  EXPECT_EQ(a[8], (shell::Json{{"err", "path is not the folder you picked"}}));
  EXPECT_EQ(inode_of(home / "Quillmarsh/Album/01.flac"), inode_of(album / "01.flac"));
  EXPECT_EQ(read_file(home / "config/org.quillmarsh.desktop/library.json"),
            "{\n  \"libraryRoot\": \"" + root + "\"\n}");
}

TEST(LibraryCommands, RefusalsAndArgumentErrors) {
  TempDir home;
  write_file(home / "config/org.quillmarsh.desktop/library.json", R"({"libraryRoot": "not/absolute"})");
  fs::path album = home / "music/Album";
  write_file(album / "01.flac", "abc");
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
  EXPECT_EQ(a[3], (shell::Json{{"err", "library folder must be an absolute path"}}));
  ASSERT_TRUE(a[4]["err"].is_string());
  EXPECT_NE(a[4]["err"].get<std::string>().find("path"), std::string::npos) << a[4];
  ASSERT_TRUE(a[5]["err"].is_string());
  EXPECT_NE(a[5]["err"].get<std::string>().find("path"), std::string::npos) << a[5];
  EXPECT_FALSE(fs::exists(home / "Quillmarsh"));
}

}  // namespace
