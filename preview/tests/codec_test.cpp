#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "codec_fixtures.hpp"
#include "preview/codec.hpp"

using namespace preview::codec;
using qm_test::TempDir;
namespace fs = std::filesystem;

namespace {

class CodecFiles : public ::testing::Test {
 public:
  static inline std::unique_ptr<TempDir> dir;

  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    TempDir& d = *dir;
    // 44.1 kHz: sox sines to MP3 (with and without an Info tag) and FLAC.
    ASSERT_TRUE(qm_test::sox_sine(d / "s44.wav", 44100, 2, 5));
    ASSERT_TRUE(qm_test::lame(d / "s44.wav", d / "s44_info.mp3", true));
    ASSERT_TRUE(qm_test::lame(d / "s44.wav", d / "s44_noinfo.mp3", false));
    ASSERT_TRUE(qm_test::run({"flac", "-s", "-f", "-o", (d / "s44.flac").string(), (d / "s44.wav").string()}) == 0);
    ASSERT_TRUE(qm_test::sox_sine(d / "m44.wav", 44100, 1, 3));
    ASSERT_TRUE(qm_test::lame(d / "m44.wav", d / "m44.mp3", true));
    // 44.1 kHz FLAC whose STREAMINFO declares no length.
    qm_test::write_raw(d / "s44.raw", 44100 * 4, 2, qm_test::pattern);
    ASSERT_TRUE(qm_test::raw_to_flac(d / "s44.raw", d / "s44_unknown.flac", 44100, 2, true));
    // 48 kHz from known samples, so the encoder input can be compared exactly.
    qm_test::write_raw(d / "s48.raw", 48000 * 2, 2, qm_test::pattern);
    ASSERT_TRUE(qm_test::raw_to_flac(d / "s48.raw", d / "s48.flac", 48000, 2));
    qm_test::write_raw(d / "m48.raw", 48000, 1, qm_test::pattern);
    ASSERT_TRUE(qm_test::raw_to_flac(d / "m48.raw", d / "m48.flac", 48000, 1));
    // Six channels (FL FR FC LFE RL RR): centre 0.25, LFE 0.5, the rest silent.
    qm_test::write_raw(d / "six.raw", 4800, 6, [](std::size_t, std::size_t c) -> std::int16_t {
      return c == 2 ? 8192 : c == 3 ? 16384 : 0;
    });
    ASSERT_TRUE(qm_test::raw_to_flac(d / "six.raw", d / "six48.flac", 48000, 6));
    qm_test::write_raw(d / "f480.raw", 480, 1, qm_test::pattern);
    ASSERT_TRUE(qm_test::raw_to_flac(d / "f480.raw", d / "f480.flac", 48000, 1));
    qm_test::write_raw(d / "f1920.raw", 1920, 1, qm_test::pattern);
    ASSERT_TRUE(qm_test::raw_to_flac(d / "f1920.raw", d / "f1920.flac", 48000, 1));
    // Damaged and fake files.
    fs::copy_file(d / "s44.flac", d / "corrupt.flac");
    qm_test::corrupt_middle(d / "corrupt.flac", 400);
    fs::copy_file(d / "s44_noinfo.mp3", d / "corrupt.mp3");
    qm_test::corrupt_middle(d / "corrupt.mp3", 400);
    qm_test::write_file(d / "text.mp3", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
    qm_test::write_file(d / "empty.flac", {});
    fs::copy_file(d / "s44.flac", d / "noext");
    fs::copy_file(d / "s44_info.mp3", d / "weird.\xff\xfe");
  }
  static void TearDownTestSuite() { dir.reset(); }

  static fs::path f(const std::string& name) { return *dir / name; }

