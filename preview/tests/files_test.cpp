#include "preview/files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <utime.h>

#include "host_fixtures.hpp"

using namespace preview;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const std::vector<AudioFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// One short real FLAC made once; copies are cheap and probe the same.
const fs::path& sample_flac() {
  static fixtures::TempDir dir;
  static const fs::path p = [] {
    auto path = dir / "sample.flac";
    fixtures::make_tone(path, 0.25);
    return path;
  }();
  return p;
}

void copy_sample(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(sample_flac(), to, fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(ListAudio, EmptyMissingOrNoAudioGivesNothing) {
  fixtures::TempDir dir;
  files::DurationCache cache;
  EXPECT_TRUE(files::list_audio(dir.path(), cache).empty());
  EXPECT_TRUE(files::list_audio(dir / "missing", cache).empty());
  fixtures::write_file(dir / "notes.txt", "hello");
  fixtures::write_file(dir / "x.wav", "RIFF....");
  EXPECT_TRUE(files::list_audio(dir.path(), cache).empty());
  // A plain file given as the album folder.
  EXPECT_TRUE(files::list_audio(dir / "notes.txt", cache).empty());
}

TEST(ListAudio, ByteOrderAndDurations) {
  fixtures::TempDir dir;
  fixtures::make_tone(dir / "b.mp3", 1.0);
  fixtures::make_tone(dir / "A.flac", 2.0);
  copy_sample(dir / "ab.mp3");  // FLAC content under an .mp3 name: probing decides, not the name
  fixtures::make_tone(dir / "a" / "c.mp3", 0.5);
  files::DurationCache cache;
  const auto list = files::list_audio(dir.path(), cache);
  EXPECT_EQ(names(list), (std::vector<std::string>{"A.flac", "a/c.mp3", "ab.mp3", "b.mp3"}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].duration_ms, 2000u);
  EXPECT_EQ(list[2].duration_ms, 250u);
  EXPECT_NEAR(static_cast<double>(list[3].duration_ms), 1000.0, 60.0);  // MP3 frames round the length
  EXPECT_EQ(list[1].path, dir / "a" / "c.mp3");
}

TEST(ListAudio, AcceptanceTable) {
  fixtures::TempDir dir;
  struct Case {
    std::string name;
    bool listed;
  };
  const Case cases[] = {
      {"Track.MP3", true},
      {"a.Flac", true},
      {"x.mp3.part", false},
      {"x.wav", false},
      {".mp3", false},
      {"..mp3", true},
      {"mp3", false},
      {"x.flac.", false},
      {"sub/y.flac", true},
      {"s/" + std::string(249, 'n') + ".mp3", true},   // 255 bytes
      {"s/" + std::string(250, 'n') + ".mp3", false},  // 256 bytes
  };
  for (const auto& c : cases) copy_sample(dir / c.name);
  fixtures::write_file(dir / "zero.mp3", "");
  // Non-UTF-8 names are never listed.
  copy_sample(dir / std::string("bad\xFF.mp3"));
  // Links are not followed, to files or to folders.
  fixtures::TempDir outside;
  copy_sample(outside / "o.mp3");
  fs::create_symlink(outside / "o.mp3", dir / "link.mp3");
  fs::create_directory_symlink(outside.path(), dir / "linked");
  // A folder whose relative path is too long is not entered.
  const std::string deep = std::string(200, 'd') + "/" + std::string(60, 'e');
  copy_sample(dir / deep / "z.mp3");
  // A pipe with an audio name.
  ASSERT_EQ(mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);

  files::DurationCache cache;
  const auto list = files::list_audio(dir.path(), cache);
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.listed) expected.push_back(c.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(list), expected);
}

TEST(ListAudio, CacheProbesOncePerSizeAndMtime) {
  fixtures::TempDir dir;
  copy_sample(dir / "a.flac");
  copy_sample(dir / "b.flac");
  fixtures::write_file(dir / "broken.mp3", "not audio at all");
  files::DurationCache cache;
  EXPECT_EQ(files::list_audio(dir.path(), cache).size(), 2u);
  EXPECT_EQ(cache.probes(), 3u);
  EXPECT_EQ(files::list_audio(dir.path(), cache).size(), 2u);
  EXPECT_EQ(cache.probes(), 3u);  // a failed probe is remembered too

  // A new modification time makes a new key.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.flac").c_str(), times, 0), 0);
  EXPECT_EQ(files::list_audio(dir.path(), cache).size(), 2u);
  EXPECT_EQ(cache.probes(), 4u);
  // So does a new size, even with the same time.
  fixtures::write_file(dir / "broken.mp3", "still not audio, but longer");
  EXPECT_EQ(files::list_audio(dir.path(), cache).size(), 2u);
  EXPECT_EQ(cache.probes(), 5u);
}

// Files that fail to probe do not count towards the 500; files after the
// 500th good one are never probed.
TEST(ListAudio, CapCountsOnlyProbedFiles) {
  fixtures::TempDir dir;
  for (int i = 0; i < 10; ++i) fixtures::write_file(dir / ("a" + std::to_string(i) + ".mp3"), "junk");
  for (int i = 0; i < 502; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "b%04d.flac", i);
    copy_sample(dir / name);
  }
  files::DurationCache cache;
  const auto list = files::list_audio(dir.path(), cache);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().name, "b0000.flac");
  EXPECT_EQ(list.back().name, "b0499.flac");
  EXPECT_EQ(cache.probes(), 510u);
}

// Only the first 20,000 entries the walk examines can contribute. With all
// entries in one folder, which ones come first is the file system's order.
TEST(ListAudio, WalkStopsAfter20000Entries) {
  fixtures::TempDir dir;
  for (int i = 0; i < 20010; ++i) fixtures::write_file(dir / ("f" + std::to_string(i) + ".txt"), "x");
  copy_sample(dir / "sub" / "late.mp3");  // in a folder, so it is reached only after the top level
  EXPECT_TRUE(files::walk(dir.path()).empty());

  fixtures::TempDir small;
  for (int i = 0; i < 100; ++i) fixtures::write_file(small / ("f" + std::to_string(i) + ".txt"), "x");
  copy_sample(small / "sub" / "late.mp3");
  EXPECT_EQ(files::walk(small.path()).size(), 1u);
}
