/*
 * Builds a WebM stream in memory, piece by piece. header gives the opening part, and cluster turns
 * a batch of packets into bytes to append after it, which works because the Segment is left open
 * with an unknown size. Both rely on element, which writes id, size and body; nested elements are
 * built from the inside out, since the size goes before the body.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "preview/webm.hpp"

namespace preview::webm {
namespace {

void put_id(Bytes& out, std::uint32_t id) {
  // Ids carry their own length marker, so the highest non-zero byte gives the length: 0x4286 goes
  // out as 42 86.
  int n = (id & 0x1F000000u) ? 4 : (id & 0x00FF0000u) ? 3 : (id & 0x0000FF00u) ? 2 : 1;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}

void put_size(Bytes& out, std::uint64_t size) {
  // Shortest form whose value bits are not all ones (that pattern means "unknown").
  int n = 8;
  // 126 fits one byte as FE, but 127 would become FF, the unknown pattern, so it goes out as 40
  // 7F.
  for (int k = 1; k < 8; ++k) {
    if (size < (std::uint64_t{1} << (7 * k)) - 1) {
      n = k;
      break;
    }
  }
  std::uint64_t v = size | (std::uint64_t{1} << (7 * n));
  if (n == 8) v = size | (std::uint64_t{1} << 56);  // marker bit of the 8-byte form
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes minimal_uint(std::uint64_t v) {
  Bytes b;
  // Zero still takes one byte; the bound of 8 keeps the shift below 64.
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

void el(Bytes& out, std::uint32_t id, std::initializer_list<std::uint8_t> body) {
  element(out, id, std::span<const std::uint8_t>(body.begin(), body.size()));
}

constexpr std::string_view kApp = "quillmarsh-preview";

}  // namespace

// body must not point into out, which may reallocate while the id and size are appended.
void element(Bytes& out, std::uint32_t id, std::span<const std::uint8_t> body) {
  put_id(out, id);
  put_size(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Yields the 19 bytes that parse_tracks checks, with multi-byte fields little-endian and the
// mapping family, the last byte, 0.
Bytes opus_head(std::uint8_t channels, std::uint16_t pre_skip) {
  Bytes h = text("OpusHead");
  h.push_back(1);
  h.push_back(channels);
  h.push_back(static_cast<std::uint8_t>(pre_skip & 0xFF));
  h.push_back(static_cast<std::uint8_t>(pre_skip >> 8));
  const std::uint32_t rate = 48000;
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
  h.push_back(0);
  h.push_back(0);
  h.push_back(0);
  return h;
}

Bytes header(std::uint8_t channels, std::uint16_t pre_skip) {
  Bytes out;
  Bytes ebml;
  el(ebml, 0x4286, {1});
  el(ebml, 0x42F7, {1});
  el(ebml, 0x42F2, {4});
  el(ebml, 0x42F3, {8});
  element(ebml, kDocType, text("webm"));
  el(ebml, 0x4287, {4});
  el(ebml, 0x4285, {2});
  element(out, kEbml, ebml);

  // The size, 01 and seven FF, is written by hand because put_size avoids the unknown pattern.
  const std::uint8_t segment[] = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  out.insert(out.end(), std::begin(segment), std::end(segment));

  Bytes info;
  el(info, 0x2AD7B1, {0x0F, 0x42, 0x40});
  element(info, 0x4D80, text(kApp));
  element(info, 0x5741, text(kApp));
  element(out, kInfo, info);

  Bytes entry;
  el(entry, 0xD7, {1});
  el(entry, 0x73C5, {1});
  el(entry, 0x83, {2});
  element(entry, kCodecId, text("A_OPUS"));
  element(entry, kCodecPrivate, opus_head(channels, pre_skip));
  // Pre-skip in nanoseconds: 312 frames give 6,500,000. Multiplying first keeps the precision, and
  // even 65,535 × 10^9 fits 64 bits.
  element(entry, 0x56AA, minimal_uint(std::uint64_t{pre_skip} * 1'000'000'000ull / 48'000ull));
  el(entry, 0x56BB, {0x04, 0xC4, 0xB4, 0x00});
  Bytes audio;
  el(audio, 0xB5, {0x40, 0xE7, 0x70, 0, 0, 0, 0, 0});
  el(audio, 0x9F, {channels});
  element(entry, 0xE1, audio);
  Bytes tracks;
  element(tracks, kTrackEntry, entry);
  element(out, kTracks, tracks);
  return out;
}

Bytes cluster(std::uint64_t timecode_ms, std::span<const Bytes> packets) {
  Bytes body;
  // Goes before the blocks, since next_packet adds the last timecode it has read to each block's
  // offset.
  element(body, kTimecode, minimal_uint(timecode_ms));
  Bytes block;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    // Each packet counts as 20 ms. The reader takes the field as signed 16-bit, so from packet
    // 1639 on (32,780) it stays at 32,767.
    std::uint64_t rel = std::min<std::uint64_t>(20 * static_cast<std::uint64_t>(k), 0x7FFF);
    block.clear();
    block.reserve(4 + packets[k].size());
    // Track number 1 as a one-byte vint, the track next_packet accepts.
    block.push_back(0x81);
    block.push_back(static_cast<std::uint8_t>(rel >> 8));
    block.push_back(static_cast<std::uint8_t>(rel & 0xFF));
    // The lacing bits (0x06) are clear, so the block holds one packet.
    block.push_back(0x80);
    block.insert(block.end(), packets[k].begin(), packets[k].end());
    element(body, kSimpleBlock, block);
  }
  Bytes out;
  out.reserve(body.size() + 12);
  element(out, kCluster, body);
  return out;
}

}  // namespace preview::webm
