// Rewriting a gateway's tar stream into the saved archive: names, kept entries,
// deciphering, failures. Outputs are read back with our tar reader, GNU tar and
// Python's zipfile.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "library/archive_rewrite.hpp"
#include "testing/tar_sink.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using archive_save::rewrite_archive;
using qm_test::run_program;
using qm_test::slurp;

// The decipher test dereferences the parsed key without a check, so this text has to stay a valid
// key.
constexpr const char* kKeyHex = "1f2e3d4c5b6a79880123456789abcdef0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A tar stream in pieces, optionally failing with a text after `fail_at` bytes.
class StreamSource final : public tar::Source {
 public:
  // fail_at must not be larger than the data, because read() uses it as the end of what may be
  // copied.
  explicit StreamSource(std::string data, std::optional<std::size_t> fail_at = {}, std::string fail_text = {})
      : data_(std::move(data)), fail_at_(fail_at), fail_text_(std::move(fail_text)) {}
  // With fail_at set, the bytes before it are delivered first and the error then takes the place
  // of the end mark. Without it the source ends normally by returning 0.
  tar::Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t limit = fail_at_ ? *fail_at_ : data_.size();
    if (at_ >= limit && fail_at_) return std::unexpected(tar::Error{fail_text_, {}});
    // At most 1000 bytes a read, so headers and data blocks are regularly split between two reads.
    const std::size_t n = std::min({buf.size(), std::size_t{1000}, limit - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::optional<std::size_t> fail_at_;
  std::string fail_text_;
  std::size_t at_ = 0;
};

using qm_test::StringSink;

// The default mode carries the regular-file bit 0100000, as in st_mode, and the rewriter is
// expected to drop it.
struct In {
  std::string path;
  char type = '0';
  std::string data;
  std::uint32_t mode = 0100644;
  std::uint64_t mtime = 1700000000;
};

// A gateway-like stream: GNU headers (long names as 'L' entries) for any type.
std::string make_stream(const std::vector<In>& entries) {
  StringSink sink;
  std::string s;
  for (const auto& e : entries) {
    // A name of exactly 100 bytes still fits in the header field; from 101 on a long-name entry
    // goes first.
    if (e.path.size() > 100) {
      // Adding the char '\0' really appends a NUL, which a string literal would not. The NUL is
      // part of the announced size.
      std::string body = e.path + '\0';
      s += tar::gnu_header("././@LongLink", 'L', body.size(), 0644, 0);
      // Rounds up to whole blocks: a path of 212 bytes makes a body of 213, and (213 + 511) / 512
      // * 512 = 512. It comes after the header is built, because the header needs the size without
      // padding.
      body.resize((body.size() + 511) / 512 * 512, '\0');
      s += body;
    }
    s += tar::gnu_header(e.path, e.type, e.data.size(), e.mode, e.mtime);
    std::string data = e.data;
    // Empty data stays at 0 bytes and adds no block, as (0 + 511) / 512 is 0.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    s += data;
  }
  // Two zero blocks end the archive.
  return s + std::string(1024, '\0');
}

struct Out {
  std::string path;
  std::string data;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint64_t> mtime;
  char type;
};

// Failures are recorded with EXPECT, as the function returns a value. It then hands back what it
// has, so the comparison in the caller fails too.
std::vector<Out> read_tar(const std::string& bytes) {
  StreamSource src(bytes);
  tar::Reader r(src);
  std::vector<Out> out;
  for (;;) {
    auto e = r.next();
    EXPECT_TRUE(e);
    // Stops on an error as well as at the end; going on after an error could loop for ever.
    if (!e || !*e) return out;
    Out o{(*e)->path, {}, (*e)->mode, (*e)->mtime, (*e)->type};
    char buf[4096];
    for (;;) {
      auto n = r.read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      o.data.append(buf, *n);
    }
    out.push_back(std::move(o));
  }
}

// The output and the file count are filled in after a failed run as well, so tests can see how far
// it got.
struct Run {
  fs_download::Result<void> result;
  std::string output;
  std::uint64_t files = 0;
};

// The flag is set before the rewrite starts, so a cancelled run is one that was cancelled from the
// beginning.
Run rewrite(const qm_test::TempDir& dir, tar::Source& src, std::string_view root, bool zip,
            std::optional<release_crypto::Key> key = {}, bool cancelled = false) {
  const fs::path out = dir / (zip ? "out.zip" : "out.tar");
  // Runs that share a folder use the same file name; O_TRUNC makes each start from an empty file.
  // Run keeps its own copy of the bytes, so earlier results stay valid.
  base::file::Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  std::atomic<bool> cancel{cancelled};
  std::atomic<std::uint64_t> files{0};
  auto r = rewrite_archive(src, std::move(fd), root, key, zip, cancel, files);
  // Reduces the result to success or error, and reads the counter either way.
  Run run{r ? fs_download::Result<void>{} : std::unexpected(r.error()), {}, files.load()};
  // What a successful call returns is released before the file is read back.
  if (r) r->reset();
  run.output = slurp(out);
  return run;
}

Run rewrite(const qm_test::TempDir& dir, const std::string& stream, std::string_view root, bool zip = false,
            std::optional<release_crypto::Key> key = {}) {
  StreamSource src(stream);
  return rewrite(dir, src, root, zip, key);
}

std::vector<std::string> paths(const std::vector<Out>& out) {
  std::vector<std::string> p;
  for (const auto& o : out) p.push_back(o.path);
  return p;
}

// Three files and two folders. Folders are not written to the output, which is why the tests below
// expect 3.
const std::vector<In> kAlbum = {
    {"QmRoot", '5', ""},
    {"QmRoot/01.flac", '0', "one"},
    {"QmRoot/cover.jpg", '0', "jpg"},
    {"QmRoot/extras", '5', ""},
    {"QmRoot/extras/notes.txt", '0', "notes"},
};

// The first path with a non-empty first part fixes the source root, and later paths are renamed
// only if their first part is equal to it as a whole. After "QmRoot/a", the path "QmRootX/b"
// therefore stays as it is.
TEST(PathRewriter, Rules) {
  const struct {
    // The wanted name as the user would give it. A blank one turns renaming off, and then only
    // leading slashes are removed. Otherwise separators become underscores and leading dots go:
    // "a/b:c" gives "a_b_c", and "../evil" gives "_evil".
    const char* root;
    std::vector<std::pair<std::string, std::string>> steps;  // path -> new path, in order
  } cases[] = {
      {"New", {{"QmRoot", "New"}, {"QmRoot/a", "New/a"}, {"QmRoot/d/", "New/d"}, {"Other/b", "Other/b"}}},
      {"New", {{"//QmRoot/a", "New/a"}, {"QmRootX/b", "QmRootX/b"}}},
      {"New", {{"/", ""}, {"a/b", "New/b"}}},  // an empty path does not set the source root
      {"  \t ", {{"/QmRoot/a/", "QmRoot/a/"}}},
      {"../evil", {{"QmRoot/a", "_evil/a"}}},
      {"a/b:c", {{"QmRoot/x", "a_b_c/x"}}},
      {"New", {{"Qm\\Root/a", "New/a"}, {"Qm\\Root\\b", "Qm\\Root\\b"}}},
  };
  for (const auto& c : cases) {
    // One rewriter serves all steps of a case, because the source root found in an early step
    // decides the later ones. Each case needs a fresh one.
    archive_save::PathRewriter r(c.root);
    for (const auto& [in, want] : c.steps) EXPECT_EQ(r.rewrite(in), want) << c.root << " " << in;
  }
}

// Unlike in PathRewriter, a backslash is a separator here and comes out as a slash. A path with a
// single part has no folder to drop and is returned whole.
TEST(AlbumRelativeBytes, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"QmRoot/a/b.flac", "a/b.flac"},
      {"//QmRoot/a", "a"},
      {"QmRoot\\sub\\x", "sub/x"},
      {"single", "single"},
      {"QmRoot/", ""},
      {"///", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(archive_save::album_relative_bytes(in), want) << in;
}

TEST(RewriteArchive, RenamesRootKeepsOnlyFilesInFolders) {
  qm_test::TempDir dir("rw");
  auto run = rewrite(dir, make_stream(kAlbum), "My Album");
  ASSERT_TRUE(run.result) << run.result.error().text();
  // Folders do not count as files.
  EXPECT_EQ(run.files, 3u);
  auto out = read_tar(run.output);
  EXPECT_EQ(paths(out),
            (std::vector<std::string>{"My Album/01.flac", "My Album/cover.jpg", "My Album/extras/notes.txt"}));
  EXPECT_EQ(out[2].data, "notes");
  // GNU tar agrees.
  qm_test::write_text(dir / "check.tar", run.output);
  auto t = run_program({"tar", "-tf", (dir / "check.tar").string()});
  EXPECT_EQ(t.status, 0) << t.err;
  // The exact listing also proves that the order of the stream is kept and that no folder entries
  // are added.
  EXPECT_EQ(t.out, "My Album/01.flac\nMy Album/cover.jpg\nMy Album/extras/notes.txt\n");
}

TEST(RewriteArchive, ZipOutputReadByPython) {
  qm_test::TempDir dir("rwz");
  auto run = rewrite(dir, make_stream(kAlbum), "My Album", true);
  ASSERT_TRUE(run.result) << run.result.error().text();
  qm_test::write_text(dir / "c.zip", run.output);
  auto r = run_program({"python3", "-c",
                        "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                        "print('|'.join(i.filename+'='+z.read(i).decode() for i in z.infolist()))",
                        (dir / "c.zip").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "My Album/01.flac=one|My Album/cover.jpg=jpg|My Album/extras/notes.txt=notes\n");
}

// Kept are type '0' and NUL entries that lie inside a folder. A NUL type with a slash at the end
// of the name is an old-style folder and is dropped, as are links, pipes and the other types. The
// body of a dropped entry must still be skipped, or the next header would be read from the wrong
// place.
TEST(RewriteArchive, KeptAndDroppedEntries) {
  qm_test::TempDir dir("rwk");
  const std::string long_file = "QmRoot/" + std::string(200, 'l') + ".flac";
  auto run = rewrite(dir,
                     make_stream({{"QmRoot/", '5', ""},
                                  {"QmRoot/a", '0', "a"},
                                  {"QmRoot/nul-type", '\0', "n"},
                                  {"QmRoot/old-dir/", '\0', ""},
                                  {"QmRoot/link", '2', ""},
                                  {"QmRoot/hard", '1', "body"},
                                  {"QmRoot/contig", '7', "c"},
                                  {"QmRoot/sparse", 'S', "s"},
                                  {"QmRoot/fifo", '6', ""},
                                  {"QmRoot/unknown", 'Z', "z"},
                                  {long_file, '0', "long"},
                                  {"QmRoot/bad-\xff\xfe.flac", '0', "not UTF-8"},
                                  {"Other/b", '0', "b"},
                                  {"Other", '0', "top-level file of another folder"}}),
                     "R");
  ASSERT_TRUE(run.result) << run.result.error().text();
  auto out = read_tar(run.output);
  // The two bytes that are not UTF-8 become one replacement character each, EF BF BD. "Other/b"
  // keeps its folder because the source root is already "QmRoot", while "Other" alone is in no
  // folder and is dropped.
  EXPECT_EQ(paths(out), (std::vector<std::string>{"R/a", "R/nul-type", "R/" + std::string(200, 'l') + ".flac",
                                                  "R/bad-\xef\xbf\xbd\xef\xbf\xbd.flac", "Other/b"}));
  // The entry with the NUL type is written with type '0' as well.
  for (const auto& o : out) EXPECT_EQ(o.type, '0');
}

TEST(RewriteArchive, WhiteSpaceRootKeepsStreamPaths) {
  qm_test::TempDir dir("rww");
  // One and two leading slashes are both removed, although the root stays "QmRoot".
  auto run = rewrite(dir, make_stream({{"/QmRoot/a", '0', "a"}, {"//QmRoot/d/b", '0', "b"}}), "   ");
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(paths(read_tar(run.output)), (std::vector<std::string>{"QmRoot/a", "QmRoot/d/b"}));
}

TEST(RewriteArchive, ModesAndTimes) {
  qm_test::TempDir dir("rwm");
  // The file-type bit of 0100755 must be gone in the output, leaving 0755. The mode and time of
  // the second entry are destroyed below, so its 04711 and 5 must not appear.
  std::string stream = make_stream({{"QmRoot/x", '0', "x", 0100755, 123}, {"QmRoot/y", '0', "y", 04711, 5}});
  // The second header's mode and time fields made unreadable, checksum fixed.
  const std::size_t h = 1024;
  std::memcpy(stream.data() + h + 100, "zz\0\0\0\0\0\0", 8);
  std::memcpy(stream.data() + h + 136, "garbage!!!!\0", 12);
  // The checksum must be made right again, or the reader would reject the header before it looks
  // at the other fields. Its own eight bytes count as spaces in the sum.
  std::memset(stream.data() + h + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(stream[h + i]);
  // Writes six octal digits and a NUL; the eighth byte stays the space set above.
  std::snprintf(stream.data() + h + 148, 8, "%06o", sum);
  auto run = rewrite(dir, stream, "R");
  ASSERT_TRUE(run.result) << run.result.error().text();
  auto out = read_tar(run.output);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].mode, 0755u);
  EXPECT_EQ(out[0].mtime, 123u);
  // Fields that cannot be read become 0644 and time 0, and the entry is kept.
  EXPECT_EQ(out[1].mode, 0644u);
  EXPECT_EQ(out[1].mtime, 0u);
}

// An empty stream is a clean end for the reader, so the error has to come from the rewriter. A
// file at the top level with no folder around it does not count as a file either.
TEST(RewriteArchive, NoFiles) {
  qm_test::TempDir dir("rwn");
  const std::string streams[] = {
      "",
      std::string(1024, '\0'),
      make_stream({{"QmRoot", '5', ""}, {"QmRoot/l", '2', ""}, {"QmRoot/d", '5', ""}}),
      make_stream({{"single.flac", '0', "x"}}),
  };
  for (const auto& s : streams) {
    auto run = rewrite(dir, s, "New");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), "Gateway archive has no files.");
  }
}

