// The picked-folder rule, destination joining and segment cleaning, the album
// listing on real folders, the error's texts, the folder dialog body, and the
// folder walks meeting a folder inside itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "library/filename_repair.hpp"
#include "library/fs_download.hpp"
#include "library/import_link.hpp"
#include "testing/library_test_support.hpp"

namespace {

using namespace library_test;
namespace fs = std::filesystem;
using fs_download::AlbumFileEntry;
using fs_download::FolderDownloadState;

TEST(FsDownloadError, TextOfEachForm) {
  EXPECT_EQ(fs_download::FsDownloadError::message("not a directory").text(), "not a directory");
  EXPECT_EQ(fs_download::FsDownloadError::io(std::error_code(ENOENT, std::system_category())).text(),
            "No such file or directory (os error 2)");
  base::http::Error h{base::http::Error::Kind::Timeout, "operation timed out"};
  auto e = fs_download::FsDownloadError::http(h);
  // The HTTP form stays recognizable after wrapping, while its text is passed on unchanged.
  EXPECT_TRUE(e.is_http());
  EXPECT_EQ(fs_download::error_text(e), "operation timed out");
}

TEST(PickedRule, TrustedPaths) {
  // Either base is enough for a path to be accepted: the picked folder or the library root.
  struct Case {
    const char* candidate;
    std::optional<fs::path> picked;
    std::optional<fs::path> root;
    bool trusted;
  };
  const std::optional<fs::path> none;
  // Paths are compared by whole components after doubled slashes and "." are dropped, so
  // /m/album-2 does not count as lying in /m/album, and ".." is refused. U+FFFD is how an
  // unreadable byte is shown, so a folder with such a name could be matched by a different one;
  // hence the refusals in the last group.
  for (const Case& c : std::initializer_list<Case>{
           {"/m/album", fs::path("/m/album"), none, true},
           {"/m/album/", fs::path("/m/album"), none, true},
           {"/m//album/./cd1", fs::path("/m/album"), none, true},
           {"/m/album-2", fs::path("/m/album"), none, false},
           {"/m/albumx/y", fs::path("/m/album"), none, false},
           {"/m/album/../secret", fs::path("/m/album"), none, false},
           {"/lib/a", none, fs::path("/lib"), true},
           {"/lib/a", fs::path("/m/album"), fs::path("/lib"), true},
           {"/lib/../etc", none, fs::path("/lib"), false},
           {"/elsewhere", fs::path("/m/album"), fs::path("/lib"), false},
           {"/m/album", none, none, false},
           // Bytes that are not UTF-8 have no one text spelling: never trusted.
           {"/m/caf\xEF\xBF\xBD", fs::path("/m/caf\xE9"), none, false},
           {"/m/caf\xE9/x", fs::path("/m/caf\xE9"), none, false},
           {"/lib/caf\xEF\xBF\xBD/a", none, fs::path("/lib/caf\xE9"), false},
           {"/m/caf\xC3\xA9/x", fs::path("/m/caf\xC3\xA9"), none, true},
       }) {
    EXPECT_EQ(fs_download::is_trusted_path(c.candidate, c.picked, c.root), c.trusted) << c.candidate;
  }
}

// The two checks differ in their error texts and purpose: require_picked_path judges a path to be
// used and returns it normalized, while require_picked judges a destination, which may not exist
// yet.
TEST(PickedRule, RequirePickedPathAndDestination) {
  TempDir dir;
  fs::create_directories(dir / "picked/.quillmarsh-ipfs");
  fs::create_directories(dir / "picked-sibling");
  fs::create_directories(dir / "lib/a");
  FolderDownloadState state;

  // Nothing picked and no root.
  auto r = fs_download::require_picked_path(state, dir / "picked", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pick a folder first");
  auto w = fs_download::require_picked(state, dir / "picked", std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "destination is not the folder you picked");

  // Under the root passes with nothing picked.
  auto in_root = fs_download::require_picked_path(state, (dir / "lib/a/").string(), dir / "lib");
  ASSERT_TRUE(in_root) << in_root.error();
  EXPECT_EQ(*in_root, dir / "lib/a");
  r = fs_download::require_picked_path(state, dir / "picked", dir / "lib");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path is not the folder you picked");

  // The doubled slash is dropped on storing, so later comparisons work on one spelling.
  fs_download::remember_picked(state, (dir / "picked//").string());
  EXPECT_EQ(*fs_download::picked_folder(state), dir / "picked");
  auto same = fs_download::require_picked_path(state, (dir / "picked/").string(), std::nullopt);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, dir / "picked");
  // A file that does not exist (yet) is judged as given.
  auto file = fs_download::require_picked_path(state, dir / "picked/new.flac", std::nullopt);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir / "picked/new.flac");
  // A sibling sharing the start of the name, a way out through "..", and the library folder while
  // no root is given all fail alike.
  for (fs::path bad : {dir / "picked-sibling", dir / "picked/../picked-sibling", dir / "lib/a"}) {
    r = fs_download::require_picked_path(state, bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "path is not the folder you picked") << bad;
  }
  // The sidecar folder is refused even though it lies inside the picked folder, and with its own
  // message. The next check shows the same for a path below it.
  r = fs_download::require_picked_path(state, dir / "picked/.quillmarsh-ipfs", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path must not include the sidecar repo (.quillmarsh-ipfs)");
  w = fs_download::require_picked(state, dir / "picked/.quillmarsh-ipfs/blocks", std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "path must not include the sidecar repo (.quillmarsh-ipfs)");

  // Destinations are judged normalized, whether they exist or not.
  EXPECT_TRUE(fs_download::require_picked(state, (dir / "picked/not-yet/").string(), std::nullopt));
  EXPECT_TRUE(fs_download::require_picked(state, dir / "lib/new", dir / "lib"));
  w = fs_download::require_picked(state, dir / "picked/../x", dir / "lib");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "destination is not the folder you picked");
}

