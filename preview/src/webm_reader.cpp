/*
 * Turns a streamed WebM file into decoded Opus audio. decode_stream opens a WebmReader, which
 * checks the headers and takes channel count and pre-skip from the Opus track, then pulls one
 * packet at a time, decodes it and hands the samples to the sink. The stream is read strictly
 * forward with read_header and read_body; bodies already in memory are split by children and
 * read_vint. Failures travel up as io::Error and end as a Failed outcome. open has to come before
 * next_packet, because it leaves the stream just behind Tracks.
 */
#include <opus/opus.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "preview/listen.hpp"
#include "preview/webm.hpp"

namespace preview::webm_read {

io::Error bad(std::string message) { return io::invalid_data(std::move(message)); }

namespace {

// Reads one variable-size integer byte by byte from the stream.
std::expected<std::pair<std::uint64_t, int>, io::Error> stream_vint(io::BufReader& s) {
  std::uint8_t first = 0;
  if (auto r = s.read_exact({&first, 1}); !r) return std::unexpected(r.error());
  if (first == 0) return std::unexpected(bad("vint longer than 8 bytes"));
  // The leading zero bits of the first byte give the length: 0x81 has none, so one byte; 0x40 has
  // one, so two. Zero was refused above, so the length is at most 8 and rest is large enough.
  int len = std::countl_zero(first) + 1;
  std::uint8_t rest[7] = {};
  if (len > 1) {
    if (auto r = s.read_exact({rest, static_cast<std::size_t>(len - 1)}); !r) return std::unexpected(r.error());
  }
  // The marker bit stays in, because element ids are compared with it; strip_size removes it for
  // sizes.
  std::uint64_t v = first;
  for (int i = 0; i < len - 1; ++i) v = (v << 8) | rest[i];
  return std::pair{v, len};
}

// Clears the marker and keeps the 7 × len value bits: 0x4002 with len 2 gives 2. If all value bits
// are set, as in 0xFF, the size is unknown and the result is nullopt.
std::optional<std::uint64_t> strip_size(std::uint64_t raw, int len) {
  std::uint64_t value_bits = (std::uint64_t{1} << (7 * len)) - 1;
  std::uint64_t v = raw & value_bits;
  if (v == value_bits) return std::nullopt;
  return v;
}

}  // namespace

std::expected<ElementHeader, io::Error> read_header(io::BufReader& stream) {
  auto id = stream_vint(stream);
  if (!id) return std::unexpected(id.error());
  if (id->second > 4) return std::unexpected(bad("element id longer than 4 bytes"));
  auto size = stream_vint(stream);
  if (!size) return std::unexpected(size.error());
  return ElementHeader{static_cast<std::uint32_t>(id->first), strip_size(size->first, size->second)};
}

std::expected<webm::Bytes, io::Error> read_body(io::BufReader& stream, std::optional<std::uint64_t> size,
                                                std::size_t limit) {
  if (!size) return std::unexpected(bad("unknown size where a size is required"));
  // Checked before the buffer is allocated, so a size claimed by the stream cannot take more
  // memory than the caller allows.
  if (*size > limit) return std::unexpected(bad("element too large"));
  webm::Bytes body(static_cast<std::size_t>(*size));
  if (auto r = stream.read_exact(body); !r) return std::unexpected(r.error());
  return body;
}

// Takes one vint off the front of data; on an error data is left as it was. With keep_marker the
// raw value comes back, as ids need; without it nullopt stands for the unknown size.
std::expected<std::optional<std::uint64_t>, io::Error> read_vint(std::span<const std::uint8_t>& data,
                                                                 bool keep_marker) {
  if (data.empty()) return std::unexpected(io::unexpected_eof());
  std::uint8_t first = data[0];
  if (first == 0) return std::unexpected(bad("vint longer than 8 bytes"));
  int len = std::countl_zero(first) + 1;
  if (data.size() < static_cast<std::size_t>(len)) return std::unexpected(io::unexpected_eof());
  std::uint64_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 8) | data[i];
  data = data.subspan(len);
  if (keep_marker) return std::optional<std::uint64_t>(v);
  return strip_size(v, len);
}

std::expected<std::uint64_t, io::Error> read_uint(std::span<const std::uint8_t> data) {
  if (data.size() > 8) return std::unexpected(bad("uint longer than 8 bytes"));
  std::uint64_t v = 0;
  for (auto b : data) v = (v << 8) | b;
  return v;
}

// Splits a body into (id, content) pairs in stream order, duplicates included. The spans point
// into body, so its buffer must outlive the result. One malformed child fails the whole call.
std::expected<std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>>, io::Error> children(
    std::span<const std::uint8_t> body) {
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> out;
  while (!body.empty()) {
    std::size_t before = body.size();
    auto id = read_vint(body, true);
    if (!id) return std::unexpected(id.error());
    if (before - body.size() > 4) return std::unexpected(bad("element id longer than 4 bytes"));
    auto size = read_vint(body, false);
    if (!size) return std::unexpected(size.error());
    if (!*size) return std::unexpected(bad("unknown size where a size is required"));
    // Compared while the size is still 64 bits wide, so the cast and both span cuts below stay in
    // range.
    if (**size > body.size()) return std::unexpected(bad("element too large"));
    auto n = static_cast<std::size_t>(**size);
    out.emplace_back(static_cast<std::uint32_t>(**id), body.first(n));
    body = body.subspan(n);
  }
  return out;
}