// The refused parts are "..", "." and an empty one between two slashes. A single bad member fails
// the whole rewrite; it is not just left out.
TEST(RewriteArchive, HostileMemberPathsAreRefused) {
  qm_test::TempDir dir("rwh");
  const std::vector<std::vector<In>> streams = {
      {{"QmRoot/../../etc/passwd", '0', "x"}},
      {{"QmRoot/./a", '0', "x"}},
      {{"QmRoot//a", '0', "x"}},
      {{"QmRoot/..", '0', "x"}},
  };
  for (const auto& s : streams) {
    // The blank root turns renaming off, which must not turn off the path check.
    for (const char* root : {"New", " "}) {
      auto run = rewrite(dir, make_stream(s), root);
      ASSERT_FALSE(run.result) << s[0].path << " root '" << root << "'";
      EXPECT_TRUE(run.result.error().text().starts_with("archive entry path is not allowed: "))
          << run.result.error().text();
      // The path is checked before the member is counted.
      EXPECT_EQ(run.files, 0u);
    }
  }
  // A root that tries to climb is made one plain folder name.
  auto run = rewrite(dir, make_stream({{"QmRoot/a", '0', "x"}}), "../../up");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(paths(read_tar(run.output)), std::vector<std::string>{"_.._up/a"});
}

