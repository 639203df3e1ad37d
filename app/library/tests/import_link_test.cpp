// Album linking on real folders: hard links, the staging folder and its sweep,
// placement refusals, what the walk refuses, repaired names, links across file
// systems, an unprivileged link that fails half-way, and two links at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "library/import_link.hpp"
#include "testing/library_test_support.hpp"

namespace {

using namespace library_test;
namespace fs = std::filesystem;
namespace il = library::import_link;

// A library root and a place for albums beside it, on one file system.
struct Fixture {
  // Must stay above root, which is initialised from it.
  TempDir dir;
  fs::path root = dir / "lib";
  Fixture() { fs::create_directories(root); }
  // Builds an album with one entry for each way the walk can treat it: audio at the top and in a
  // subfolder, a file that is not audio, an empty file, a hidden file, a hidden folder and an
  // empty folder. The folder name becomes the name in the library.
  fs::path album(const std::string& name) {
    fs::path a = dir / "music" / name;
    write_file(a / "01 Intro.flac", "intro");
    write_file(a / "cd2/02 Song.mp3", "song");
    write_file(a / "cover.jpg", "jpg");
    write_file(a / "empty.flac", "");
    write_file(a / ".DS_Store", "x");
    write_file(a / ".hidden/03.flac", "x");
    fs::create_directories(a / "scans");
    return a;
  }
  // Hidden names are listed as well, so comparing this list also shows any scratch folder left in
  // the library.
  std::vector<std::string> root_names() const { return names_in(root); }
};

TEST(ImportLink, LinksFilesRecreatesFoldersAndEmptyFiles) {
  Fixture f;
  fs::path a = f.album("Album");
  auto dest = il::link_into_library(a, f.root);
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_EQ(*dest, f.root / "Album");
  EXPECT_EQ(f.root_names(), (std::vector<std::string>{"Album"}));  // no scratch left
  // Hidden entries are left out, while the empty folder "scans" is carried over.
  EXPECT_EQ(names_in(*dest), (std::vector<std::string>{"01 Intro.flac", "cd2", "cover.jpg", "empty.flac", "scans"}));
  for (const char* rel : {"01 Intro.flac", "cd2/02 Song.mp3", "cover.jpg"}) {
    // An equal inode means that both names are the same file on disk, so no data was copied. The
    // symlink test is needed beside it, because a symlink can show its target's inode when it is
    // followed.
    EXPECT_EQ(inode_of(*dest / rel), inode_of(a / rel)) << rel;
    EXPECT_FALSE(fs::is_symlink(*dest / rel)) << rel;
  }
  // An empty file is created anew instead of linked, so its inode differs from the source's.
  EXPECT_NE(inode_of(*dest / "empty.flac"), inode_of(a / "empty.flac"));
  EXPECT_EQ(fs::file_size(*dest / "empty.flac"), 0u);
  EXPECT_TRUE(fs::is_directory(*dest / "scans"));
  // The source album is only read.
  EXPECT_EQ(names_in(a), (std::vector<std::string>{".DS_Store", ".hidden", "01 Intro.flac", "cd2", "cover.jpg",
                                                   "empty.flac", "scans"}));

  // A trailing separator names the same album; now it is taken.
  auto again = il::link_into_library((a / "").string() + "/", f.root);
  // The path ends in two separators, so its last component is empty. The album name has to be
  // taken after they are stripped, or the existing folder would not be found.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The library already has a folder named \u201cAlbum\u201d (" + (f.root / "Album").string() +
                               "). Choose that folder instead.");
}

