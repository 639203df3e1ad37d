/*
 * Pins the WebM writer to exact bytes: the stream header, the OpusHead, clusters of packets and
 * the element framing beneath them. Expected bytes are spelled as spaced hex text, which one
 * helper turns into a byte vector. Golden cases fix whole outputs, while the tables and edge cases
 * probe values where an encoded length or a clamp changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "preview/webm.hpp"

using preview::webm::Bytes;
namespace webm = preview::webm;

namespace {

// Spacing is free because only hex digits are kept before pairing; a lone last digit is dropped,
// and empty text gives an empty vector.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Size bytes carry a length marker in their top bits: 9F is 0x80 | 31, the 31 body bytes up to the
// Segment id 18 53 80 67. The Segment's own size, 01 and seven FF, is the reserved "unknown"
// value, so clusters can follow without a total known in advance.
const char* kStereoHeader312 =
    "1A 45 DF A3 9F"
    "42 86 81 01  42 F7 81 01  42 F2 81 04  42 F3 81 08"
    "42 82 84 77 65 62 6D  42 87 81 04  42 85 81 02"
    "18 53 80 67 01 FF FF FF FF FF FF FF"
    "15 49 A9 66 B1"
    "2A D7 B1 83 0F 42 40"
    "4D 80 92 71 75 69 6C 6C 6D 61 72 73 68 2D 70 72 65 76 69 65 77"
    "57 41 92 71 75 69 6C 6C 6D 61 72 73 68 2D 70 72 65 76 69 65 77"
    "16 54 AE 6B C6"
    "AE C4"
    "D7 81 01  73 C5 81 01  83 81 02"
    "86 86 41 5F 4F 50 55 53"
    "63 A2 93 4F 70 75 73 48 65 61 64 01 02 38 01 80 BB 00 00 00 00 00"
    "56 AA 83 63 2E A0"
    "56 BB 84 04 C4 B4 00"
    "E1 8D B5 88 40 E7 70 00 00 00 00 00 9F 81 02";

}  // namespace

TEST(WebmWriter, StereoHeaderGolden) {
  Bytes want = hex(kStereoHeader312);
  ASSERT_EQ(want.size(), 177u);
  EXPECT_EQ(webm::header(2, 312), want);
}

TEST(WebmWriter, MonoHeaderDiffersInTwoBytes) {
  Bytes stereo = webm::header(2, 312);
  Bytes mono = webm::header(1, 312);
  ASSERT_EQ(mono.size(), stereo.size());
  std::vector<std::size_t> diffs;
  for (std::size_t i = 0; i < mono.size(); ++i)
    if (mono[i] != stereo[i]) diffs.push_back(i);
  // The OpusHead body starts at offset 130 and keeps its channel count at byte 9, hence 139; 176
  // is the header's last byte.
  ASSERT_EQ(diffs, (std::vector<std::size_t>{139, 176}));  // OpusHead channel byte, Channels value
  EXPECT_EQ(mono[139], 1);
  EXPECT_EQ(mono[176], 1);
}

TEST(WebmWriter, CodecDelayTable) {
  struct Case {
    std::uint16_t pre_skip;
    const char* element;
  };
  // The delay is the pre-skip at 48 kHz in nanoseconds: 312 * 1,000,000,000 / 48,000 = 6,500,000 =
  // 0x632EA0. Zero still takes one value byte.
  const Case cases[] = {
      {0, "56 AA 81 00"}, {312, "56 AA 83 63 2E A0"}, {65535, "56 AA 84 51 61 03 F4"},  // 1,365,312,500 ns
  };
  for (const auto& c : cases) {
    Bytes h = webm::header(2, c.pre_skip);
    Bytes want = hex(c.element);
    auto it = std::search(h.begin(), h.end(), want.begin(), want.end());
    EXPECT_NE(it, h.end()) << c.pre_skip;
    // The OpusHead carries the pre-skip little-endian.
    Bytes head = webm::opus_head(2, c.pre_skip);
    EXPECT_EQ(head[10] | (head[11] << 8), c.pre_skip);
  }
}

TEST(WebmWriter, OpusHead) {
  EXPECT_EQ(webm::opus_head(1, 312), hex("4F 70 75 73 48 65 61 64 01 01 38 01 80 BB 00 00 00 00 00"));
}

TEST(WebmWriter, ClusterGolden) {
  Bytes p1(115, 0x11), p2(115, 0x22);
  std::vector<Bytes> packets = {p1, p2};
  // 40 F6 is 0x4000 | 246: 4 Timecode bytes plus two blocks of 121. F7 is 0x80 | 119, four block
  // header bytes before 115 of payload.
  Bytes want = hex("1F 43 B6 75 40 F6  E7 82 03 E8  A3 F7 81 00 00 80");
  want.insert(want.end(), p1.begin(), p1.end());
  Bytes second = hex("A3 F7 81 00 14 80");
  want.insert(want.end(), second.begin(), second.end());
  want.insert(want.end(), p2.begin(), p2.end());
  EXPECT_EQ(webm::cluster(1000, packets), want);
}

TEST(WebmWriter, ClusterEdges) {
  EXPECT_EQ(webm::cluster(0, {}), hex("1F 43 B6 75 83 E7 81 00"));  // only its Timecode
  EXPECT_EQ(webm::cluster(0x0102030405060708ull, {}), hex("1F 43 B6 75 8A E7 88 01 02 03 04 05 06 07 08"));
  // Relative time codes 0, 20, 40, ... stop at 32,767.
  std::vector<Bytes> many(1645, Bytes{0x42});
  Bytes c = webm::cluster(5, many);
  // Each block: A3 85 81 HI LO 80 42 = 7 bytes after the 4-byte id, the
  // 2-byte size (11,518) and the 3-byte Timecode.
  const std::size_t first_block = 4 + 2 + 3;
  ASSERT_EQ(c[4], 0x6C);
  ASSERT_EQ(c[5], 0xFE);
  ASSERT_EQ(c.size(), first_block + 7 * many.size());
  auto rel = [&](std::size_t k) {
    std::size_t at = first_block + 7 * k + 3;
    return (c[at] << 8) | c[at + 1];
  };
  EXPECT_EQ(rel(0), 0);
  EXPECT_EQ(rel(1), 20);
  // Packet 1639 would fall at 32,780, past a signed 16-bit field, so from there on the time stays
  // at 32,767.
  EXPECT_EQ(rel(1638), 32760);
  EXPECT_EQ(rel(1639), 32767);
  EXPECT_EQ(rel(1644), 32767);
}

TEST(WebmWriter, ElementSizeTable) {
  struct Case {
    std::uint32_t id;
    std::size_t body;
    const char* prefix;  // id and size bytes
  };
  // 126 is the largest one-byte size, because 127 would give FF, the all-ones pattern reserved for
  // unknown; likewise 16,383 moves on to three bytes.
  const Case cases[] = {
      {0xA3, 0, "A3 80"},           {0xA3, 126, "A3 FE"},
      {0xA3, 127, "A3 40 7F"},      {0xA3, 16382, "A3 7F FE"},
      {0xA3, 16383, "A3 20 3F FF"}, {0x4286, 1, "42 86 81"},
      {0x2AD7B1, 1, "2A D7 B1 81"}, {0x1A45DFA3, 1, "1A 45 DF A3 81"},
  };
  for (const auto& c : cases) {
    Bytes out;
    Bytes body(c.body, 0);
    webm::element(out, c.id, body);
    Bytes want = hex(c.prefix);
    ASSERT_EQ(out.size(), want.size() + c.body) << c.body;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want.size())), want)
        << std::hex << c.id << " " << std::dec << c.body;
  }
}