// Makes the enciphered input for the tests. The info is the path inside the album with forward
// slashes, and the rewriter must arrive at the same bytes, or the deciphered data would be wrong.
std::string crypt(std::string_view plain, const release_crypto::Key& key, std::string_view info) {
  auto out = release_crypto::crypt_release_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), key,
      std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 0);
  return std::string(out.begin(), out.end());
}

TEST(RewriteArchive, DeciphersEncryptedFilesByTheirSourcePath) {
  qm_test::TempDir dir("rwc");
  const auto key = *release_crypto::parse_release_key(kKeyHex);
  std::mt19937 rng(9);
  // 100000 bytes arrive in at least 100 reads of the source, so deciphering has to carry on
  // correctly from piece to piece.
  std::string audio(100000, '\0'), inner(3000, '\0');
  for (auto& c : audio) c = static_cast<char>(rng());
  for (auto& c : inner) c = static_cast<char>(rng());
  const std::string stream = make_stream({
      {"QmRoot/cover.jpg", '0', "plain jpg"},
      {"QmRoot/01.flac", '0', crypt(audio, key, "01.flac")},
      {"QmRoot\\sub\\x.jpg", '0', "no"},  // a backslash path: not a file inside a folder of the new name
      {"QmRoot/sub/in.jpg", '0', crypt(inner, key, "sub/in.jpg")},
  });
  // Two different new names must give the same plain data, because the info comes from the path in
  // the stream and not from the new one.
  for (const char* root : {"First", "Second"}) {
    auto run = rewrite(dir, stream, root, false, key);
    ASSERT_TRUE(run.result) << run.result.error().text();
    auto out = read_tar(run.output);
    // Four entries go in, but the one with backslashes has no slash and so counts as a file
    // without a folder.
    ASSERT_EQ(out.size(), 3u);
    // The cover was not enciphered and must pass unchanged even though a key is given, whereas the
    // picture in the sub folder is deciphered.
    EXPECT_EQ(out[0].data, "plain jpg");
    EXPECT_EQ(out[1].data, audio);
    EXPECT_EQ(out[2].data, inner);
  }
  auto plain = rewrite(dir, stream, "R");  // no key: bytes as they are
  auto out = read_tar(plain.output);
  // This data must still be exactly the enciphered input.
  EXPECT_EQ(out[1].data, crypt(audio, key, "01.flac"));
  // Backslashes count as slashes for the key's info and the cover rule.
  auto bs = rewrite(dir, make_stream({{"Qm/a\\b.flac", '0', crypt("secret", key, "a/b.flac")}}), "R", false, key);
  ASSERT_TRUE(bs.result);
  EXPECT_EQ(read_tar(bs.output)[0].data, "secret");
  // Backslashes are turned into slashes for the info alone; the written name keeps them.
  EXPECT_EQ(read_tar(bs.output)[0].path, "R/a\\b.flac");
}