  struct Run {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::vector<float>> pcm;
    std::string error;
  };
  static Run encode_all(PreviewEncoder& e, std::size_t keep_pcm = 0) {
    Run r;
    e.set_pcm_tap([&](std::span<const float> s) {
      if (r.pcm.size() < keep_pcm) r.pcm.emplace_back(s.begin(), s.end());
    });
    for (int guard = 0; guard < 100000; ++guard) {
      auto p = e.next_packet();
      if (!p) {
        r.error = p.error();
        break;
      }
      if (!*p) break;
      r.packets.push_back(std::move(**p));
    }
    return r;
  }
};

float s16(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }

}  // namespace

TEST(MixWeights, Table) {
  struct Case {
    std::uint32_t mask;
    std::vector<std::pair<float, float>> want;
  };
  const float k = 0.70710677f;
  const Case cases[] = {
      {0x4, {{1, 0}}},            // mono centre
      {0x1, {{1, 0}}},            // mono left
      {0x3, {{1, 0}, {0, 1}}},    // stereo
      {0x30, {{1, 0}, {0, 1}}},   // two rear channels: still plain stereo
      {0x600, {{1, 0}, {0, 1}}},  // two side channels
      {0x7, {{0.5858f, 0}, {0, 0.5858f}, {k / (1 + k), k / (1 + k)}}},
      {0x8 | 0x2000000 | 0x4, {{1, 1}, {0, 0}, {0, 0}}},  // centre, LFE, LFE2: only the centre speaks
      {0x3F, {{0.369398f, 0}, {0, 0.369398f}, {0.261204f, 0.261204f}, {0, 0}, {0.369398f, 0}, {0, 0.369398f}}},
  };
  for (const auto& c : cases) {
    auto w = mix_weights(c.mask);
    ASSERT_EQ(w.size(), c.want.size()) << std::hex << c.mask;
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_NEAR(w[i].first, c.want[i].first, 1e-4) << std::hex << c.mask << " ch " << i;
      EXPECT_NEAR(w[i].second, c.want[i].second, 1e-4) << std::hex << c.mask << " ch " << i;
    }
  }
}

TEST(TsToFrames, Table) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t ts;
    std::optional<TimeBase> tb;
    std::uint32_t rate;
    std::uint64_t want;
  };
  const Case cases[] = {
      {44144, TimeBase{1, 44100}, 44100, 44144},
      {1000, TimeBase{1, 1000}, 48000, 48000},  // ms time base
      {7, TimeBase{1, 3}, 10, 23},              // rounded down
      {12345, std::nullopt, 44100, 12345},      // no time base: the stamp itself
      {12345, TimeBase{1, 0}, 44100, 12345},    // unusable time base
      {kMax, TimeBase{1, 1}, 48000, kMax},      // saturates instead of wrapping
  };
  for (const auto& c : cases) EXPECT_EQ(ts_to_frames(c.ts, c.tb, c.rate), c.want) << c.ts;
}

TEST_F(CodecFiles, OpenSourceFormats) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint32_t mask;
    std::optional<std::uint64_t> frames;
  };
  const Case cases[] = {
      {"s44_info.mp3", 44100, 0x3, 220500},  // Info tag: exact, gapless
      {"s44_noinfo.mp3", 44100, 0x3, std::nullopt},
      {"m44.mp3", 44100, 0x1, 132300},
      {"s44.flac", 44100, 0x3, 220500},
      {"s44_unknown.flac", 44100, 0x3, std::nullopt},
      {"s48.flac", 48000, 0x3, 96000},
      {"m48.flac", 48000, 0x1, 48000},
      {"six48.flac", 48000, 0x3F, 4800},
      {"noext", 44100, 0x3, 220500},
      {"weird.\xff\xfe", 44100, 0x3, 220500},
  };
  for (const auto& c : cases) {
    auto s = open_source(f(c.name));
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
    EXPECT_EQ(s->sample_rate, c.rate) << c.name;
    EXPECT_EQ(s->channel_mask, c.mask) << c.name;
    EXPECT_EQ(s->frame_count, c.frames) << c.name;
  }
}

