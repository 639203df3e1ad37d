// Preview streams as WebM: one Opus track in a Segment of unknown size, a
// header written once and then one Cluster per second of audio. The writer's
// output is fixed to the byte; the reader accepts what the writer makes and
// skips what it does not know, within size limits that bound memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "preview/io.hpp"

namespace preview::webm {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kEbml = 0x1A45DFA3;
inline constexpr std::uint32_t kDocType = 0x4282;
inline constexpr std::uint32_t kSegment = 0x18538067;
inline constexpr std::uint32_t kInfo = 0x1549A966;
inline constexpr std::uint32_t kTracks = 0x1654AE6B;
inline constexpr std::uint32_t kTrackEntry = 0xAE;
inline constexpr std::uint32_t kCodecId = 0x86;
inline constexpr std::uint32_t kCodecPrivate = 0x63A2;
inline constexpr std::uint32_t kCluster = 0x1F43B675;
inline constexpr std::uint32_t kTimecode = 0xE7;
inline constexpr std::uint32_t kSimpleBlock = 0xA3;

// Appends one element: id (with its marker bits), minimal size, body.
void element(Bytes& out, std::uint32_t id, std::span<const std::uint8_t> body);
// The 19-byte OpusHead (mapping family 0, input rate 48 kHz, gain 0).
[[nodiscard]] Bytes opus_head(std::uint8_t channels, std::uint16_t pre_skip);
// EBML header, Segment start of unknown size, Info and Tracks.
[[nodiscard]] Bytes header(std::uint8_t channels, std::uint16_t pre_skip);
// One Cluster: Timecode (ms) and one SimpleBlock per 20 ms packet.
[[nodiscard]] Bytes cluster(std::uint64_t timecode_ms, std::span<const Bytes> packets);

// Reader limits: no body larger than these is ever read into memory.
inline constexpr std::size_t kEbmlHeaderLimit = 256;
inline constexpr std::size_t kElementLimit = 65536;
inline constexpr std::size_t kSimpleBlockLimit = 8192;
inline constexpr std::size_t kTimecodeLimit = 8;

struct Packet {
  std::uint64_t time_ms = 0;
  Bytes data;
};

// Reads a preview stream incrementally from a buffered reader it does not own.
class WebmReader {
 public:
  // Checks the header and finds the Opus track; positioned after Tracks.
  [[nodiscard]] static std::expected<WebmReader, io::Error> open(io::BufReader& stream);
  // Next Opus packet of track 1; none when the data ends between elements.
  [[nodiscard]] std::expected<std::optional<Packet>, io::Error> next_packet();

  std::uint8_t channels() const { return channels_; }
  std::uint16_t pre_skip() const { return pre_skip_; }

 private:
  WebmReader(io::BufReader& stream, std::uint8_t channels, std::uint16_t pre_skip)
      : stream_(&stream), channels_(channels), pre_skip_(pre_skip) {}
  std::uint64_t cluster_time_ = 0;
  io::BufReader* stream_;
  std::uint8_t channels_;
  std::uint16_t pre_skip_;
};

}  // namespace preview::webm

// Pieces of the reader, exposed for tests.
namespace preview::webm_read {

struct ElementHeader {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> size;  // none: unknown size
};

[[nodiscard]] io::Error bad(std::string message);
[[nodiscard]] std::expected<ElementHeader, io::Error> read_header(io::BufReader& stream);
[[nodiscard]] std::expected<webm::Bytes, io::Error> read_body(io::BufReader& stream, std::optional<std::uint64_t> size,
                                                              std::size_t limit);
// One variable-size integer from the front of `data`; advances it. A size whose
// value bits are all ones is none when keep_marker is false.
std::expected<std::optional<std::uint64_t>, io::Error> read_vint(std::span<const std::uint8_t>& data, bool keep_marker);
std::expected<std::uint64_t, io::Error> read_uint(std::span<const std::uint8_t> data);
std::expected<std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>>, io::Error> children(
    std::span<const std::uint8_t> body);
// (channels, pre-skip) of the Opus track in a Tracks body.
std::expected<std::pair<std::uint8_t, std::uint16_t>, io::Error> parse_tracks(std::span<const std::uint8_t> body);

}  // namespace preview::webm_read
