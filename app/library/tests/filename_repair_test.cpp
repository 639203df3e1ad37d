// File-name repair: the Windows-1252 reading, and renaming in place on real
// folders with names that are not UTF-8.
#include <gtest/gtest.h>

#include "library/filename_repair.hpp"
#include "testing/library_test_support.hpp"

namespace {

using namespace library_test;
namespace fs = std::filesystem;

TEST(FilenameRepair, Windows1252Reading) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // Bytes from 0xA0 up keep their number as code point, while 0x80 to 0x9F go through the Windows
  // table, so 0x80 becomes U+20AC. The five bytes without a character there, such as 0x81, map to
  // the control code of the same number, so no byte is refused.
  for (const Case& c : std::initializer_list<Case>{
           {"\xE9.flac", "\u00E9.flac"},
           {"\x80", "\u20AC"},
           {"\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
           {"\x85\x99\x9F", "\u2026\u2122\u0178"},
           {"\xA0\xFF", "\u00A0\u00FF"},
           {"plain", "plain"},
       }) {
    EXPECT_EQ(filename_repair::cp1252_to_string(c.raw), c.text) << c.raw;
  }
}

TEST(FilenameRepair, RepairedNameRules) {
  EXPECT_EQ(filename_repair::repaired_name("caf\u00E9.flac"), "caf\u00E9.flac");  // UTF-8 stays
  EXPECT_EQ(filename_repair::repaired_name("caf\xE9.flac"), "caf\u00E9.flac");
  // The backslash makes the name unrepairable, even though the byte after it could be read. The
  // error text shows the raw byte as U+FFFD.
  auto bad = filename_repair::repaired_name("a\\\xE9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "cannot repair filename a\\\uFFFD");
  // The length is given because a plain literal would end at the zero byte.
  EXPECT_FALSE(filename_repair::repaired_name(std::string("\xE9\0", 2)));
}

TEST(FilenameRepair, RenamesInPlaceRecursively) {
  TempDir dir;
  fs::path top = dir / "Top\xE9";  // the given folder keeps its own name
  write_file(top / "\xE9.flac", "1");
  write_file(top / "ok.flac", "2");
  write_file(top / "\x80 disc/\x99.mp3", "3");
  fs::create_directories(dir / "target\xE9");
  // The link is renamed as an entry of its folder, but not followed: the folder it points to keeps
  // its name.
  fs::create_symlink(dir / "target\xE9", top / "link\xE9");
  auto r = filename_repair::repair_non_utf8_filenames(top);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names_in(top), (std::vector<std::string>{"link\xE9", "ok.flac", "\u00E9.flac", "\u20AC disc"}));
  // Both the folder and the file inside it were renamed, so the walk has to go on under the
  // folder's new name.
  EXPECT_EQ(read_file(top / "\u20AC disc/\u2122.mp3"), "3");
  EXPECT_TRUE(fs::exists(dir / "target\xE9"));
  // Nothing left to do the second time.
  EXPECT_TRUE(filename_repair::repair_non_utf8_filenames(top));

  // Regular files and missing paths are no work.
  EXPECT_TRUE(filename_repair::repair_non_utf8_filenames(top / "ok.flac"));
  EXPECT_TRUE(filename_repair::repair_non_utf8_filenames(dir / "missing"));
}

TEST(FilenameRepair, CollisionsAndUnrepairableNamesStopTheWalk) {
  TempDir dir;
  // Both names read as the same text. Renaming would overwrite the second file, so both must
  // survive.
  write_file(dir / "a/\xE9.flac", "raw");
  write_file(dir / "a/\u00E9.flac", "utf8");
  auto r = filename_repair::repair_non_utf8_filenames(dir / "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot repair \uFFFD.flac to \u00E9.flac: that name already exists");
  EXPECT_EQ(read_file(dir / "a/\xE9.flac"), "raw");
  EXPECT_EQ(read_file(dir / "a/\u00E9.flac"), "utf8");

  // The walk stops at the folder it cannot rename, so the file inside keeps its raw name.
  write_file(dir / "b/x\\\xE9/y\xE9", "1");
  r = filename_repair::repair_non_utf8_filenames(dir / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot repair filename x\\\uFFFD");
  EXPECT_TRUE(fs::exists(dir / "b/x\\\xE9/y\xE9"));

  fs::create_directories(dir / "c/closed\xE9");
  write_file(dir / "c/closed\xE9/f\xE9", "1");
  chmod(dir.path().c_str(), 0755);
  chown((dir / "c").c_str(), kNobody, kNobody);
  // The account kNobody owns "c" and can rename entries there, but has no write permission inside
  // this folder.
  chmod((dir / "c/closed\xE9").c_str(), 0555);
  // Run under another account because root is not held back by permission bits.
  std::string out = run_as(kNobody, [&] {
    auto x = filename_repair::repair_non_utf8_filenames(dir / "c");
    return x ? "ok" : x.error();
  });
  // The folder itself got its name; the file inside could not be renamed.
  EXPECT_EQ(out, "rename f\uFFFD to f\u00E9: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(dir / "c/closed\u00E9/f\xE9"));
}

}  // namespace