TEST_F(CodecFiles, OpenSourceErrors) {
  auto missing = open_source(f("missing.flac"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "open: No such file or directory");
  for (const char* name : {"text.mp3", "empty.flac"}) {
    auto s = open_source(f(name));
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error().rfind("probe: ", 0), 0u) << name << ": " << s.error();
  }
  auto folder = open_source(dir->path);
  ASSERT_FALSE(folder.has_value());
  // Put where an audio file was listed: never waited on, never read.
  ASSERT_EQ(::mkfifo(f("fifo.flac").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", f("zero.mp3"));
  for (const char* name : {"fifo.flac", "zero.mp3"}) {
    auto s = open_source(f(name));
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error(), "open: not a regular file") << name;
    std::filesystem::remove(f(name));  // the folder is the whole suite's
  }
}

TEST_F(CodecFiles, ProbeDuration) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"s44_info.mp3", 5000},
      {"m44.mp3", 3000},
      {"s44.flac", 5000},
      {"s44_unknown.flac", 4000},
      {"s48.flac", 2000},
      {"m48.flac", 1000},
      {"six48.flac", 100},
      {"f480.flac", 10},
      {"text.mp3", std::nullopt},
      {"empty.flac", std::nullopt},
      {"missing.mp3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_duration_ms(f(c.name)), c.ms) << c.name;
  // Without an Info tag the whole file is scanned: encoder delay and padding
  // are then part of the audio, so it runs a little longer than 5 s.
  auto scanned = probe_duration_ms(f("s44_noinfo.mp3"));
  ASSERT_TRUE(scanned.has_value());
  EXPECT_GE(*scanned, 5000u);
  EXPECT_LE(*scanned, 5100u);
}

TEST_F(CodecFiles, StartPositions) {
  struct Case {
    const char* name;
    std::uint64_t start_ms;
    std::uint64_t want_frame;
    std::uint64_t want_ms;
    std::size_t want_packets;  // 0 means "at least one"
  };
  const Case cases[] = {
      {"s44.flac", 0, 0, 0, 250},
      {"s44.flac", 1001, 44144, 1000, 200},  // the reported start lies slightly before the request
      {"s44_info.mp3", 0, 0, 0, 250},
      {"s44_info.mp3", 1001, 44144, 1000, 200},
      {"s44_noinfo.mp3", 2500, 110250, 2500, 0},
      {"s44_unknown.flac", 2500, 110250, 2500, 75},
      {"s48.flac", 1001, 48048, 1001, 50},
      {"s44.flac", 0, 0, 0, 250},
      // Starts inside the first source frame: no seek.
      {"s48.flac", 0, 0, 0, 100},
  };
  for (const auto& c : cases) {
    auto e = PreviewEncoder::create(f(c.name), c.start_ms);
    ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error();
    EXPECT_EQ(e->start_frame(), c.want_frame) << c.name << " @" << c.start_ms;
    EXPECT_EQ(e->start_ms(), c.want_ms) << c.name << " @" << c.start_ms;
    auto r = encode_all(*e);
    EXPECT_EQ(r.error, "") << c.name;
    if (c.want_packets)
      EXPECT_EQ(r.packets.size(), c.want_packets) << c.name << " @" << c.start_ms;
    else
      EXPECT_FALSE(r.packets.empty()) << c.name;
  }
}

// A seek past the end fails; the file is then decoded from the start and
// everything before the request dropped, and the start is the request rounded
// down to a source frame.
TEST_F(CodecFiles, FailedSeekFallsBackToDecodingFromTheStart) {
  auto e = PreviewEncoder::create(f("s44.flac"), 7777);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->start_frame(), 7777u * 44100 / 1000);
  EXPECT_EQ(e->start_ms(), 7777u * 44100 / 1000 * 1000 / 44100);
  EXPECT_EQ(e->start_ms(), 7776u);
  auto r = encode_all(*e);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.packets.empty());
}

