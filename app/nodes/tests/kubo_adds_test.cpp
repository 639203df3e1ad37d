// The add clients' argument lists, the pin-name rule and the manifest's
// scratch file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "nodes/kubo/adds.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(KuboAdds, PinNameRule) {
  // 219 + 1 + 1 + 79 = 300 characters. The limit is 220, and the cut falls right after the space,
  // which is then trimmed, so 219 remain.
  const std::string long_name = std::string(219, 'a') + " b" + std::string(79, 'c');  // 300 characters
  // A run of blanks and control characters becomes one space, and the ends are trimmed; a name
  // with nothing left gives nullopt, not an empty text.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Album", "Album"},
      {"  Album\tone\n two  ", "Album one two"},
      {"a\x01\x1f"
       "b",
       "a b"},
      {"a\x7f\xc2\x80\xc2\x9f"
       "b",
       "a b"},  // U+007F..U+009F
      {"a\xc2\xa0\xe3\x80\x80"
       "b",
       "a b"},  // Unicode spaces
      {"\x01\t \x7f\n", std::nullopt},
      {"", std::nullopt},
      {long_name, std::string(219, 'a')},  // cut after the space, then trimmed
      {std::string(300, 'x'), std::string(220, 'x')},
      {std::string(219, 'x') + "\xc3\xa9\xc3\xa9", std::string(219, 'x') + "\xc3\xa9"},  // characters, not bytes
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(kubo::effective_pin_name(name), want) << name;
  // This step by itself puts one space for each control character, without joining runs or
  // trimming; C2 85 is one character, U+0085, so it gives one space.
  EXPECT_EQ(kubo::sanitize_pin_name("a\x01"
                                    "b\xc2\x85"
                                    "c"),
            "a b c");
  EXPECT_EQ(kubo::sanitize_pin_name("\xff\x01"), "\xff ");  // invalid bytes are kept as they are
}

TEST(KuboAdds, ClientArguments) {
  const Args base = {"--api", "/ip4/127.0.0.1/tcp/15001", "add", "--cid-version=1"};
  auto with = [&](Args tail) {
    Args out = base;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // The second argument decides on -r and the third on --nocopy; the path comes last.
  EXPECT_EQ(kubo::add_path_args("/m/album", true, true), with({"--pin=false", "-Q", "--nocopy", "-r", "/m/album"}));
  EXPECT_EQ(kubo::add_path_args("/m/a.flac", false, true), with({"--pin=false", "-Q", "--nocopy", "/m/a.flac"}));
  EXPECT_EQ(kubo::add_path_args("/m/album", true, false), with({"--pin=false", "-Q", "-r", "/m/album"}));
  EXPECT_EQ(kubo::chunk_manifest_add_args("/t/m.png", std::nullopt), with({"-Q", "/t/m.png"}));
  // A name that reduces to nothing leaves out --pin-name, just as no name does.
  EXPECT_EQ(kubo::chunk_manifest_add_args("/t/m.png", " \x01 "), with({"-Q", "/t/m.png"}));
  EXPECT_EQ(kubo::chunk_manifest_add_args("/t/m.png", "Album\tone"), with({"-Q", "--pin-name=Album one", "/t/m.png"}));
  // Arguments are made valid UTF-8: the lone byte FF becomes U+FFFD.
  EXPECT_EQ(kubo::chunk_manifest_add_args("/t/\xff.png", std::nullopt), with({"-Q", "/t/\xef\xbf\xbd.png"}));
}

TEST(KuboAdds, ManifestScratchFile) {
  qm_test::TempDir tmp("adds");
  // The scratch folders are made under TMPDIR, so pointing it at a folder of its own lets the test
  // see what a refused text leaves behind.
  qm_test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  const std::pair<std::string, std::string> refused[] = {
      {" \n\t", "chunk manifest json is empty"},
      {"{", "chunk manifest json is invalid"},
      {"{\"a\":1} x", "chunk manifest json is invalid"},
  };
  for (const auto& [text, message] : refused) {
    auto r = kubo::write_chunk_manifest_temp(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // A bare number is valid JSON, so the check is on syntax and does not ask for an object.
  auto a = kubo::write_chunk_manifest_temp(" 42 ");
  auto b = kubo::write_chunk_manifest_temp(" 42 ");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->parent_path(), b->parent_path());  // a fresh folder each time
  EXPECT_EQ(a->filename(), "chunk-manifest.png");
  EXPECT_EQ(a->parent_path().parent_path(), tmp.path());
  EXPECT_TRUE(
      a->parent_path().filename().string().starts_with("qm-chunk-manifest-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(qm_test::slurp(*a), " 42 ");  // as received, not trimmed
  struct stat st {};
  ASSERT_EQ(::stat(a->parent_path().c_str(), &st), 0);
  // Only the owner can enter the folder, whatever the mode of the file inside.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
