/*
 * Pins caps::stream_cap to fixed numbers and checks measure_stream_cost on real files. The cap is
 * the smaller of an uplink limit, one stream per 65 units of rate, and a processor limit drawn
 * from cores and cost. The measuring test covers the cost itself, which is zero when there is no
 * audio to encode and positive otherwise.
 */
#include "preview/caps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace preview;

TEST(StreamCap, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> uplink;
    std::size_t cores;
    double cost;
    std::size_t cap;
  };
  // The lower limit wins: for 1000, 4 and 0.25 the uplink allows 1000 / 65 = 15, while half of 4
  // cores divided by 0.25 gives 8. A cost that is 0, negative, NaN or infinite takes the processor
  // limit out of play, leaving 15; with no uplink either, the cap is 50.
  const Case cases[] = {
      {10000, 8, 0.002, 153},
      {std::nullopt, 8, 0.0, 50},
      {1000, 4, 0.25, 8},
      {64, 8, 0.001, 0},
      {65, 8, 0.001, 1},
      {0, 8, 0.0, 0},
      {std::nullopt, 2, 0.5, 2},
      {std::nullopt, 0, 0.5, 0},
      {1000, 4, nan, 15},
      {1000, 4, inf, 15},
      {1000, 4, -1.0, 15},
      {1000, 4, 1e-300, 15},  // the processor limit saturates
      {max64, 4, 0.0, static_cast<std::size_t>(max64 / 65)},
      {max64, 4, 1e-300, static_cast<std::size_t>(max64 / 65)},
      {max64 - 1, 4, 0.0, static_cast<std::size_t>((max64 - 1) / 65)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caps::stream_cap(c.uplink, c.cores, c.cost), c.cap)
        << (c.uplink ? std::to_string(*c.uplink) : "none") << " " << c.cores << " " << c.cost;
}

// The uplink limit is floor(k × 80 ÷ 5200), checked in wide arithmetic for
// rates where k × 80 does not fit 64 bits.
TEST(StreamCap, UplinkLimitMatchesWideFormula) {
  // 230584300921369395 is the largest rate whose product with 80 fits 64 bits, and the next one is
  // the first that does not.
  const std::uint64_t rates[] = {0,
                                 1,
                                 64,
                                 65,
                                 129,
                                 130,
                                 5199,
                                 5200,
                                 1ull << 58,
                                 (1ull << 58) + 1,
                                 230584300921369395ull,
                                 230584300921369396ull,
                                 std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t k : rates) {
    const unsigned __int128 wide = static_cast<unsigned __int128>(k) * 80 / 5200;
    // A cost of 0 leaves out the processor limit, so the uplink limit shows alone even with 0
    // cores.
    EXPECT_EQ(caps::stream_cap(k, 0, 0.0), static_cast<std::size_t>(wide)) << k;
  }
}

// ---- measuring -----------------------------------------------------------------

#include "host_fixtures.hpp"

TEST(MeasureStreamCost, RealSampleSyntheticAndEmpty) {
  fixtures::TempDir dir;
  const auto tone = dir / "tone.flac";
  fixtures::make_tone(tone, 3.0);
  const auto junk = dir / "junk.mp3";
  fixtures::write_file(junk, std::string(4096, 'j'));
  // A FLAC stream with no samples: an encoder opens, but yields no packet.
  const auto empty = dir / "empty.flac";
  // Must succeed: a missing file falls back to the synthetic tone, whose cost is above zero, and
  // the last case would then fail for the wrong reason.
  ASSERT_EQ(fixtures::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", empty.string(), "trim", "0", "0"}), 0);

  struct Case {
    const char* what;
    std::optional<std::filesystem::path> sample;
    bool zero;
  };
  const Case cases[] = {
      {"3 s sample", tone, false},
      {"no sample: synthetic tone", std::nullopt, false},
      {"not audio: synthetic tone", junk, false},
      {"missing file: synthetic tone", dir / "missing.mp3", false},
      {"no audio at all", empty, true},
  };
  for (const auto& c : cases) {
    const double cost = caps::measure_stream_cost(c.sample);
    // Infinity would pass the greater-than-zero check below, so it is ruled out here.
    EXPECT_TRUE(std::isfinite(cost)) << c.what;
    if (c.zero) {
      // Exactly 0, a value for which stream_cap leaves out the processor limit.
      EXPECT_EQ(cost, 0.0) << c.what;
    } else {
      EXPECT_GT(cost, 0.0) << c.what;
    }
  }
}