TEST(ImportLink, NamesThatAreNotUtf8AreRepairedInTheLibraryOnly) {
  Fixture f;
  fs::path a = f.dir / "music/Caf\u00E9";
  // These names are single Windows-1252 bytes and not valid UTF-8: 0xE9 is é, 0x80 is € and 0x99
  // is ™. The repair applies to folder names as well as file names.
  write_file(a / "\xE9t\xE9.flac", "1");
  write_file(a / "Disc \x80/\x99.mp3", "2");
  auto dest = il::link_into_library(a, f.root);
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_EQ(*dest, f.root / "Caf\u00E9");
  EXPECT_EQ(names_in(*dest), (std::vector<std::string>{"Disc \u20AC", "\u00E9t\u00E9.flac"}));
  // The repaired path in the library and the raw path in the album lead to one inode, so the
  // source is opened under its old bytes.
  EXPECT_EQ(inode_of(*dest / "Disc \u20AC/\u2122.mp3"), inode_of(a / "Disc \x80/\x99.mp3"));
  EXPECT_TRUE(fs::exists(a / "\xE9t\xE9.flac"));

  // Two names in one folder that repair to the same text.
  fs::path b = f.dir / "music/Clash";
  write_file(b / "\xE9.flac", "1");
  write_file(b / "\u00E9.flac", "2");
  auto clash = il::link_into_library(b, f.root);
  ASSERT_FALSE(clash);
  // "é.flac" (UTF-8, 0xC3...) sorts before the raw 0xE9 name, so the raw one collides.
  EXPECT_EQ(clash.error(), "cannot repair \uFFFD.flac to \u00E9.flac: that name already exists");
  fs::path c = f.dir / "music/Clash2";
  write_file(c / "\xC3.flac", "1");    // repairs to "Ã.flac" (0xC3 0x83 ...)
  write_file(c / "\u00C3.flac", "2");  // already that text; sorts after the raw byte
  // The order is reversed here: the raw name 0xC3 0x2E sorts before 0xC3 0x83, so it is met first.
  // The message still blames the raw name. The walk alone finds the clash, before anything is
  // staged.
  auto clash2 = il::walk_import_set(c);
  ASSERT_FALSE(clash2);
  EXPECT_EQ(clash2.error(), "cannot repair \uFFFD.flac to \u00C3.flac: that name already exists");
  // Neither clash added anything; the one folder is from the first link.
  EXPECT_EQ(f.root_names(), (std::vector<std::string>{"Caf\u00E9"}));
}

TEST(ImportLink, PlacementRefusals) {
  Fixture f;
  fs::path a = f.album("Album");
  write_file(f.dir / "music/file.flac", "1");
  fs::create_symlink(a, f.dir / "music/link-to-album");
  fs::create_directories(f.dir / "music/.quillmarsh-ipfs/x");
  fs::create_directories(f.dir / "music/.quillmarsh-link-staging-00/x");
  std::string root = f.root.string();
  struct Case {
    fs::path album;
    std::string error;
  };
  // The scratch and repo folders stand beside the library and the album is a folder inside them,
  // so the rule has to look at parent components and not just at the last one. The library path
  // with "//" at its end must still be recognised as the library.
  for (const Case& c : std::initializer_list<Case>{
           {"music/Album", "album folder must be an absolute path"},
           {f.root, "Choose an album folder, not the library folder itself."},
           {root + "//", "Choose an album folder, not the library folder itself."},
           {f.dir / "music/.quillmarsh-ipfs/x", "album folder must not include the sidecar repo"},
           {f.dir / "music/.quillmarsh-link-staging-00/x",
            "Folders named .quillmarsh-link-\u2026 are library scratch space. Choose the album folder."},
           {f.dir.path(),
            "The album folder contains the library folder (" + root + "). Choose the album folder itself."},
           {f.dir / "music/link-to-album",
            "The album folder is a symlink or junction. Choose the folder it points to."},
           {f.dir / "music/file.flac", "not a directory"},
           {f.dir / "music/missing",
            "cannot read " + (f.dir / "music/missing").string() + ": No such file or directory (os error 2)"},
       }) {
    // Each refusal goes through all three entry points, which must agree on the text. The check
    // can then tell a user beforehand exactly what the link would say.
    auto p = il::placement(c.album, f.root);
    ASSERT_FALSE(p) << c.album;
    EXPECT_EQ(p.error(), c.error) << c.album;
    auto l = il::link_into_library(c.album, f.root);
    ASSERT_FALSE(l) << c.album;
    EXPECT_EQ(l.error(), c.error) << c.album;
    auto k = il::link_check(c.album, f.root);
    ASSERT_FALSE(k) << c.album;
    EXPECT_EQ(k.error(), c.error) << c.album;
  }
  EXPECT_TRUE(f.root_names().empty());

  // Anything at the destination blocks it: a folder, a file or a dangling link.
  for (auto make : std::initializer_list<std::function<void(const fs::path&)>>{
           [](const fs::path& p) { fs::create_directories(p); }, [](const fs::path& p) { write_file(p, ""); },
           [](const fs::path& p) { fs::create_symlink("/nowhere", p); }}) {
    // The dangling link is the hard case: a test that follows links would find nothing there. The
    // destination entry itself has to be examined.
    make(f.root / "Album");
    auto p = il::placement(a, f.root);
    ASSERT_FALSE(p);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(p.error().rfind("The library already has a folder named \u201cAlbum\u201d", 0), 0u) << p.error();
    // Clears the way for the next kind of entry. A symlink is removed itself, not its target.
    fs::remove_all(f.root / "Album");
  }
}