// Returns channel count and pre-skip of the first entry whose codec is A_OPUS. Entries with
// another codec or none are passed over, but a missing or bad OpusHead in that first Opus entry is
// an error, and later entries are not tried.
std::expected<std::pair<std::uint8_t, std::uint16_t>, io::Error> parse_tracks(std::span<const std::uint8_t> body) {
  auto tracks = children(body);
  if (!tracks) return std::unexpected(tracks.error());
  for (auto& [id, entry_body] : *tracks) {
    if (id != webm::kTrackEntry) continue;
    auto fields = children(entry_body);
    if (!fields) return std::unexpected(fields.error());
    auto codec = std::find_if(fields->begin(), fields->end(), [](auto& f) { return f.first == webm::kCodecId; });
    if (codec == fields->end()) continue;
    static constexpr std::uint8_t kOpus[] = {'A', '_', 'O', 'P', 'U', 'S'};
    if (!std::ranges::equal(codec->second, kOpus)) continue;
    auto priv = std::find_if(fields->begin(), fields->end(), [](auto& f) { return f.first == webm::kCodecPrivate; });
    if (priv == fields->end()) return std::unexpected(bad("Opus track without OpusHead"));
    auto head = priv->second;
    // The checks below read up to index 18, so the length test has to come first.
    if (head.size() >= 19 && std::memcmp(head.data(), "OpusHead", 8) == 0) {
      std::uint8_t channels = head[9];
      if ((channels != 1 && channels != 2) || head[18] != 0)
        return std::unexpected(bad("only mono or stereo Opus, mapping family 0"));
      // Pre-skip is little-endian, unlike the WebM integers: 0x38 0x01 is 312.
      return std::pair{channels, static_cast<std::uint16_t>(head[10] | (head[11] << 8))};
    }
    return std::unexpected(bad("bad OpusHead"));
  }
  return std::unexpected(bad("no Opus track"));
}

}  // namespace preview::webm_read

namespace preview::webm {

using namespace webm_read;

std::expected<WebmReader, io::Error> WebmReader::open(io::BufReader& stream) {
  auto h = read_header(stream);
  if (!h) return std::unexpected(h.error());
  if (h->id != kEbml) return std::unexpected(bad("not EBML"));
  auto ebml = read_body(stream, h->size, kEbmlHeaderLimit);
  if (!ebml) return std::unexpected(ebml.error());
  auto fields = children(*ebml);
  if (!fields) return std::unexpected(fields.error());
  auto doc = std::find_if(fields->begin(), fields->end(), [](auto& f) { return f.first == kDocType; });
  static constexpr std::uint8_t kWebm[] = {'w', 'e', 'b', 'm'};
  if (doc == fields->end() || !std::ranges::equal(doc->second, kWebm)) return std::unexpected(bad("not WebM"));

  // The Segment's size is ignored, so it may be unknown; the next header read is that of its first
  // child.
  auto seg = read_header(stream);
  if (!seg) return std::unexpected(seg.error());
  if (seg->id != kSegment) return std::unexpected(bad("no Segment"));

  for (;;) {
    auto e = read_header(stream);
    if (!e) return std::unexpected(e.error());
    // Checked before the body: a streamed Cluster usually has unknown size.
    if (e->id == kCluster) return std::unexpected(bad("Cluster before Tracks"));
    auto body = read_body(stream, e->size, kElementLimit);
    if (!body) return std::unexpected(body.error());
    if (e->id == kTracks) {
      auto t = parse_tracks(*body);
      if (!t) return std::unexpected(t.error());
      return WebmReader(stream, t->first, t->second);
    }
  }
}

std::expected<std::optional<Packet>, io::Error> WebmReader::next_packet() {
  for (;;) {
    auto h = read_header(*stream_);
    if (!h) {
      // Running out of data in a header counts as the normal end, even part way through it. The
      // same error from a body below is passed on as a failure.
      if (h.error().kind == io::ErrorKind::UnexpectedEof) return std::optional<Packet>{};
      return std::unexpected(h.error());
    }
    switch (h->id) {
      case kCluster: continue;  // entered, not skipped: its children follow
      case kTimecode: {
        auto body = read_body(*stream_, h->size, kTimecodeLimit);
        if (!body) return std::unexpected(body.error());
        auto v = read_uint(*body);
        if (!v) return std::unexpected(v.error());
        cluster_time_ = *v;
        continue;
      }
      case kSimpleBlock: {
        auto body = read_body(*stream_, h->size, kSimpleBlockLimit);
        if (!body) return std::unexpected(body.error());
        std::span<const std::uint8_t> rest(*body);
        auto track = read_vint(rest, false);
        if (!track) return std::unexpected(track.error());
        if (rest.size() < 3) return std::unexpected(bad("short SimpleBlock"));
        // A signed big-endian offset from the last Timecode: 0xFF 0xEC is -20, so with a cluster
        // time of 1000 the packet is at 980.
        auto rel = static_cast<std::int16_t>(static_cast<std::uint16_t>((rest[0] << 8) | rest[1]));
        std::uint8_t flags = rest[2];
        // Takes blocks of track 1 without lacing, where the remaining bytes are one Opus packet;
        // other blocks are dropped.
        if (*track == std::optional<std::uint64_t>(1) && (flags & 0x06) == 0) {
          std::uint64_t t = cluster_time_;
          if (rel < 0) {
            // Widened before the sign is turned, so that -32768 becomes 32768. Times before zero
            // are clamped to 0.
            auto back = static_cast<std::uint64_t>(-static_cast<std::int32_t>(rel));
            t = t > back ? t - back : 0;
          } else {
            auto fwd = static_cast<std::uint64_t>(rel);
            t = t > std::numeric_limits<std::uint64_t>::max() - fwd ? std::numeric_limits<std::uint64_t>::max()
                                                                    : t + fwd;
          }
          return std::optional<Packet>(Packet{t, Bytes(rest.begin() + 3, rest.end())});
        }
        continue;
      }
      default: {
        auto body = read_body(*stream_, h->size, kElementLimit);
        if (!body) return std::unexpected(body.error());
        continue;
      }
    }
  }
}

}  // namespace preview::webm

