// The tar reader and writer and the stored-zip writer, checked against GNU tar,
// Python's zipfile and unzip.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "base/file.hpp"
#include "library/tar.hpp"
#include "library/zip.hpp"
#include "shell/json.hpp"
#include "testing/tar_sink.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::run_program;
using qm_test::slurp;

// A string read in pieces of at most `step` bytes; counts what was read.
class StringSource final : public tar::Source {
 public:
  // A small step makes the reader piece blocks together from several reads. With step 100 a
  // 512-byte header takes five reads of 100 bytes and one of 12.
  explicit StringSource(std::string data, std::size_t step = 4096) : data_(std::move(data)), step_(step) {}
  // Never fails. Once at_ reaches the end of the data, the minimum below is 0, which is the end
  // mark that tar::Source asks for.
  tar::Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), step_, data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Lets a test see how far the reader went into the stream, not just what it returned.
  std::size_t consumed() const { return at_; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

using qm_test::StringSink;

// A fixed seed gives the same bytes on each run, so a failure can be repeated. Callers pass
// different seeds so that swapped file contents would show up.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Rows that name just a path and data take the default mode and time. The zip tests use only path
// and data, because zip::Writer::begin_entry is given neither a mode nor a time.
struct FileSpec {
  std::string path;
  std::string data;
  std::uint32_t mode = 0644;
  std::uint64_t mtime = 1700000000;
};

// Announces the exact data size in begin_file, since end_file fails on any other length. The
// checks are EXPECT and not ASSERT because ASSERT needs a function that returns void.
std::string write_tar(const std::vector<FileSpec>& files) {
  StringSink sink;
  tar::Writer w(sink);
  for (const auto& f : files) {
    EXPECT_TRUE(w.begin_file(f.path, f.data.size(), f.mode, f.mtime));
    EXPECT_TRUE(w.write(f.data));
    EXPECT_TRUE(w.end_file());
  }
  // The two zero blocks add 1024 bytes. A single 3-byte file thus makes 512 for the header, 512
  // for the padded data and 1024 for the end, 2048 in all; several tests cut or extend streams by
  // such sums.
  EXPECT_TRUE(w.finish());
  return sink.out;
}

struct ReadEntry {
  tar::Entry entry;
  std::string data;
};

// Drains each entry before asking for the next and passes the first error up unchanged, so tests
// can compare its text. Entries read before an error are dropped with it.
tar::Result<std::vector<ReadEntry>> read_all(tar::Source& src) {
  tar::Reader r(src);
  std::vector<ReadEntry> out;
  for (;;) {
    auto e = r.next();
    if (!e) return std::unexpected(e.error());
    // An empty optional is the end of the archive, which is not an error.
    if (!*e) return out;
    ReadEntry item{**e, {}};
    // 1000 is not a multiple of 512, so reads of an entry's data do not line up with the tar
    // blocks.
    char buf[1000];
    for (;;) {
      auto n = r.read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      item.data.append(buf, *n);
    }
    out.push_back(std::move(item));
  }
}

// 6 + 120 + 1 + 140 + 5 = 272 bytes, well past the 100-byte name field, so the writer has to put a
// GNU long-name entry in front.
const std::string kLongPath = "album/" + std::string(120, 'd') + "/" + std::string(140, 'f') + ".flac";

// The sizes cover the padding cases: 512 bytes need none, 513 need 511 zero bytes, 0 bytes have no
// data block at all, and 70000 bytes fill 136 blocks and leave 368 bytes in the next.
TEST(TarWriter, GnuTarExtractsWhatWeWrite) {
  qm_test::TempDir dir("tarw");
  const std::vector<FileSpec> files = {
      {"album/a.txt", "hello", 0755, 1600000000},
      {kLongPath, random_bytes(70000, 1), 0600, 1700000001},
      {"album/sub/\xc3\xa9t\xc3\xa9.mp3", random_bytes(512, 2)},
      {"album/empty", ""},
      {"album/odd", random_bytes(513, 3)},
  };
  qm_test::write_text(dir / "out.tar", write_tar(files));
  // tar -C changes into a folder that must already exist.
  fs::create_directories(dir / "x");
  auto r = run_program({"tar", "-xf", (dir / "out.tar").string(), "-C", (dir / "x").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& f : files) {
    const fs::path p = dir / "x" / f.path;
    EXPECT_EQ(slurp(p), f.data) << f.path;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << f.path;
    // GNU tar applies the umask when an ordinary user extracts. The modes used here, 0755, 0600
    // and 0644, pass a umask of 022 unchanged; one with a group write bit would not.
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_mtime), f.mtime) << f.path;
  }
  // Our own reader agrees.
  StringSource src(slurp(dir / "out.tar"), 777);
  // Steps of 777 bytes put the read boundaries at shifting places inside headers, data and
  // padding.
  auto back = read_all(src);
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*back)[i].entry.path, files[i].path);
    EXPECT_EQ((*back)[i].data, files[i].data);
    EXPECT_EQ((*back)[i].entry.mode, files[i].mode);
  }
}