TEST(ImportLink, AlbumAlreadyInTheLibrary) {
  Fixture f;
  fs::path inside = f.root / "Inside";
  write_file(inside / "a.flac", "1");
  auto p = il::placement(inside, f.root);
  ASSERT_TRUE(p);
  // Placement has three outcomes: an error, a destination path, or success without a path, which
  // means that the album already lies under the library and needs no linking. Callers must test
  // for the empty value before they use the path.
  EXPECT_EQ(*p, std::nullopt);
  // The same state is an error for the link, which has nothing to do, but success for the check.
  auto l = il::link_into_library(inside, f.root);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "album folder is already in the library");
  EXPECT_TRUE(il::link_check(inside, f.root));
  // The walk still runs for the check.
  write_file(f.root / "NoAudio/cover.jpg", "1");
  auto k = il::link_check(f.root / "NoAudio", f.root);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), "No audio files in the selection. Select the album folder.");
  EXPECT_EQ(f.root_names(), (std::vector<std::string>{"Inside", "NoAudio"}));
}

TEST(ImportLink, WhatTheWalkRefuses) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Link",
            [](const fs::path& a) {
              // The link points to a good file of the same album and is refused all the same, so
              // the target makes no difference.
              write_file(a / "a.flac", "1");
              fs::create_directories(a / "cd1");
              fs::create_symlink("../a.flac", a / "cd1/b.flac");
            },
            "The album contains a symlink (cd1/b.flac). Replace it with the file or folder it points to."},
           {"Fifo",
            [](const fs::path& a) {
              write_file(a / "sub/a.flac", "1");
              // A FIFO has to be recognised by its type, because opening one to read can block
              // until a writer appears.
              mkfifo((a / "sub/pipe").c_str(), 0600);
            },
            "The album contains a special file (sub/pipe) that is not a regular file or folder."},
           {"CoverOnly",
            [](const fs::path& a) {
              // None of these counts as audio: the empty and the hidden .flac are passed over
              // although their extension fits. The album is refused for having no playable file,
              // not for being empty.
              write_file(a / "cover.jpg", "1");
              write_file(a / "empty.flac", "");
              write_file(a / ".hidden.flac", "1");
              write_file(a / "notes.txt", "1");
            },
            "No audio files in the selection. Select the album folder."},
           {"Capitals", [](const fs::path& a) { write_file(a / "TRACK.FLAC", "1"); }, ""},
           {"HiddenLinkIgnored",
            [](const fs::path& a) {
              // Hidden names are skipped before their type is looked at, so this symlink does not
              // cause the refusal that a visible one would.
              write_file(a / "x.opus", "1");
              fs::create_symlink("/nowhere", a / ".link");
            },
            ""},
       }) {
    fs::path a = f.dir / "walk" / c.name;
    fs::create_directories(a);
    c.make(a);
    auto r = il::walk_import_set(a);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      // The link must fail with the walk's own message, and the check after the loop shows that it
      // left nothing in the library.
      auto l = il::link_into_library(a, f.root);
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(f.root_names().empty());
}