TEST(RewriteArchive, FailuresAndCancel) {
  qm_test::TempDir dir("rwf");
  // Entry a takes bytes 0 to 1024. The header of b ends at 1536, and its 5000 bytes of data
  // follow.
  const std::string stream = make_stream({{"QmRoot/a", '0', "aaa"}, {"QmRoot/b", '0', std::string(5000, 'b')}});
  {
    StreamSource src(stream);
    auto run = rewrite(dir, src, "R", false, {}, /*cancelled=*/true);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), "Download cancelled.");
    EXPECT_EQ(run.files, 0u);
  }
  {
    // Fails 1000 bytes into the data of b. By then a is complete, so one file is counted, and the
    // source's own error text must reach the caller unchanged.
    StreamSource src(stream, 1024 + 512 + 1000, "error decoding response body");
    auto run = rewrite(dir, src, "R", true);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), "error decoding response body");
    EXPECT_EQ(run.files, 1u);
  }
  {
    // The stream simply ends 100 bytes into the data of b, so this error comes from the tar reader
    // and not from the source.
    auto run = rewrite(dir, stream.substr(0, 1024 + 512 + 100), "R");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), "unexpected end of archive");
  }
}

// 100,000 small entries streamed without holding the stream.
class ManyEntries final : public tar::Source {
 public:
  tar::Result<std::size_t> read(std::span<char> buf) override {
    // A new piece is made only when the last one is used up, so at most 1024 bytes are held at a
    // time: a header, one byte of data and 511 of padding.
    if (pending_.size() == at_) {
      if (n_ == 100000) {
        // The end blocks are sent once; after them each read reports the end.
        if (ended_) return std::size_t{0};
        ended_ = true;
        pending_ = std::string(1024, '\0');
      } else {
        pending_ = tar::gnu_header(fmt::format("Qm/{:06}", n_++), '0', 1, 0644, 0) + "x" + std::string(511, '\0');
      }
      at_ = 0;
    }
    // Never goes past the current piece; the next call makes the following one.
    const std::size_t k = std::min(buf.size(), pending_.size() - at_);
    std::memcpy(buf.data(), pending_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string pending_;
  std::size_t at_ = 0;
  int n_ = 0;
  bool ended_ = false;
};

// 100000 entries are more than a 16-bit count can hold, so the zip needs its 64-bit records. The
// last entry is read back by Python, which also checks an offset at the far end.
TEST(RewriteArchive, HundredThousandEntriesToZip) {
  qm_test::TempDir dir("rwmany");
  ManyEntries src;
  auto run = rewrite(dir, src, "R", true);
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.files, 100000u);
  qm_test::write_text(dir / "m.zip", run.output);
  auto r = run_program({"python3", "-c",
                        "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nl=z.infolist()\n"
                        "print(len(l), l[-1].filename, z.read(l[-1]).decode())",
                        (dir / "m.zip").string()});
  // The exit status need not be checked: if Python failed, this line would be missing and the
  // error output is shown.
  EXPECT_EQ(r.out, "100000 R/099999 x\n") << r.err;
}

}  // namespace