TEST(TarWriter, SizesOf8GiBAndMoreAreBase256) {
  qm_test::TempDir dir("tarbig");
  // The size field has 12 bytes: 11 octal digits and a NUL. Its largest octal value is 8^11 - 1 =
  // 8589934591, which is big - 2, so the two headers in this test lie on either side of the limit.
  // The cast matters, as 8 << 30 does not fit in an int.
  const std::uint64_t big = (std::uint64_t{8} << 30) + 1;
  const std::string h = tar::gnu_header("album/big.wav", '0', big, 0644, 0);
  // The size field starts at byte 124. A first byte with the top bit set marks the rest as a
  // binary number instead of octal digits.
  EXPECT_EQ(static_cast<unsigned char>(h[124]), 0x80);
  EXPECT_EQ(tar::parse_number(std::string_view(h).substr(124, 12)), big);
  const std::string below = tar::gnu_header("album/b", '0', big - 2, 0644, 0);
  EXPECT_EQ(below.substr(124, 12), std::string("77777777777") + '\0');
  // GNU tar lists the header (then reports the missing data).
  qm_test::write_text(dir / "h.tar", h);
  auto r = run_program({"tar", "-tvf", (dir / "h.tar").string()});
  // The exit status is left unchecked, because tar is expected to complain about the missing data.
  // Only the size in its listing counts.
  EXPECT_NE(r.out.find(std::to_string(big)), std::string::npos) << r.out << r.err;
}

TEST(TarReader, ReadsGnuTarFormats) {
  qm_test::TempDir dir("tarr");
  const fs::path src = dir / "src";
  fs::create_directories(src / "album" / "sub");
  qm_test::write_text(src / "album" / "one.flac", random_bytes(3000, 4));
  // The path is 10 + 90 + 4 = 104 bytes, too long for the name field alone. ustar can still hold
  // it by moving "album/sub" into the prefix field, which the reader must join on again.
  qm_test::write_text(src / "album" / "sub" / (std::string(90, 'n') + ".mp3"), random_bytes(10, 5));
  qm_test::write_text(src / "album" / (std::string(150, 'p') + ".ogg"), "ppp");  // past 100 and the prefix rule
  fs::create_symlink("one.flac", src / "album" / "link");
  fs::create_hard_link(src / "album" / "one.flac", src / "album" / "hard");
  // Reading a pipe would block, but tar stores just a header for it, of type '6'.
  ASSERT_EQ(::mkfifo((src / "album" / "pipe").c_str(), 0644), 0);
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    const fs::path out = dir / (format + ".tar");
    std::vector<std::string> argv{"tar", "--format=" + format, "-cf", out.string(), "-C", src.string()};
    argv.push_back(format == "ustar" ? "album/sub" : "album");  // ustar cannot hold the 150-byte name
    auto r = run_program(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each read gives at most 100 bytes, less than a block, so no header arrives in one piece.
    StringSource in(slurp(out), 100);
    auto entries = read_all(in);
    ASSERT_TRUE(entries) << entries.error().text;
    // tar lists a folder in whatever order the file system gives, so entries are looked up by path
    // and not by position. A path that is missing yields a default entry of type '0', which fails
    // the type checks below instead of crashing.
    std::map<std::string, ReadEntry> by_path;
    for (auto& e : *entries) by_path[e.entry.path] = e;
    const std::string sub_file = "album/sub/" + std::string(90, 'n') + ".mp3";
    ASSERT_TRUE(by_path.contains(sub_file));
    EXPECT_EQ(by_path[sub_file].data, slurp(src / sub_file));
    EXPECT_TRUE(by_path[sub_file].entry.is_regular());
    // GNU tar writes folder names with a slash at the end, and the reader leaves it on.
    EXPECT_EQ(by_path["album/sub/"].entry.type, '5');
    // The ustar run archived album/sub alone, so the entries checked below are not in it.
    if (format == "ustar") continue;
    EXPECT_EQ(by_path["album/one.flac"].data, slurp(src / "album/one.flac"));
    const std::string long_name = "album/" + std::string(150, 'p') + ".ogg";
    ASSERT_TRUE(by_path.contains(long_name));
    EXPECT_EQ(by_path[long_name].data, "ppp");
    EXPECT_EQ(by_path["album/link"].entry.type, '2');
    EXPECT_EQ(by_path["album/hard"].entry.type, '1');
    EXPECT_EQ(by_path["album/pipe"].entry.type, '6');
    EXPECT_FALSE(by_path["album/hard"].entry.is_regular());
  }
}