TEST(ResolveDest, JoinsSafelyOrRefuses) {
  struct Case {
    const char* rel;
    const char* target;  // empty: refused with error
    std::string error;
  };
  // One byte more than the 255 that a file name can have on Linux; 255 itself is accepted further
  // down.
  std::string long_name(256, 'a');
  // Both slash and backslash separate segments, and empty or "." segments are dropped; if nothing
  // is left, the path is empty. ".." is refused outright and not cleaned. Other segments are
  // sanitized, and one that comes out empty, like "...", is refused with its original spelling in
  // the message.
  for (const Case& c : std::initializer_list<Case>{
           {"Album/01 Intro.flac", "/dl/Album/01 Intro.flac", ""},
           {"Album\\cd1", "/dl/Album/cd1", ""},
           {"Album//cd1", "/dl/Album/cd1", ""},
           {"./Album/./x", "/dl/Album/x", ""},
           {"Album/a:b?.flac", "/dl/Album/a_b_.flac", ""},
           {"Album/..hidden", "/dl/Album/hidden", ""},
           {"Album/ \u00A0.x  ", "/dl/Album/x", ""},
           {"Album/.x\t", "/dl/Album/x_", ""},
           {"Al\x01"
            "bum/\"*<>|",
            "/dl/Al_bum/_____", ""},
           {"caf\u00E9/\u00C9t\u00E9", "/dl/caf\u00E9/\u00C9t\u00E9", ""},
           {"/", "", "release path is empty"},
           {"", "", "release path is empty"},
           {"./\\.//", "", "release path is empty"},
           {"Album/../x", "", "release path must not contain '..'"},
           {"..", "", "release path must not contain '..'"},
           {"Album/...", "", "invalid path segment: ..."},
           {"Album/ . ", "", "invalid path segment:  . "},
           {"Album/\u3000", "", "invalid path segment: \u3000"},
       }) {
    auto r = fs_download::resolve_dest("/dl", c.rel);
    if (*c.target) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error();
      EXPECT_EQ(*r, fs::path(c.target)) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel << " gave " << *r;
      EXPECT_EQ(r.error(), c.error) << c.rel;
    }
  }
  auto rel = fs_download::resolve_dest("relative", "a");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error(), "destination folder must be an absolute path");
  // Names the file system cannot hold and bytes that are not text never reach it.
  auto too_long = fs_download::resolve_dest("/dl", "Album/" + long_name);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid path segment: " + long_name);
  EXPECT_TRUE(fs_download::resolve_dest("/dl", std::string(255, 'b')));
  // The lone byte 0xE9 is not UTF-8, so the segment is refused and not stored under a guessed
  // name; the message shows U+FFFD in its place.
  auto bytes = fs_download::resolve_dest("/dl", "Album/caf\xE9.flac");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "invalid path segment: caf\xEF\xBF\xBD.flac");
}