TEST(ImportLink, WalkOrderPutsFoldersBeforeTheirContents) {
  Fixture f;
  fs::path a = f.album("Album");
  auto r = il::walk_import_set(a);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::pair<std::string, int>> got;
  // Kind 0 is a folder, 1 an empty file and 2 a file to hard-link. Since a folder comes before its
  // contents, a single pass in this order can create each folder before it is needed.
  for (std::size_t i = 0; i < r->size(); ++i) got.push_back({r->rel(i), r->kind(i)});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"01 Intro.flac", 2},
                                                           {"cd2", 0},
                                                           {"cd2/02 Song.mp3", 2},
                                                           {"cover.jpg", 2},
                                                           {"empty.flac", 1},
                                                           {"scans", 0}}));
}

// Names are kept in blocks of 64 KiB: an album whose names fill several of
// them, with repaired names among them, still links every file by its name.
TEST(ImportLink, NamesFillingSeveralBlocksAllLink) {
  Fixture f;
  fs::path a = f.dir / "music/Long";
  // Every 50th name is Windows-1252 and is repaired to twice its length.
  auto name = [](int i, bool repaired) {
    // Starting at 1000 keeps four digits in every name, so byte order is also numeric order and
    // the positions checked below can be computed.
    std::string n = std::to_string(1000 + i);
    if (i % 50 != 0) return n + std::string(190, 'x') + ".flac";
    // A repaired name has 4 + 120 * 2 + 5 = 249 bytes, just within the usual limit of 255.
    // Ordinary names have 4 + 190 + 5 = 199, so 400 names take about 80,000 bytes, more than one
    // block of 65,536.
    for (int k = 0; k < 120; ++k) n += repaired ? "\u00E9" : "\xE9";
    return n + ".flac";
  };
  auto folder = [](int i) { return std::string(i < 200 ? "cd1/" : "cd2/inner/"); };
  for (int i = 0; i < 400; ++i) write_file(a / (folder(i) + name(i, false)), "track");
  auto dest = il::link_into_library(a, f.root);
  ASSERT_TRUE(dest) << dest.error();
  // The library side uses the repaired name and the album side the raw one. A name damaged at a
  // block border would point to no file or to the wrong one.
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(inode_of(*dest / (folder(i) + name(i, true))), inode_of(a / (folder(i) + name(i, false)))) << i;
  auto walked = il::walk_import_set(a);
  ASSERT_TRUE(walked) << walked.error();
  ASSERT_EQ(walked->size(), 403u);  // cd1, cd2 and cd2/inner besides the files
  // cd1 is entry 0 and its 200 files are 1 to 200; cd2 is 201 and cd2/inner 202. File i of the
  // second half is therefore entry i + 3, which puts file 350 at 353. As a multiple of 50 it is
  // also a repaired name.
  EXPECT_EQ(walked->rel(353), "cd2/inner/" + name(350, true));
  // source() keeps the raw bytes, because the file can be opened only under its real name.
  EXPECT_EQ(walked->source(353), (a / "cd2/inner" / name(350, false)).string());
}

// The album may change between the walk and the links: whatever then stands
// at a file's place is never linked into the library as if it were the file.
TEST(ImportLink, AFileChangedAfterTheWalkIsRefused) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string error;
  };
  // Three of the changes share this message, since something of another type now stands at the
  // path. A file that is gone gives the system's error instead.
  const std::string changed = "cd2/02 Song.mp3 changed while linking. Choose the folder again.";
  for (const Case& c : std::initializer_list<Case>{
           {"Symlink",
            [](const fs::path& p) {
              fs::remove(p);
              fs::create_symlink("../01 Intro.flac", p);
            },
            changed},
           {"Fifo",
            [](const fs::path& p) {
              fs::remove(p);
              mkfifo(p.c_str(), 0600);
            },
            changed},
           {"Folder",
            [](const fs::path& p) {
              fs::remove(p);
              fs::create_directories(p);
            },
            changed},
           {"Gone", [](const fs::path& p) { fs::remove(p); },
            "cannot read cd2/02 Song.mp3: No such file or directory (os error 2)"},
       }) {
    SCOPED_TRACE(c.name);
    // Every case needs its own album, because the change destroys the song file.
    fs::path a = f.album(c.name);
    // The walk and the build are called separately so that the change can fall between them;
    // link_into_library leaves no such gap to a test.
    auto entries = il::walk_import_set(a);
    ASSERT_TRUE(entries) << entries.error();
    c.change(a / "cd2/02 Song.mp3");
    const fs::path staged = f.dir / ("staged-" + c.name);
    auto built = il::build_staged_album(staged, *entries, f.root);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
  }
  // Unchanged, the same walk builds.
  fs::path a = f.album("Unchanged");
  auto entries = il::walk_import_set(a);
  ASSERT_TRUE(entries) << entries.error();
  // Shows that the refusals above come from the changes and not from calling the two steps by
  // hand.
  ASSERT_TRUE(il::build_staged_album(f.dir / "staged", *entries, f.root));
  EXPECT_EQ(inode_of(f.dir / "staged/cd2/02 Song.mp3"), inode_of(a / "cd2/02 Song.mp3"));
}

