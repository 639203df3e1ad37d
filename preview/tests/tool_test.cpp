// The preview-encode tool checked with outside references (ffprobe, mkvinfo,
// ffmpeg), and our reader on a WebM/Opus file that ffmpeg made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "codec_fixtures.hpp"
#include "preview/io.hpp"
#include "preview/listen.hpp"
#include "preview/webm.hpp"

using qm_test::run;
using qm_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The tests start the built binary as a separate process, so they see the exit status, stdout and
// stderr that a caller of the tool would get.
const fs::path kTool = fs::path(QM_BIN_DIR) / "preview-encode";

std::string slurp(const fs::path& p) {
  auto b = qm_test::read_file(p);
  return std::string(b.begin(), b.end());
}

// Matches may overlap, because the search goes on one character after the last hit: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One temporary directory serves the whole suite. The inputs are encoded once, and the tests write
// their outputs next to them, so a new test must not reuse an input's file name.
class ToolFiles : public ::testing::Test {
 public:
  static inline std::unique_ptr<TempDir> dir;
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    TempDir& d = *dir;
    ASSERT_TRUE(qm_test::sox_sine(d / "s44.wav", 44100, 2, 5));
    ASSERT_EQ(run({"flac", "-s", "-f", "-o", (d / "s44.flac").string(), (d / "s44.wav").string()}), 0);
    ASSERT_TRUE(qm_test::lame(d / "s44.wav", d / "s44.mp3", true));
    ASSERT_TRUE(qm_test::lame(d / "s44.wav", d / "s44_noinfo.mp3", false));
    qm_test::write_raw(d / "m48.raw", 48000 * 2, 1, qm_test::pattern);
    ASSERT_TRUE(qm_test::raw_to_flac(d / "m48.raw", d / "m48.flac", 48000, 1));
    qm_test::write_raw(d / "six.raw", 48000 * 2, 6, qm_test::pattern);
    ASSERT_TRUE(qm_test::raw_to_flac(d / "six.raw", d / "six48.flac", 48000, 6));
    // The extension says MP3 but the content is plain text, which lets the Errors test reach the
    // tool's probing step with a file that exists.
    qm_test::write_file(d / "text.mp3", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n'});
  }
  static void TearDownTestSuite() { dir.reset(); }
};

}  // namespace

TEST_F(ToolFiles, OutputPassesOutsideReferences) {
  struct Case {
    const char* file;
    const char* start_ms;
    int channels;
    std::size_t packets;
  };
  // A packet holds 20 ms and the last one still counts in full: from 1001 ms on, 3,999 ms of the 5
  // s MP3 remain, which is 199.95 packets, so 200 are wanted. The six-channel file has 1.5 s left
  // after its start and gives 75 packets in stereo. The second MP3 yields 253, which is 60 ms more
  // than its 5 s source.
  const Case cases[] = {
      {"s44.flac", "0", 2, 250}, {"s44.mp3", "1001", 2, 200},  {"s44_noinfo.mp3", "0", 2, 253},
      {"m48.flac", "0", 1, 100}, {"six48.flac", "500", 2, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path out = *dir / (std::string(c.file) + ".webm");
    std::string err;
    ASSERT_EQ(run({kTool.string(), (*dir / c.file).string(), c.start_ms}, std::nullopt, out, &err), 0) << err;

    const fs::path probe = *dir / "probe.txt";
    // -show_data makes ffprobe dump the codec's extradata as hex, and the OpusHead check below
    // searches that dump.
    ASSERT_EQ(run({"ffprobe", "-v", "error", "-show_streams", "-show_packets", "-show_data", out.string()},
                  std::nullopt, probe),
              0);
    std::string p = slurp(probe);
    EXPECT_NE(p.find("codec_name=opus"), std::string::npos);
    EXPECT_NE(p.find("sample_rate=48000"), std::string::npos);
    EXPECT_NE(p.find("channels=" + std::to_string(c.channels)), std::string::npos);
    // Every packet is 20 ms, and the OpusHead carries pre-skip 312 (38 01).
    EXPECT_EQ(count(p, "[PACKET]"), c.packets);
    EXPECT_EQ(count(p, "duration_time=0.020000"), c.packets);
    // The dump groups bytes in pairs: 4f70 7573 4865 6164 spells OpusHead, then come version 01
    // and the channel count. 80bb is the low half of 48,000 (0xBB80) in little-endian order.
    EXPECT_NE(p.find("4f70 7573 4865 6164 01" + std::string(c.channels == 1 ? "01" : "02") + " 3801 80bb"),
              std::string::npos);

    const fs::path info = *dir / "mkvinfo.txt";
    ASSERT_EQ(run({"mkvinfo", out.string()}, std::nullopt, info), 0);
    std::string m = slurp(info);
    EXPECT_NE(m.find("Codec ID: A_OPUS"), std::string::npos);
    EXPECT_NE(m.find("Sampling frequency: 48000"), std::string::npos);
    EXPECT_NE(m.find("Channels: " + std::to_string(c.channels)), std::string::npos);
    // 312 samples at 48 kHz are 6.5 ms, so the container's delay has to agree with the pre-skip in
    // the OpusHead.
    EXPECT_NE(m.find("Codec-inherent delay: 00:00:00.006500000"), std::string::npos);
    EXPECT_NE(m.find("Segment: size unknown"), std::string::npos);

    std::string decode_err;
    EXPECT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-f", "null", "-"}, std::nullopt,
                  std::nullopt, &decode_err),
              0);
    // ffmpeg can exit with 0 after a damaged packet, so its error output must be empty as well.
    EXPECT_EQ(decode_err, "");
  }
}