TEST(SanitizeSegment, Rules) {
  EXPECT_EQ(fs_download::sanitize_segment("a/b\\c:d"), "a_b_c_d");
  // Outer blanks go, then leading dots, then the blanks behind those. A trailing dot stays.
  EXPECT_EQ(fs_download::sanitize_segment(" ... x . "), "x .");
  // The dots are stripped once: ". .x" loses its first dot and the blank, and the dot in front of
  // x remains.
  EXPECT_EQ(fs_download::sanitize_segment(". .x"), ".x");
  EXPECT_EQ(fs_download::sanitize_segment("\x7f\u00e9"), "\x7f\u00e9");
  // Control characters become "_" before blanks are trimmed, so a newline leaves a name and not
  // nothing. DEL, in the line above, is kept as it is.
  EXPECT_EQ(fs_download::sanitize_segment("\n"), "_");
  EXPECT_EQ(fs_download::sanitize_segment("...."), "");
}

TEST(AlbumListing, SortedDepthFirstWithoutEmptyOrReservedEntries) {
  TempDir dir;
  fs::path a = dir / "album";
  write_file(a / "b.flac", "12345");
  write_file(a / "B.flac", "1");
  write_file(a / "a/2.mp3", "22");
  write_file(a / "a/1.mp3", "1");
  // Tests the order by components: "a" sorts before "a-side.flac", so the folder's files come
  // first. Comparing whole paths as bytes would put "a-side.flac" first, since "-" is lower than
  // "/".
  write_file(a / "a-side.flac", "1");
  write_file(a / "empty.flac", "");
  write_file(a / ".quillmarsh-enc/x", "secret");
  write_file(a / "sub/.quillmarsh-ipfs/config", "x");
  write_file(a / std::string("caf\xE9.flac"), "1");
  write_file(a / "back\\slash.flac", "1");
  // A pipe is neither a file nor a folder and is left out of the listing; opening it for reading
  // could block.
  mkfifo((a / "pipe").c_str(), 0600);
  auto r = fs_download::collect_album_files((a / "").string());
  ASSERT_TRUE(r) << r.error().text();
  // The empty file, the pipe and both reserved folders are missing, at the top and deeper down.
  // Capitals sort before small letters, a backslash in a name is given as "/", and the unreadable
  // byte as U+FFFD.
  std::vector<AlbumFileEntry> expect = {{"B.flac", 1},
                                        {"a/1.mp3", 1},
                                        {"a/2.mp3", 2},
                                        {"a-side.flac", 1},
                                        {"b.flac", 5},
                                        {"back/slash.flac", 1},
                                        {"caf\xEF\xBF\xBD.flac", 1}};
  EXPECT_EQ(*r, expect);
  shell::Json j = (*r)[0];
  EXPECT_EQ(j.dump(), R"({"relativePath":"B.flac","size":1})");
}

TEST(AlbumListing, RefusesLinksAndNonFolders) {
  TempDir dir;
  write_file(dir / "album/cd2/x.flac", "1");
  // The link points to a track in the same folder and still stops the whole listing. The message
  // names it by its path inside the album.
  fs::create_symlink("x.flac", dir / "album/cd2/link.flac");
  auto r = fs_download::collect_album_files(dir / "album");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "album contains a symlink (cd2/link.flac); refuse so tracks are not silently dropped");

  for (fs::path p : {dir / "album/cd2/x.flac", dir / "missing"}) {
    auto nd = fs_download::collect_album_files(p);
    ASSERT_FALSE(nd);
    EXPECT_EQ(nd.error().text(), "not a directory");
  }

  fs::create_directories(dir / "closed/inner");
  write_file(dir / "closed/inner/x.flac", "1");
  chmod(dir.path().c_str(), 0755);
  // Done after the file was written. With mode 0 and root as owner, the other account can see this
  // folder but not open it.
  chmod((dir / "closed/inner").c_str(), 0);
  chown((dir / "closed").c_str(), kNobody, kNobody);
  std::string out = run_as(kNobody, [&] {
    auto l = fs_download::collect_album_files(dir / "closed");
    // The prefix tells the error forms apart: an unreadable folder must come back as an I/O error
    // and must not be skipped.
    return l ? "ok" : (l.error().is_io() ? "io: " : "msg: ") + l.error().text();
  });
  EXPECT_EQ(out, "io: Permission denied (os error 13)");
}

TEST(DialogText, PathsAndFileUrls) {
  EXPECT_EQ(fs_download::file_path_to_string("/m/caf\xE9"), "/m/caf\xEF\xBF\xBD");
  EXPECT_EQ(fs_download::file_path_to_string("file:///m/a%20b"), "/m/a b");
  EXPECT_EQ(fs_download::file_path_to_string("file://localhost/m"), "/m");
  // A file URL with a foreign host names no local path, so there is no text for it; "localhost"
  // counts as this machine.
  EXPECT_EQ(fs_download::file_path_to_string("file://server/m"), std::nullopt);
  EXPECT_EQ(fs_download::file_path_to_string("smb://server/m"), std::nullopt);
}