// A header block with one field replaced and the checksum made right again.
std::string patched(std::string block, std::size_t off, std::string_view value) {
  // Overwrites just the bytes of value; the rest of the field keeps its old content. The block
  // must hold at least 512 bytes, and off is counted from the start of the first header.
  std::memcpy(block.data() + off, value.data(), value.size());
  // The checksum is defined over the header with its own eight bytes taken as spaces, so they must
  // be blanked before the sum is made.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  // Only the header counts, not the data after it. Bytes are added as unsigned, since a signed
  // char would lower the sum for bytes such as 0xff.
  for (char c : block.substr(0, 512)) sum += static_cast<unsigned char>(c);
  const std::string digits = fmt::format("{:06o}", sum);
  // Six digits and the NUL are copied; the eighth byte stays a space. Six digits are enough,
  // because the largest sum is 512 * 255 = 130560, octal 377000.
  std::memcpy(block.data() + 148, digits.c_str(), 7);
  return block;
}

TEST(TarReader, BadStreams) {
  // Layout: header 0 to 512, data to 1112, padding to 1536, then the two end blocks up to 2560.
  // The cuts at 300, 700 and 1300 thus fall in the header, the data and the padding.
  const std::string good = write_tar({{"album/a", random_bytes(600, 6)}});
  std::string bad_sum = good;
  // Changes the first letter of the path from 'a' to 'b', so the sum is one more than the checksum
  // field says.
  bad_sum[0] = 'b';
  std::string pax_body = "12 path=x\n";  // length says 12, record is 10
  std::string bad_pax = tar::gnu_header("pax", 'x', pax_body.size(), 0644, 0) + pax_body;
  // Pads the pax body to a full block so that the record length is the sole error in the stream.
  bad_pax.resize(1024, '\0');
  bad_pax += good;
  // Announces 2 MiB but brings no body. The error expected below names the size, so the limit must
  // be tested before any of the body is read.
  std::string huge_long = tar::gnu_header("././@LongLink", 'L', 2u << 20, 0644, 0);
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"cut in a header", good.substr(0, 300), "unexpected end of archive"},
      {"cut in the data", good.substr(0, 700), "unexpected end of archive"},
      {"cut in the padding", good.substr(0, 1300), "unexpected end of archive"},
      {"checksum", bad_sum, "archive header checksum mismatch"},
      {"size not a number", patched(good, 124, "abc"), "archive entry size is not a number"},
      {"negative base-256 size", patched(good, 124, "\xff\xff"), "archive entry size is not a number"},
      {"malformed pax", bad_pax, "malformed pax header"},
      {"long name too large", huge_long, "tar extension header is too large"},
      {"long name then nothing", tar::gnu_header("././@LongLink", 'L', 4, 0644, 0) + std::string(512, 'a'),
       "unexpected end of archive"},
  };
  // In the last case the long name itself is complete. The stream then ends on a block boundary,
  // yet this is no clean end, because a long name must be followed by the header it belongs to.
  for (const auto& c : cases) {
    StringSource src(c.stream);
    auto r = read_all(src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

TEST(TarReader, UnreadableModeAndTimeAreAbsent) {
  std::string stream = write_tar({{"album/a", "x"}});
  stream = patched(stream, 100, "zz");
  // A time field of NULs has no digits and so counts as absent, not as time 0. Each call of
  // patched() makes the checksum right again, so the second change does not spoil the first.
  stream = patched(stream, 136, std::string(12, '\0'));
  StringSource src(stream);
  auto r = read_all(src);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].entry.mode);
  EXPECT_FALSE((*r)[0].entry.mtime);
}

TEST(TarReader, StopsAtEndBlockAndAcceptsCleanEnd) {
  const std::string tar = write_tar({{"album/a", "abc"}});
  // Far more garbage than one read can return, so a reader that went on past the end block would
  // show up in consumed().
  StringSource trailing(tar + std::string(1 << 20, 'g'));
  auto r = read_all(trailing);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_LT(trailing.consumed(), tar.size() + 4096);  // the garbage is not read
  // The first 1024 bytes are the header and the padded data block. The stream stops exactly
  // between entries with no zero blocks, which the reader takes as a normal end.
  StringSource no_end(tar.substr(0, 1024));
  auto r2 = read_all(no_end);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->size(), 1u);
}