TEST_F(ToolFiles, Errors) {
  std::string err;
  // Status 1 stands for input that can't be probed, and 2 for a wrong command line, such as a
  // start time with trailing letters or missing arguments.
  EXPECT_EQ(run({kTool.string(), (*dir / "text.mp3").string(), "0"}, std::nullopt, *dir / "x.webm", &err), 1);
  EXPECT_NE(err.find("preview-encode: probe: "), std::string::npos) << err;
  err.clear();
  EXPECT_EQ(run({kTool.string(), (*dir / "s44.flac").string(), "12x"}, std::nullopt, *dir / "x.webm", &err), 2);
  EXPECT_EQ(run({kTool.string()}, std::nullopt, *dir / "x.webm"), 2);
}

TEST_F(ToolFiles, ReaderDecodesFfmpegWebm) {
  struct Case {
    const char* channels;
    std::size_t want_channels;
  };
  for (const Case c : {Case{"1", 1}, Case{"2", 2}}) {
    const fs::path out = *dir / (std::string("ff") + c.channels + ".webm");
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                   "-ac", c.channels, "-c:a", "libopus", "-b:a", "64k", "-f", "webm", out.string()}),
              0);
    int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    preview::io::FdReader file(fd);
    preview::io::BufReader buf(file);
    std::size_t channels = 0;
    std::vector<float> ours;
    // Returning false tells the decoder to go on. The samples are interleaved, so ours grows by
    // frames times channels.
    auto outcome = preview::listen::decode_stream(buf, 3000, [&](std::span<const float> s, std::size_t ch) {
      channels = ch;
      ours.insert(ours.end(), s.begin(), s.end());
      return false;
    });
    ::close(fd);
    EXPECT_EQ(outcome.kind, preview::listen::Outcome::Kind::Ended) << outcome.error;
    EXPECT_EQ(channels, c.want_channels);
    // ffmpeg's own decoding of the same file is the reference.
    const fs::path raw = *dir / "ref.f32";
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", out.string(), "-f", "f32le", raw.string()}), 0);
    auto bytes = qm_test::read_file(raw);
    std::vector<float> ref(bytes.size() / 4);
    // The file holds little-endian 32-bit floats and is copied byte for byte, so the comparison
    // needs a little-endian host.
    std::memcpy(ref.data(), bytes.data(), ref.size() * 4);
    // Both sizes count samples over all channels, so the lengths may differ by one 20 ms packet:
    // 960 samples in mono, 1,920 in stereo.
    EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(ref.size()), 960.0 * channels);
    const std::size_t n = std::min(ours.size(), ref.size());
    // Stops a nearly empty decode from passing, and keeps n from being zero in the division below.
    // 96,000 samples are 2 s of mono or 1 s of stereo.
    ASSERT_GT(n, 2 * 48000u);
    double diff = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      diff += (double{ours[i]} - ref[i]) * (double{ours[i]} - ref[i]);
      energy += double{ref[i]} * ref[i];
    }
    // The next bound is relative to the reference's energy, so the reference must first be shown
    // not to be near silence.
    EXPECT_GT(energy / n, 1e-3);
    EXPECT_LT(diff, energy * 1e-3);  // the same audio, sample for sample
  }
}