TEST(ImportLink, AcrossFileSystemsNothingIsLeftBehind) {
  Fixture f;
  // /dev/shm is a memory file system on Linux, so a hard link from it to the library fails with
  // EXDEV. The test relies on the other temporary folder being elsewhere.
  TempDir shm("/dev/shm");
  fs::path a = shm / "Album";
  write_file(a / "x.flac", "1");
  const std::string exdev = "The album must be on the same mounted filesystem as the library folder (" +
                            f.root.string() +
                            "). Choose an album on that filesystem, or move the library folder onto the album's "
                            "filesystem with change next to the library path in the status bar. Changing the library "
                            "folder breaks albums already pinned from the old one.";
  // The check has to report this too, which it can do because it tries a real link and does not
  // stop at the placement rules.
  auto k = il::link_check(a, f.root);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), exdev);
  auto l = il::link_into_library(a, f.root);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), exdev);
  EXPECT_TRUE(f.root_names().empty());
}

TEST(ImportLink, CheckProbesWithoutCreatingTheAlbum) {
  Fixture f;
  fs::path a = f.album("Album");
  // Every hard link raises this count by one, so an equal count afterwards proves that the probe's
  // link was removed, wherever it was made.
  auto before = fs::hard_link_count(a / "01 Intro.flac");
  auto k = il::link_check(a, f.root);
  ASSERT_TRUE(k) << k.error();
  EXPECT_TRUE(f.root_names().empty());
  EXPECT_EQ(fs::hard_link_count(a / "01 Intro.flac"), before);
}

TEST(ImportLink, LeftoverScratchIsSweptButPlainFilesStay) {
  Fixture f;
  fs::path a = f.album("Album");
  // The first two are folders with the staging and probe prefixes and must be swept. The next two
  // must stay: one is a plain file with the staging prefix, the other a folder with a different
  // word after the common part.
  write_file(f.root / ".quillmarsh-link-staging-0123456789abcdef/Half/x.flac", "1");
  write_file(f.root / ".quillmarsh-link-probe-0123456789abcdef/link", "1");
  write_file(f.root / ".quillmarsh-link-staging-file", "keep");
  write_file(f.root / ".quillmarsh-link-other/x", "keep");
  ASSERT_TRUE(il::link_check(a, f.root));
  EXPECT_EQ(f.root_names(), (std::vector<std::string>{".quillmarsh-link-other", ".quillmarsh-link-staging-file"}));
  // The check above has already swept once, so a new leftover is needed to show that the link
  // sweeps as well.
  write_file(f.root / ".quillmarsh-link-probe-aaaaaaaaaaaaaaaa/link", "1");
  ASSERT_TRUE(il::link_into_library(a, f.root));
  EXPECT_EQ(f.root_names(),
            (std::vector<std::string>{".quillmarsh-link-other", ".quillmarsh-link-staging-file", "Album"}));
}