TEST(TarReader, PaxSizeAndPathWin) {
  // Raises the length until it also covers its own digits. "size=3" starts at 6 + 2 = 8, but with
  // one digit the record has 9 bytes, so it becomes "9 size=3". The path record has 24 bytes of
  // text and settles at 28.
  const auto record = [](std::string kv) {
    // The length counts itself.
    std::size_t len = kv.size() + 2;
    while (std::to_string(len).size() + kv.size() + 2 != len) ++len;
    return std::to_string(len) + " " + kv + "\n";
  };
  const std::string records = record("path=album/from-pax-name") + record("size=3");
  std::string stream = tar::gnu_header("PaxHeader", 'x', records.size(), 0644, 0) + records;
  stream.resize(1024, '\0');
  // The header's own size of 999 is wrong on purpose. The pax size of 3 must govern both the data
  // returned and the padding skipped, or the reader would run on into the next blocks.
  stream += tar::gnu_header("album/short", '0', 999, 0644, 0) + "xyz";
  stream.resize(2048, '\0');
  stream += std::string(1024, '\0');
  StringSource src(stream);
  auto r = read_all(src);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].entry.path, "album/from-pax-name");
  EXPECT_EQ((*r)[0].data, "xyz");
}

// A NUL ends the number, so "644" followed by NUL and "zz" is still 0644. A field without digits
// is absent and not zero. In the base-256 case the last two bytes, 1 and 0, give 1 * 256 + 0 =
// 256.
TEST(TarReader, NumberFields) {
  const struct {
    std::string field;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0000755", 0755},
      {" 755 ", 0755},
      {std::string("644\0zz", 6), 0644},
      {"", std::nullopt},
      {std::string(8, '\0'), std::nullopt},
      {"8", std::nullopt},
      {"-1", std::nullopt},
      {"77777777777777777777777", std::nullopt},  // past 64 bits
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), 256},
  };
  for (const auto& c : cases) EXPECT_EQ(tar::parse_number(c.field), c.value) << c.field;
}

// Python's zipfile and unzip as judges of a zip file.
struct ZipCheck {
  // The exit status of Python. When it is not 0, info is a null value and must not be searched for
  // fields, so callers assert the status first.
  int status;
  shell::Json info;
};
// testzip() reads all members and returns the first name with a bad CRC, or None, which arrives
// here as null. Details are printed for the first 20 entries only, to keep the output small for
// big archives, while count covers them all.
ZipCheck python_zip_info(const fs::path& zip) {
  const char* script = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    infos = z.infolist()
    print(json.dumps({"bad": bad, "count": len(infos), "entries": [
        {"name": i.filename, "size": i.file_size, "method": i.compress_type, "date": list(i.date_time),
         "mode": i.external_attr >> 16} for i in infos[:20]]}))
)";
  auto r = run_program({"python3", "-c", script, zip.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return {r.status, r.status == 0 ? shell::Json::parse(r.out) : shell::Json()};
}

// An ASSERT that fails in here ends just this function; the calling test goes on and then fails on
// the incomplete zip.
void write_zip(const fs::path& path, const std::vector<FileSpec>& files) {
  base::file::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd);
  zip::Writer w(fd.get());
  for (const auto& f : files) {
    // The size is announced before the data, and end_entry holds the writer to it.
    ASSERT_TRUE(w.begin_entry(f.path, f.data.size()));
    // In two pieces, so the CRC runs over a split.
    ASSERT_TRUE(w.write(std::string_view(f.data).substr(0, f.data.size() / 2)));
    // For a one-byte file the first half is empty and this call carries the byte; for an empty
    // file both writes are empty and must still succeed.
    ASSERT_TRUE(w.write(std::string_view(f.data).substr(f.data.size() / 2)));
    ASSERT_TRUE(w.end_entry());
  }
  ASSERT_TRUE(w.finish());
}