TEST_F(CodecFiles, HugeStartDoesNotWrap) {
  // A peer-supplied start near the top of u64 must not wrap into a small one.
  auto e = PreviewEncoder::create(f("s48.flac"), std::numeric_limits<std::uint64_t>::max() / 2);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_GT(e->start_ms(), 1'000'000'000u);
  EXPECT_TRUE(encode_all(*e).packets.empty());
}

TEST_F(CodecFiles, Stereo48kPassesThroughUnchanged) {
  auto e = PreviewEncoder::create(f("s48.flac"), 0);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_FALSE(e->resampling());
  EXPECT_EQ(e->initial_delay(), 0u);
  EXPECT_EQ(e->channels(), 2u);
  EXPECT_EQ(e->pre_skip(), 312u);
  auto r = encode_all(*e, 3);
  ASSERT_EQ(r.pcm.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p)
    for (std::size_t i = 0; i < kPacketFrames; ++i)
      for (std::size_t c = 0; c < 2; ++c)
        ASSERT_EQ(r.pcm[p][i * 2 + c], s16(qm_test::pattern(p * kPacketFrames + i, c))) << p << " " << i << " " << c;
  EXPECT_EQ(r.packets.size(), 100u);
}

TEST_F(CodecFiles, Mono48kGivesOneChannelUnchanged) {
  auto e = PreviewEncoder::create(f("m48.flac"), 0);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->channels(), 1u);
  auto r = encode_all(*e, 2);
  ASSERT_EQ(r.pcm.size(), 2u);
  for (std::size_t p = 0; p < 2; ++p)
    for (std::size_t i = 0; i < kPacketFrames; ++i)
      ASSERT_EQ(r.pcm[p][i], s16(qm_test::pattern(p * kPacketFrames + i, 0)));
}

TEST_F(CodecFiles, SixChannelsMixToStereoWithoutLfe) {
  auto e = PreviewEncoder::create(f("six48.flac"), 0);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->channels(), 2u);
  auto r = encode_all(*e, 1);
  ASSERT_EQ(r.pcm.size(), 1u);
  // Centre 0.25 × 0.261204 on both sides; the LFE (0.5) adds nothing.
  for (std::size_t i = 0; i < kPacketFrames; ++i) {
    ASSERT_NEAR(r.pcm[0][i * 2], 0.25f * 0.261204f, 1e-6);
    ASSERT_NEAR(r.pcm[0][i * 2 + 1], 0.25f * 0.261204f, 1e-6);
  }
  EXPECT_EQ(r.packets.size(), 5u);
}

TEST_F(CodecFiles, PacketBoundaries) {
  {
    // 480 frames: one packet whose second half is silence, then none.
    auto e = PreviewEncoder::create(f("f480.flac"), 0);
    ASSERT_TRUE(e.has_value()) << e.error();
    auto r = encode_all(*e, 5);
    ASSERT_EQ(r.packets.size(), 1u);
    ASSERT_EQ(r.pcm.size(), 1u);
    EXPECT_EQ(r.pcm[0][479], s16(qm_test::pattern(479, 0)));
    for (std::size_t i = 480; i < kPacketFrames; ++i) ASSERT_EQ(r.pcm[0][i], 0.0f) << i;
    auto again = e->next_packet();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
  {
    // Exactly 1,920 frames: two full packets and no silent third one.
    auto e = PreviewEncoder::create(f("f1920.flac"), 0);
    ASSERT_TRUE(e.has_value()) << e.error();
    auto r = encode_all(*e, 5);
    EXPECT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.pcm[1][959], s16(qm_test::pattern(1919, 0)));
  }
}