TEST(ImportLink, FailureWhileStagingRemovesTheScratchFolder) {
  Fixture f;
  // A file the unprivileged user may not hard-link (protected hard links).
  fs::path a = f.dir / "music/Theirs";
  write_file(a / "a.flac", "mine");
  write_file(a / "b.flac", "root's");
  // Lets the other user pass through the temporary folder, which may be private to its creator.
  chmod(f.dir.path().c_str(), 0755);
  // b.flac is left out on purpose and keeps its owner. The library and the album folders change
  // hands so that the other user can create entries there and b.flac is the sole obstacle.
  // Changing owners requires the test to run as root.
  for (auto p : {f.root, f.dir / "music", a, a / "a.flac"}) chown(p.c_str(), kNobody, kNobody);
  // With protected hard links, Linux refuses a link to a file that the user neither owns nor can
  // both read and write. Mode 0600 takes that access away.
  chmod((a / "b.flac").c_str(), 0600);
  std::string out = run_as(kNobody, [&] {
    auto l = il::link_into_library(a, f.root);
    // a.flac sorts first and links without trouble, so the check meets the same error only if it
    // goes on to b.flac.
    auto k = il::link_check(a, f.root);
    return (l ? "ok" : l.error()) + "\n" + (k ? "ok" : k.error());
  });
  const std::string eperm =
      "Cannot link b.flac into the library: Operation not permitted (os error 1). The file may belong to another user "
      "or be immutable, or its filesystem cannot hard-link (FAT, exFAT, a ReFS volume without hard links, or an "
      "online-only cloud file).";
  EXPECT_EQ(out, eperm + "\n" + eperm);
  EXPECT_TRUE(f.root_names().empty());
  // A count of 1 shows that the link already made for a.flac was undone when b.flac failed.
  EXPECT_EQ(fs::hard_link_count(a / "a.flac"), 1u);
}

TEST(ImportLink, TwoLinksAtOnceRunOneAfterTheOther) {
  Fixture f;
  fs::path a = f.album("Album");
  fs::path b = f.album("Other");
  // Sized before the threads start. Each thread writes only its own slot, so the results need no
  // lock.
  std::vector<il::Result<fs::path>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = il::link_into_library(i % 2 ? b : a, f.root); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (auto& r : results) {
    if (r) {
      ++ok;
    } else {
      // A losing call must see the finished album and give the ordinary message. Each link sweeps
      // leftover scratch folders, so calls that overlapped could remove each other's staging
      // folder and fail in some other way.
      EXPECT_EQ(r.error().rfind("The library already has a folder named", 0), 0u) << r.error();
    }
  }
  // Threads 0 and 2 link one album, 1 and 3 the other. One of each pair wins, whatever order they
  // run in.
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(f.root_names(), (std::vector<std::string>{"Album", "Other"}));
  EXPECT_EQ(inode_of(f.root / "Other/cd2/02 Song.mp3"), inode_of(b / "cd2/02 Song.mp3"));
}

TEST(ImportLink, LinkErrorTable) {
  auto e = [](int n) { return std::error_code(n, std::system_category()); };
  // Backslashes in the relative path are shown as slashes.
  EXPECT_EQ(il::link_error("a\\b.flac", e(EMLINK), "/lib"),
            "Cannot link a/b.flac into the library: it already has the maximum number of hard links (Too many links "
            "(os error 31)).");
  // An error without a special case gets just the system's text, with no advice added.
  EXPECT_EQ(il::link_error("x.flac", e(ENOSPC), "/lib"),
            "Cannot link x.flac into the library: No space left on device (os error 28)");
  // Permission errors and an unsupported operation share the long hint about owners and file
  // systems, so a fragment of it is enough here.
  EXPECT_NE(il::link_error("x.flac", e(EACCES), "/lib").find("Permission denied (os error 13). The file may"),
            std::string::npos);
  EXPECT_NE(il::link_error("x.flac", e(EOPNOTSUPP), "/lib").find("cannot hard-link (FAT"), std::string::npos);
  // The quoted name is the last component of the path given.
  EXPECT_EQ(il::exists_message("/lib/A"),
            "The library already has a folder named \u201cA\u201d (/lib/A). Choose that folder instead.");
}

}  // namespace