namespace preview::listen {

namespace {

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

}  // namespace

// Plays until the stream ends, the frame limit is reached, the sink asks to stop or something
// fails. The outcome carries the milliseconds played so far, at 48 frames each, without the run on
// which the sink stopped.
Outcome decode_stream(io::BufReader& stream, std::uint64_t expected_ms, const Sink& sink) {
  auto reader = webm::WebmReader::open(stream);
  if (!reader) return {Outcome::Kind::Failed, 0, "webm: " + reader.error().message};
  const int channels = reader->channels() == 1 ? 1 : 2;
  int err = 0;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> dec(opus_decoder_create(48000, channels, &err));
  if (err != OPUS_OK || !dec) return {Outcome::Kind::Failed, 0, std::string("opus: ") + opus_strerror(err)};

  // expected_ms comes from the peer's answer: saturate rather than wrap, so a
  // huge duration cannot turn into a tiny frame limit.
  const std::uint64_t limit = sat_add(sat_mul(expected_ms, 48000), 96'000'000) / 1000;
  // Counted down over as many packets as it takes: with 312 and a first packet of 960 frames, 648
  // frames of that packet are played.
  std::uint64_t pre_skip_left = reader->pre_skip();
  std::uint64_t frames_played = 0;
  // 5760 frames per channel are 120 ms at 48 kHz, the longest Opus packet.
  std::vector<float> pcm(static_cast<std::size_t>(channels) * 5760);

  for (;;) {
    auto packet = reader->next_packet();
    if (!packet) return {Outcome::Kind::Failed, frames_played / 48, "webm: " + packet.error().message};
    if (!*packet) {
      std::uint64_t played = frames_played / 48;
      // Up to one second may be missing: with 5000 expected, 4000 ms is a normal end and 3999 is
      // too short.
      if (sat_add(played, 1000) < expected_ms) return {Outcome::Kind::Failed, played, "stream ended early"};
      return {Outcome::Kind::Ended, played, {}};
    }
    const auto& data = (*packet)->data;
    int n = opus_decode_float(dec.get(), data.data(), static_cast<opus_int32>(data.size()), pcm.data(), 5760, 0);
    if (n < 0) return {Outcome::Kind::Failed, frames_played / 48, std::string("opus: ") + opus_strerror(n)};
    auto frames = static_cast<std::uint64_t>(n);
    std::uint64_t s = std::min(frames, pre_skip_left);
    pre_skip_left -= s;
    // Also true for a packet of zero frames, so the sink never gets an empty run.
    if (frames == s) continue;
    // Samples are interleaved, so frame counts are scaled by channels. The span points into pcm,
    // which the next decode overwrites, so the sink must use it before returning.
    std::span<const float> run(pcm.data() + s * channels, (frames - s) * channels);
    if (sink(run, static_cast<std::size_t>(channels))) return {Outcome::Kind::Stopped, frames_played / 48, {}};
    frames_played += frames - s;
    // The limit is the expected length plus two seconds: 5000 ms gives (240,000,000 + 96,000,000)
    // / 1000 = 336,000 frames, or 7 s. A stream that runs on is cut here and still counts as
    // Ended.
    if (frames_played >= limit) return {Outcome::Kind::Ended, frames_played * 1000 / 48000, {}};
  }
}

}  // namespace preview::listen