TEST_F(CodecFiles, Resampled44kKeepsLengthAndLevel) {
  for (const char* name : {"s44.flac", "s44_info.mp3"}) {
    auto e = PreviewEncoder::create(f(name), 0);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_TRUE(e->resampling());
    EXPECT_EQ(e->initial_delay(), 0u);
    std::size_t frames = 0;
    double sum_sq = 0, first_abs = 0;
    e->set_pcm_tap([&](std::span<const float> s) {
      if (frames == 0) first_abs = std::abs(s[0]);
      for (float v : s) sum_sq += double{v} * v;
      frames += s.size() / 2;
    });
    std::size_t packets = 0;
    while (true) {
      auto p = e->next_packet();
      ASSERT_TRUE(p.has_value()) << p.error();
      if (!*p) break;
      ++packets;
    }
    // 5 s at 48 kHz is exactly 250 packets: no delay frames were kept and
    // nothing was lost at the end.
    EXPECT_EQ(packets, 250u) << name;
    // A 0.5 sine has an RMS of about 0.354.
    EXPECT_NEAR(std::sqrt(sum_sq / (frames * 2)), 0.354, 0.02) << name;
    // The sine starts at 0: resampler filter delay would show as leading zeros,
    // a wrong alignment as a jump.
    EXPECT_LT(first_abs, 0.05) << name;
  }
}

TEST_F(CodecFiles, CorruptFramesArePlayedOver) {
  for (const char* name : {"corrupt.flac", "corrupt.mp3"}) {
    auto e = PreviewEncoder::create(f(name), 0);
    ASSERT_TRUE(e.has_value()) << name << ": " << e.error();
    auto r = encode_all(*e);
    EXPECT_EQ(r.error, "") << name;
    // About 5 s of audio; a frame or two may be lost around the damage.
    EXPECT_GE(r.packets.size(), 235u) << name;
    EXPECT_LE(r.packets.size(), 256u) << name;
  }
}

TEST_F(CodecFiles, EncoderErrors) {
  auto text = PreviewEncoder::create(f("text.mp3"), 0);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().rfind("probe: ", 0), 0u) << text.error();
  auto missing = PreviewEncoder::create(f("nope.mp3"), 5000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "open: No such file or directory");
}

TEST(ResamplerTest, ImpulseShowsNoOutputDelay) {
  // soxr consumes its filter delay itself: an impulse at input frame 3000
  // comes out at 3000 × 48000 / 44100 ≈ 3265.3, so the delay to drop is 0.
  auto r = Resampler::create(44100, 48000, 1024, 2, 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->output_delay(), 0u);
  EXPECT_EQ(r->input_frames_next(), 1024u);
  std::vector<float> in(1024 * 8, 0.0f);
  in[3000] = 1.0f;
  std::vector<float> out;
  for (std::size_t off = 0; off < in.size(); off += 1024) {
    std::span<const float> ch(in.data() + off, 1024);
    auto b = r->process(std::span<const std::span<const float>>(&ch, 1));
    ASSERT_TRUE(b.has_value()) << b.error();
    out.insert(out.end(), (*b)[0].begin(), (*b)[0].end());
  }
  std::span<const float> tail(in.data(), 100);
  auto last = r->process_partial(std::span<const std::span<const float>>(&tail, 1));
  ASSERT_TRUE(last.has_value());
  out.insert(out.end(), (*last)[0].begin(), (*last)[0].end());
  auto drained = r->drain();
  ASSERT_TRUE(drained.has_value());
  out.insert(out.end(), (*drained)[0].begin(), (*drained)[0].end());
  auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
  auto at = static_cast<double>(peak - out.begin());
  EXPECT_NEAR(at, 3000.0 * 48000 / 44100, 1.0);
  // Everything that went in comes out, at the new rate.
  EXPECT_NEAR(static_cast<double>(out.size()), (8 * 1024 + 100) * 48000.0 / 44100, 2.0);
}

TEST(ResamplerTest, RejectsWrongBlocks) {
  auto r = Resampler::create(44100, 48000, 1024, 2, 2);
  ASSERT_TRUE(r.has_value());
  std::vector<float> a(1000), b(1024);
  std::span<const float> two[] = {a, b};
  EXPECT_FALSE(r->process(two).has_value());
  std::span<const float> one[] = {b};
  EXPECT_FALSE(r->process(one).has_value());
  EXPECT_FALSE(Resampler::create(0, 48000, 1024, 2, 2).has_value());
  EXPECT_FALSE(Resampler::create(44100, 48000, 1024, 2, 0).has_value());
}
