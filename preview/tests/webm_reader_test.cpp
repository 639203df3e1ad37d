/*
 * Checks WebM reading from the bottom up: single integers and child lists, then the packet reader,
 * then decoding to samples. The helpers build byte streams in memory, partly with the project's
 * own writer and partly by hand where a malformed or unusual layout is needed. For the reader
 * tests, a stream is opened through a very small buffer and drained until it ends or fails. For
 * the decoding tests, real Opus packets are encoded once, wrapped into clusters and played into a
 * sink that counts frames. Errors are compared by their exact message, so rewording one in the
 * reader or decoder breaks these tests.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <string>

#include "preview/listen.hpp"
#include "preview/webm.hpp"

namespace webm = preview::webm;
namespace wr = preview::webm_read;
using preview::io::BufReader;
using preview::io::ErrorKind;
using preview::io::MemReader;
using preview::listen::Outcome;
using webm::Bytes;

namespace {

Bytes el(std::uint32_t id, const Bytes& body) {
  Bytes out;
  webm::element(out, id, body);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The Segment id followed by an eight-byte size whose value bits are all set, which means unknown
// size. Elements can therefore be appended after it without a length to patch.
const Bytes kSegmentStart = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes ebml(const std::string& doctype) { return el(webm::kEbml, el(webm::kDocType, str(doctype))); }

// Every entry gets track number 1, whatever its codec, so a block marked 0x81 belongs to it and
// one marked 0x82 does not. Passing nullopt leaves the CodecPrivate element out altogether, which
// differs from an empty one.
Bytes track_entry(const std::string& codec, std::optional<Bytes> priv) {
  Bytes body = cat({el(0xD7, {1}), el(webm::kCodecId, str(codec))});
  if (priv) body = cat({body, el(webm::kCodecPrivate, *priv)});
  return el(webm::kTrackEntry, body);
}

// Takes the track number already encoded as a vint, so callers can pass broken ones. The relative
// time goes out as big-endian two's complement: -32768 becomes 0x8000 and is written as 80 00.
Bytes block(std::uint8_t track_vint, std::int16_t rel, std::uint8_t flags, const Bytes& payload) {
  auto r = static_cast<std::uint16_t>(rel);
  Bytes body = {track_vint, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r & 0xFF), flags};
  body.insert(body.end(), payload.begin(), payload.end());
  return el(webm::kSimpleBlock, body);
}

// Each layer reads from the one declared before it. The layers live on the heap so that their
// addresses stay the same when an Opened is moved, and members are destroyed in reverse order, so
// the reader goes first and the bytes last. Keep this order when adding fields.
struct Opened {
  std::unique_ptr<Bytes> data;  // owned: callers pass temporaries
  std::unique_ptr<MemReader> mem;
  std::unique_ptr<BufReader> buf;
  std::expected<webm::WebmReader, preview::io::Error> reader;
};

Opened open(const Bytes& data) {
  // The reader can't exist before its buffer does, so an error holds its place until the layers
  // below are built.
  Opened o{std::make_unique<Bytes>(data), nullptr, nullptr, std::unexpected(preview::io::Error{})};
  o.mem = std::make_unique<MemReader>(*o.data);
  o.buf = std::make_unique<BufReader>(*o.mem, 64);  // small buffer: exercises refills
  o.reader = webm::WebmReader::open(*o.buf);
  return o;
}

// Every packet until the end or an error.
struct Drained {
  std::vector<webm::Packet> packets;
  std::optional<preview::io::Error> error;
};
// next_packet has three results: an error, an empty optional at a clean end, or a packet. Packets
// read before an error are kept, so tests can check both.
Drained drain(webm::WebmReader& r) {
  Drained d;
  // The bound turns a reader that never reaches its end into a failed test instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    auto p = r.next_packet();
    if (!p) {
      d.error = p.error();
      break;
    }
    if (!*p) break;
    d.packets.push_back(std::move(**p));
  }
  return d;
}

}  // namespace

TEST(WebmReadPieces, VintTable) {
  struct Case {
    Bytes in;
    bool keep_marker;
    std::optional<std::uint64_t> want;
    std::size_t used;
  };
  // The leading zero bits of the first byte give the length. 0x40 0x7F has one, so it takes two
  // bytes and holds 127; the one-byte form of 127 would be 0xFF, which is reserved for unknown.
  // Ids keep the marker bit, so 1A 45 DF A3 reads as 0x1A45DFA3. The last row has a spare byte
  // that must be left unread.
  const Case cases[] = {
      {{0x81}, false, 1, 1},
      {{0x81}, true, 0x81, 1},
      {{0xFF}, false, std::nullopt, 1},  // all value bits set: unknown
      {{0x40, 0x7F}, false, 127, 2},
      {{0x1A, 0x45, 0xDF, 0xA3}, true, 0x1A45DFA3, 4},
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, std::nullopt, 8},
      {{0x01, 0, 0, 0, 0, 0, 0, 5, 0xAA}, false, 5, 8},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> s(c.in);
    // read_vint moves s past the bytes it used, and the size check below relies on that.
    auto v = wr::read_vint(s, c.keep_marker);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(c.in.size() - s.size(), c.used);
  }
  // A first byte of zero has no marker bit within eight bits, so it is refused whatever follows.
  Bytes zero = {0x00, 1, 2};
  std::span<const std::uint8_t> z(zero);
  EXPECT_EQ(wr::read_vint(z, false).error().message, "vint longer than 8 bytes");
  // 0x40 announces two bytes but only one is there, which must be reported as a cut input and not
  // as a bad value.
  Bytes cut = {0x40};
  std::span<const std::uint8_t> c(cut);
  EXPECT_EQ(wr::read_vint(c, false).error().kind, ErrorKind::UnexpectedEof);
}

TEST(WebmReadPieces, UintAndChildren) {
  EXPECT_EQ(wr::read_uint({}).value(), 0u);
  EXPECT_EQ(wr::read_uint(Bytes{0x03, 0xE8}).value(), 1000u);
  EXPECT_EQ(wr::read_uint(Bytes(8, 0xFF)).value(), std::numeric_limits<std::uint64_t>::max());
  // The length alone decides: nine zero bytes are refused although their value would fit.
  EXPECT_EQ(wr::read_uint(Bytes(9, 0)).error().message, "uint longer than 8 bytes");

  auto kids = wr::children(cat({el(0xD7, {1}), el(0x86, str("A_OPUS"))}));
  ASSERT_TRUE(kids.has_value());
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[1].first, 0x86u);
  EXPECT_EQ((*kids)[1].second.size(), 6u);

  struct Bad {
    Bytes body;
    const char* message;
  };
  // In the first row the size byte 0x85 claims five bytes while one is left. 0x08 has four leading
  // zero bits and so announces a five-byte id, one more than allowed.
  const Bad bad[] = {
      {{0xD7, 0x85, 1}, "element too large"},
      {{0xD7, 0xFF}, "unknown size where a size is required"},
      {{0x08, 0, 0, 0, 0, 0x80}, "element id longer than 4 bytes"},
      {{0x00, 0x80}, "vint longer than 8 bytes"},
  };
  for (const auto& b : bad) EXPECT_EQ(wr::children(b.body).error().message, b.message);
}

TEST(WebmReader, OpensWriterOutputAndYieldsPacketsInOrder) {
  std::vector<Bytes> first = {Bytes{1, 2, 3}, Bytes{4}, Bytes(200, 7)};
  std::vector<Bytes> second = {Bytes{9, 9}};
  // The first cluster ends at 60 ms and the second starts at 1000, so the last packet's time shows
  // that the reader uses the cluster's own timecode and doesn't just add 20 ms per packet. The
  // 200-byte packet is larger than the 64-byte buffer and needs several refills.
  Bytes stream = cat({webm::header(1, 1234), webm::cluster(0, first), webm::cluster(1000, second)});
  auto o = open(stream);
  ASSERT_TRUE(o.reader.has_value()) << o.reader.error().message;
  EXPECT_EQ(o.reader->channels(), 1);
  EXPECT_EQ(o.reader->pre_skip(), 1234);
  auto d = drain(*o.reader);
  EXPECT_FALSE(d.error.has_value());
  ASSERT_EQ(d.packets.size(), 4u);
  EXPECT_EQ(d.packets[0].time_ms, 0u);
  EXPECT_EQ(d.packets[1].time_ms, 20u);
  EXPECT_EQ(d.packets[2].time_ms, 40u);
  EXPECT_EQ(d.packets[2].data, Bytes(200, 7));
  EXPECT_EQ(d.packets[3].time_ms, 1000u);
  EXPECT_EQ(d.packets[3].data, (Bytes{9, 9}));
}

TEST(WebmReader, OpenErrors) {
  const Bytes opus_head = webm::opus_head(2, 312);
  const Bytes full = webm::header(2, 312);
  Bytes six = opus_head;
  // In an OpusHead, byte 9 is the channel count and byte 18, the last of 19, is the mapping
  // family. The short head case below keeps 18 bytes and so lacks the family.
  six[9] = 6;
  Bytes family1 = opus_head;
  family1[18] = 1;
  // Puts a valid EBML header and Segment start in front, so that a failure can come only from the
  // Tracks body under test.
  auto with_tracks = [&](const Bytes& tracks_body) {
    return cat({ebml("webm"), kSegmentStart, el(webm::kTracks, tracks_body)});
  };
  struct Case {
    const char* what;
    Bytes data;
    const char* message;
  };
  // The limits are tested one byte past a round number: 257 bytes for the EBML header and 65,537
  // for an element before Tracks. Empty input is an error here, whereas after a successful open
  // the input may end between two elements without one.
  const Case cases[] = {
      {"segment first", kSegmentStart, "not EBML"},
      {"matroska", ebml("matroska"), "not WebM"},
      {"no doctype", el(webm::kEbml, el(0x4286, {1})), "not WebM"},
      {"info after EBML", cat({ebml("webm"), el(webm::kInfo, {})}), "no Segment"},
      {"cluster first", cat({ebml("webm"), kSegmentStart, webm::cluster(0, {})}), "Cluster before Tracks"},
      {"streamed cluster first", cat({ebml("webm"), kSegmentStart, Bytes{0x1F, 0x43, 0xB6, 0x75, 0xFF}}),
       "Cluster before Tracks"},
      {"big EBML header", el(webm::kEbml, Bytes(257, 0)), "element too large"},
      {"big element before Tracks", cat({ebml("webm"), kSegmentStart, el(0xEC, Bytes(65537, 0))}), "element too large"},
      {"unknown size before Tracks", cat({ebml("webm"), kSegmentStart, Bytes{0xEC, 0xFF}}),
       "unknown size where a size is required"},
      {"zero byte", Bytes{0x00, 0x81}, "vint longer than 8 bytes"},
      {"5-byte id", Bytes{0x08, 0x01, 0x02, 0x03, 0x04, 0x80}, "element id longer than 4 bytes"},
      {"vorbis only", with_tracks(track_entry("A_VORBIS", opus_head)), "no Opus track"},
      {"no tracks", with_tracks({}), "no Opus track"},
      {"no head", with_tracks(track_entry("A_OPUS", std::nullopt)), "Opus track without OpusHead"},
      {"short head", with_tracks(track_entry("A_OPUS", Bytes(opus_head.begin(), opus_head.begin() + 18))),
       "bad OpusHead"},
      {"six channels", with_tracks(track_entry("A_OPUS", six)), "only mono or stereo Opus, mapping family 0"},
      {"family 1", with_tracks(track_entry("A_OPUS", family1)), "only mono or stereo Opus, mapping family 0"},
      {"empty", {}, "failed to fill whole buffer"},
      {"cut in Tracks", Bytes(full.begin(), full.end() - 5), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto o = open(c.data);
    ASSERT_FALSE(o.reader.has_value()) << c.what;
    EXPECT_EQ(o.reader.error().message, c.message) << c.what;
  }
}

TEST(WebmReader, SkipsOtherTracksLacingAndUnknownElements) {
  // Info and an unknown element before Tracks; a Vorbis entry before the Opus one.
  Bytes tracks =
      el(webm::kTracks, cat({track_entry("A_VORBIS", Bytes{1}), track_entry("A_OPUS", webm::opus_head(2, 100))}));
  // The cluster starts at 10 ms. Its second block belongs to track 2, and the third has lacing
  // bits set in its flags (0x82), so both are skipped. The last block has flags of 0x00 and still
  // counts, so the 0x80 keyframe bit isn't required.
  Bytes cluster_body = cat({el(webm::kTimecode, {0x0A}), block(0x81, 0, 0x80, {1}), block(0x82, 20, 0x80, {2}),
                            block(0x81, 40, 0x82, {3}), el(0xEC, Bytes(300, 0)), block(0x81, -32768, 0x80, {4}),
                            block(0x81, 32767, 0x00, {5})});
  // The Info body is ten zero bytes, which would fail as a list of child elements, so this stream
  // opens only if Info is skipped unparsed.
  Bytes stream = cat({ebml("webm"), kSegmentStart, el(webm::kInfo, Bytes(10, 0)), el(0xBF, Bytes(3, 1)), tracks,
                      el(webm::kCluster, cluster_body)});
  auto o = open(stream);
  ASSERT_TRUE(o.reader.has_value()) << o.reader.error().message;
  EXPECT_EQ(o.reader->pre_skip(), 100);
  auto d = drain(*o.reader);
  EXPECT_FALSE(d.error.has_value());
  // Packets come out in file order even when their times go backwards, as from 10 ms to 0 here.
  ASSERT_EQ(d.packets.size(), 3u);
  EXPECT_EQ(d.packets[0].time_ms, 10u);
  EXPECT_EQ(d.packets[1].time_ms, 0u);  // 10 − 32,768 saturates at 0
  EXPECT_EQ(d.packets[1].data, Bytes{4});
  EXPECT_EQ(d.packets[2].time_ms, 10u + 32767u);
}

TEST(WebmReader, PacketErrorsAndEnds) {
  const Bytes head = webm::header(2, 312);
  struct Case {
    const char* what;
    Bytes tail;
    std::size_t packets;
    std::optional<std::string> message;  // none: a clean end
  };
  // Most tails put this block straight after the header with no Cluster around it, so the reader
  // has to accept blocks at that level too.
  Bytes good = block(0x81, 0, 0x80, {1, 2, 3});
  // Input that stops inside an element's id or size is a clean end, but input that stops inside a
  // body is an error. A block may hold 8,192 bytes in all: four bytes of block header plus 8,188
  // of payload pass, and 8,193 fail. A nine-byte timecode is refused for its size before its value
  // is read.
  const Case cases[] = {
      {"end after a cluster", webm::cluster(0, std::vector<Bytes>{{1}}), 1, std::nullopt},
      {"cut inside a header", cat({good, Bytes{0xA3}}), 1, std::nullopt},
      {"cut inside a body", cat({good, Bytes(good.begin(), good.end() - 1)}), 1, "failed to fill whole buffer"},
      {"block too large", el(webm::kSimpleBlock, Bytes(8193, 0x81)), 0, "element too large"},
      {"block at the limit", cat({el(webm::kSimpleBlock, cat({Bytes{0x81, 0, 0, 0x80}, Bytes(8188, 1)}))}), 1,
       std::nullopt},
      {"short block", el(webm::kSimpleBlock, Bytes{0x81, 0x00}), 0, "short SimpleBlock"},
      {"empty block", el(webm::kSimpleBlock, {}), 0, "failed to fill whole buffer"},
      {"block track vint 0", el(webm::kSimpleBlock, Bytes{0x00, 0, 0, 0x80}), 0, "vint longer than 8 bytes"},
      {"timecode of 9 bytes", el(webm::kTimecode, Bytes(9, 0)), 0, "element too large"},
      {"unknown element too large", cat({good, el(0xEC, Bytes(65537, 0))}), 1, "element too large"},
      {"unknown size block", Bytes{0xA3, 0xFF}, 0, "unknown size where a size is required"},
      {"cluster of unknown size", cat({Bytes{0x1F, 0x43, 0xB6, 0x75, 0xFF}, good}), 1, std::nullopt},
      {"6-byte id", Bytes{0x04, 0, 0, 0, 0, 0, 0x80}, 0, "element id longer than 4 bytes"},
  };
  for (const auto& c : cases) {
    auto o = open(cat({head, c.tail}));
    // Opening must succeed in every case, since it reads no further than Tracks; the faults in the
    // tail may show only when packets are fetched.
    ASSERT_TRUE(o.reader.has_value()) << c.what;
    auto d = drain(*o.reader);
    EXPECT_EQ(d.packets.size(), c.packets) << c.what;
    if (c.message) {
      ASSERT_TRUE(d.error.has_value()) << c.what;
      EXPECT_EQ(d.error->message, *c.message) << c.what;
    } else {
      EXPECT_FALSE(d.error.has_value()) << c.what << ": " << d.error->message;
    }
  }
}

// ------------------------------------------------------------ decode_stream

namespace {

// Real 20 ms Opus packets of a stereo sine.
std::vector<Bytes> opus_packets(std::size_t n, int channels = 2) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<Bytes> out;
  std::vector<float> pcm(960 * static_cast<std::size_t>(channels));
  double phase = 0;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < 960; ++i) {
      phase += 2 * M_PI * 440 / 48000;
      for (int c = 0; c < channels; ++c) pcm[i * channels + c] = static_cast<float>(0.3 * std::sin(phase));
    }
    Bytes p(1500);
    int len = opus_encode_float(enc, pcm.data(), 960, p.data(), 1500);
    EXPECT_GT(len, 0);
    // The buffer is only an upper bound; without this cut, the unused bytes would become part of
    // the packet.
    p.resize(static_cast<std::size_t>(len));
    out.push_back(std::move(p));
  }
  opus_encoder_destroy(enc);
  return out;
}

// Puts 50 packets, or one second, into each cluster and lets the last one be shorter. The start
// time follows from the packet index: packet 50 opens the second cluster at 20 × 50 = 1000 ms.
Bytes stream_of(const std::vector<Bytes>& packets, std::uint16_t pre_skip, int channels = 2) {
  Bytes s = webm::header(static_cast<std::uint8_t>(channels), pre_skip);
  for (std::size_t i = 0; i < packets.size(); i += 50) {
    std::vector<Bytes> part(packets.begin() + static_cast<std::ptrdiff_t>(i),
                            packets.begin() + static_cast<std::ptrdiff_t>(std::min(i + 50, packets.size())));
    auto c = webm::cluster(20 * i, part);
    s.insert(s.end(), c.begin(), c.end());
  }
  return s;
}

struct Recorded {
  Outcome outcome;
  std::vector<std::size_t> runs;  // frames per sink call
  std::size_t frames = 0;
};

// A stop_at_call of zero never stops, because calls are counted from one. The call that stops is
// listed in runs but its frames are not added to the total.
Recorded decode(const Bytes& data, std::uint64_t expected_ms, std::size_t stop_at_call = 0) {
  MemReader mem(data);
  BufReader buf(mem);
  Recorded r;
  r.outcome = preview::listen::decode_stream(buf, expected_ms, [&](std::span<const float> s, std::size_t ch) {
    r.runs.push_back(s.size() / ch);
    if (stop_at_call && r.runs.size() == stop_at_call) return true;
    r.frames += s.size() / ch;
    return false;
  });
  return r;
}

// Encoded on first use and then shared, so the tests don't pay for an encoder run each time.
const std::vector<Bytes>& sine_packets() {
  static const std::vector<Bytes> packets = opus_packets(100);
  return packets;
}

// n packets cycling through the 100 sine packets.
std::vector<Bytes> packets(std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(sine_packets()[i % 100]);
  return out;
}

}  // namespace

TEST(DecodeStream, DropsPreSkipAndEnds) {
  auto r = decode(stream_of(packets(50), 312), 1000);
  // 50 × 960 - 312 leaves 47,688 frames, or 993.5 ms, and integer division rounds this down to
  // 993. That is less than the expected 1000 ms but close enough to count as a normal end.
  EXPECT_EQ(r.outcome, (Outcome{Outcome::Kind::Ended, (50 * 960 - 312) / 48, ""}));
  EXPECT_EQ(r.frames, 50u * 960 - 312);
  ASSERT_FALSE(r.runs.empty());
  EXPECT_EQ(r.runs[0], 960u - 312);
}

TEST(DecodeStream, FirstPacketShorterThanPreSkipNeverReachesTheSink) {
  auto r = decode(stream_of(packets(10), 1500), 0);
  // A pre-skip of 1,500 swallows the first 960 frames whole and 540 of the second packet. The sink
  // is therefore called nine times for ten packets, with 420 frames at first, and never with an
  // empty run.
  ASSERT_EQ(r.runs.size(), 9u);
  EXPECT_EQ(r.runs[0], 2 * 960u - 1500);
  EXPECT_EQ(r.frames, 10u * 960 - 1500);
}

TEST(DecodeStream, EndRules) {
  struct Case {
    const char* what;
    std::size_t packets;
    std::uint16_t pre_skip;
    std::uint64_t expected_ms;
    Outcome want;
  };
  // A stream may fall short by exactly one second, so 9,000 ms of 10,000 pass and 8,999 fail.
  // Playback is cut two seconds past the expected length: 6 s of packets with 3 s expected stop at
  // 5 s. The first huge length, multiplied by 48,000, would exceed 2^64 by only 32,384.
  const Case cases[] = {
      // 450 packets less 48 frames of pre-skip: 431,952 frames = 8,999 ms.
      {"one second short", 450, 48, 10000, {Outcome::Kind::Failed, 8999, "stream ended early"}},
      {"within a second", 450, 0, 10000, {Outcome::Kind::Ended, 9000, ""}},
      {"expected 0 cut at 2 s", 200, 0, 0, {Outcome::Kind::Ended, 2000, ""}},
      {"longer than expected is cut", 300, 0, 3000, {Outcome::Kind::Ended, 5000, ""}},
      // A huge peer-supplied length must not wrap into a tiny frame limit:
      // the whole stream plays and is then reported short.
      {"huge expected length",
       150,
       0,
       std::numeric_limits<std::uint64_t>::max() / 48000 + 1,
       {Outcome::Kind::Failed, 3000, "stream ended early"}},
      {"max expected length",
       150,
       0,
       std::numeric_limits<std::uint64_t>::max(),
       {Outcome::Kind::Failed, 3000, "stream ended early"}},
  };
  for (const auto& c : cases) {
    auto r = decode(stream_of(packets(c.packets), c.pre_skip), c.expected_ms);
    EXPECT_EQ(r.outcome, c.want) << c.what << ": " << r.outcome.played_ms << " " << r.outcome.error;
  }
}

TEST(DecodeStream, SinkStops) {
  // The sink stops on its third call, and that run is left out of the played time.
  auto r = decode(stream_of(packets(20), 0), 400, 3);
  EXPECT_EQ(r.outcome, (Outcome{Outcome::Kind::Stopped, 40, ""}));  // two runs of 960 frames were handed over
}

TEST(DecodeStream, Failures) {
  Bytes cut = stream_of(packets(20), 0);
  // Ten bytes fewer leave the last packet's block incomplete, so 19 of the 20 packets can be
  // played.
  cut.resize(cut.size() - 10);
  Bytes bad_packet = stream_of({sine_packets()[0], Bytes{0x03}}, 0);  // code-3 packet without its count byte
  struct Case {
    const char* what;
    Bytes data;
    Outcome want;
  };
  // The prefix of the message tells whether the container or the codec failed. 380 ms of 400 would
  // be within the one-second tolerance, but a read error still makes the outcome Failed, with the
  // time played so far.
  const Case cases[] = {
      {"not webm", Bytes{'h', 'e', 'l', 'l', 'o'}, {Outcome::Kind::Failed, 0, "webm: not EBML"}},
      {"cut in a block", cut, {Outcome::Kind::Failed, 19 * 20, "webm: failed to fill whole buffer"}},
      {"bad opus", bad_packet, {Outcome::Kind::Failed, 20, "opus: corrupted stream"}},
  };
  for (const auto& c : cases) {
    auto r = decode(c.data, 400);
    EXPECT_EQ(r.outcome, c.want) << c.what << ": " << r.outcome.error;
  }
}

// The sink must be told one channel, as the stream's header says. The 25 packets make 500 ms, less
// the pre-skip, so the stream ends normally.
TEST(DecodeStream, Mono) {
  auto mono = opus_packets(25, 1);
  const Bytes data = stream_of(mono, 312, 1);
  MemReader mem(data);
  BufReader buf(mem);
  std::size_t channels = 0;
  auto out = preview::listen::decode_stream(buf, 500, [&](std::span<const float>, std::size_t ch) {
    channels = ch;
    return false;
  });
  EXPECT_EQ(out.kind, Outcome::Kind::Ended);
  EXPECT_EQ(channels, 1u);
}