// A host whose folder dialog records what it was asked and answers as told.
class DialogHost : public lib::HeadlessHost {
 public:
  explicit DialogHost(std::ostream& events) : lib::HeadlessHost(events) {}
  std::optional<fs::path> pick_folder(const std::string& title, const std::optional<fs::path>& start) override {
    seen_title = title;
    seen_start = start;
    // Thrown after the question was recorded, to stand for a dialog that breaks off without an
    // answer.
    if (interrupt) throw std::runtime_error("dialog facility went away");
    return answer;
  }
  std::string seen_title;
  std::optional<fs::path> seen_start;
  std::optional<fs::path> answer;
  bool interrupt = false;
};

TEST(PickDirectory, TitleStartAnswerAndInterruption) {
  TempDir dir;
  std::ostringstream events;
  auto host = std::make_shared<DialogHost>(events);
  shell::AppHandle app(host);
  FolderDownloadState state;

  host->answer = dir / "chosen/";
  // A blank title counts as none and gives the default, and a start folder that does not exist is
  // dropped before the dialog sees it.
  auto r = fs_download::pick_directory(app, state, std::string(" \t"), std::string("/does/not/exist"));
  ASSERT_TRUE(r);
  EXPECT_EQ(host->seen_title, "Save release to folder");
  EXPECT_EQ(host->seen_start, std::nullopt);
  EXPECT_EQ(**r, (dir / "chosen/").string());                     // as chosen
  EXPECT_EQ(*fs_download::picked_folder(state), dir / "chosen");  // stored normalized

  host->answer.reset();
  // Title and start folder are trimmed, so the padded path is recognized as an existing folder.
  r = fs_download::pick_directory(app, state, std::string(" Pick "), " " + dir.path().string() + " ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(host->seen_title, "Pick");
  EXPECT_EQ(host->seen_start, dir.path());
  EXPECT_EQ(*fs_download::picked_folder(state), dir / "chosen");  // cancel keeps the old pick

  host->interrupt = true;
  // The exception must not leave pick_directory; it becomes an error with a fixed text, and the
  // earlier pick stays.
  r = fs_download::pick_directory(app, state, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "folder picker was interrupted");
  EXPECT_EQ(*fs_download::picked_folder(state), dir / "chosen");
}

// Runs fn in a forked child with a mount namespace of its own (root only);
// returns what fn returned, or nothing when no namespace could be had.
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This one-byte text stands for "not possible" and is what the parent receives if the next
    // step fails.
    std::string out = "\x01";  // no namespace
    // A new namespace may still pass mounts on to the one it was copied from. Making the whole
    // tree private, with MS_REC for the mounts below the root, keeps them in the child.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until the child has closed its end, which needs the parent's own write end closed first.
  // Reading comes before waitpid because a child with more output than the pipe holds would
  // otherwise never finish.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (out == "\x01") return std::nullopt;
  return out;
}

TEST(FolderWalks, NeverDescendIntoAFolderTheyAreInside) {
  TempDir dir;
  const fs::path album = dir / "Album";
  write_file(album / "01.flac", "abc");
  write_file(album / "caf\xE9.flac", "de");
  fs::create_directories(album / "loop");
  auto seen = in_mount_namespace([&] {
    // The album mounted again inside itself: every walk would meet it without end.
    if (::mount(album.c_str(), (album / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("\x01");
    std::string out;
    // The walks run in this order because the repair changes names: the listing and the import
    // walk see the folder as it was.
    auto listed = fs_download::collect_album_files(album);
    out += (listed ? std::string("listed") : fs_download::error_text(listed.error())) + "\n";
    auto walked = library::import_link::walk_import_set(album);
    out += (walked ? std::string("walked") : walked.error()) + "\n";
    // The repair passes over the looping folder and goes on, whereas the two walks before it
    // refuse the album.
    auto repaired = filename_repair::repair_dir(album);
    out += (repaired ? std::string("repaired") : repaired.error()) + "\n";
    for (const auto& name : names_in(album)) out += name + ";";
    return out;
  });
  // Without the right to mount there is nothing to test, so the test is skipped and not failed.
  if (!seen || *seen == "\x01") GTEST_SKIP() << "no mount namespace here";
  // The last line shows that the name beside the loop was still repaired and that the loop folder
  // kept its own.
  EXPECT_EQ(*seen,
            "album contains a folder inside itself (loop)\n"
            "The album contains a folder inside itself (loop).\n"
            "repaired\n"
            "01.flac;caf\xC3\xA9.flac;loop;");
}

}  // namespace