TEST(ZipWriter, PythonAndUnzipReadWhatWeWrite) {
  qm_test::TempDir dir("zipw");
  const std::vector<FileSpec> files = {
      {"Album/01.flac", random_bytes(3 << 20, 7)},  // larger than the write buffer
      {"Album/empty", ""},
      {"Album/sub/\xc3\xa9t\xc3\xa9.txt", "utf-8 name"},
      {kLongPath, random_bytes(1000, 8)},
  };
  write_zip(dir / "a.zip", files);
  auto check = python_zip_info(dir / "a.zip");
  ASSERT_EQ(check.status, 0);
  EXPECT_TRUE(check.info["bad"].is_null());
  ASSERT_EQ(check.info["count"], files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& e = check.info["entries"][i];
    // Python decodes a name as UTF-8 only when the entry's flag says so, otherwise as code page
    // 437, so the accented name also checks that flag.
    EXPECT_EQ(e["name"], files[i].path);
    EXPECT_EQ(e["size"], files[i].data.size());
    EXPECT_EQ(e["method"], 0);
    // Each entry is expected to carry the first date that the zip format can hold, whatever the
    // mtime in FileSpec.
    EXPECT_EQ(e["date"], shell::Json::array({1980, 1, 1, 0, 0, 0}));
    // The regular-file bit 0100000 together with 0644, as in st_mode.
    EXPECT_EQ(e["mode"], 0100644);
  }
  auto t = run_program({"unzip", "-t", (dir / "a.zip").string()});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  fs::create_directories(dir / "x");
  auto x = run_program({"unzip", "-q", (dir / "a.zip").string(), "-d", (dir / "x").string()});
  EXPECT_EQ(x.status, 0) << x.out << x.err;
  EXPECT_EQ(slurp(dir / "x" / files[0].path), files[0].data);
}

TEST(ZipWriter, MoreThan65535EntriesUseZip64) {
  qm_test::TempDir dir("zipn");
  std::vector<FileSpec> files;
  // 70000 is past 65535, the most that the 16-bit entry count of a plain zip can state. One file
  // in seven holds a byte, so empty and non-empty entries alternate in the long run.
  for (int i = 0; i < 70000; ++i) files.push_back({fmt::format("A/{:05}", i), i % 7 == 0 ? "x" : ""});
  write_zip(dir / "n.zip", files);
  auto check = python_zip_info(dir / "n.zip");
  ASSERT_EQ(check.status, 0);
  EXPECT_TRUE(check.info["bad"].is_null());
  EXPECT_EQ(check.info["count"], 70000);
  auto t = run_program({"unzip", "-tq", (dir / "n.zip").string()});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
}

TEST(ZipWriter, ShortOrLongEntriesAreRefused) {
  qm_test::TempDir dir("zips");
  base::file::Fd fd(::open((dir / "s.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  zip::Writer w(fd.get());
  ASSERT_TRUE(w.begin_entry("A/a", 3));
  EXPECT_FALSE(w.write("abcd"));
  // The refused write must not count towards the entry: had its 4 bytes been added, these 2 would
  // be over the announced 3 as well.
  ASSERT_TRUE(w.write("ab"));
  // 2 of the 3 announced bytes are there, so the entry cannot be closed.
  EXPECT_FALSE(w.end_entry());
}

// 4 GiB of data: run with QM_SLOW_TESTS=1.
TEST(ZipWriter, LargeEntryAndFarOffsetsUseZip64) {
  // Only the presence of the variable is tested; a value of 0 also runs the test.
  if (!std::getenv("QM_SLOW_TESTS")) GTEST_SKIP() << "set QM_SLOW_TESTS=1 to write a 4 GiB zip";
  qm_test::TempDir dir("zipbig");
  const fs::path path = dir / "big.zip";
  base::file::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  zip::Writer w(fd.get());
  const std::string chunk(1 << 20, 'z');
  ASSERT_TRUE(w.begin_entry("A/big", zip::kLargeEntry));
  std::uint64_t left = zip::kLargeEntry;
  while (left > 0) {
    // The last piece is cut to what is left, so the total matches the announced size exactly.
    // Reusing one 1 MiB chunk keeps the memory use small.
    const auto n = std::min<std::uint64_t>(left, chunk.size());
    ASSERT_TRUE(w.write(std::string_view(chunk).substr(0, n)));
    left -= n;
  }
  ASSERT_TRUE(w.end_entry());
  ASSERT_TRUE(w.begin_entry("A/after", 5));  // its local header lies past 4 GiB
  ASSERT_TRUE(w.write("after"));
  ASSERT_TRUE(w.end_entry());
  ASSERT_TRUE(w.finish());
  // Must come after finish(), since the writer was handed just the bare descriptor and uses it up
  // to then.
  fd.reset();
  auto check = python_zip_info(path);
  ASSERT_EQ(check.status, 0);
  // testzip() opens each member at its recorded offset, so a cut-off offset for the second entry
  // would be caught here.
  EXPECT_TRUE(check.info["bad"].is_null());
  EXPECT_EQ(check.info["entries"][0]["size"], zip::kLargeEntry);
  EXPECT_EQ(check.info["entries"][1]["name"], "A/after");
}

}  // namespace
