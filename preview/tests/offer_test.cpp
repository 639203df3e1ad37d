/*
 * Pins down the key derived from a hash string: offer::payload puts a fixed first line before the
 * hash, and offer::multihash is 0x12, 0x20 and the SHA-256 of that payload. cid_text turns the
 * multihash into text to compare with a known literal; base32_decode undoes that text so raw bytes
 * can be held against a digest computed through OpenSSL. The last test shows that letter case in
 * the hash changes the key.
 */
#include "preview/offer.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

using namespace preview;

namespace {

// Multibase base32 (lower case, no padding) as the IPFS node writes CIDs.
std::string cid_text(const std::array<std::uint8_t, 34>& mh) {
  // CID version 1 and the raw codec, one byte each, ahead of the 34-byte multihash.
  std::vector<std::uint8_t> cid = {0x01, 0x55};
  cid.insert(cid.end(), mh.begin(), mh.end());
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "b";
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : cid) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 36 bytes are 288 bits: 57 full letters and 3 bits over, shifted left by 2 to make a 58th
  // letter. With the leading "b" the text has 59 characters.
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::vector<std::uint8_t> base32_decode(std::string_view s) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::vector<std::uint8_t> out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : s) {
    buffer = (buffer << 5) | static_cast<unsigned>(alphabet.find(c));
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Left-over bits are dropped: 58 letters carry 290 bits, so 36 bytes come out and the 2 filler
  // bits go.
  return out;
}

std::string ab_hash() {
  std::string h = "0x";
  for (int i = 0; i < 32; ++i) h += "ab";
  return h;
}

}  // namespace

TEST(OfferKey, WorkedExample) {
  const std::string h = ab_hash();
  const std::string p = offer::payload(h);
  // 21 characters, a newline and the 66 characters of the hash.
  EXPECT_EQ(p.size(), 88u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 1);
  EXPECT_EQ(p, "quillmarsh-preview-v1\n" + h);
  EXPECT_EQ(cid_text(offer::multihash(h)), "bafkreigwblrhgl7qnwltxjea7g53u5xnpyheolcval3kxbhmwezlb7wijm");
}

TEST(OfferKey, MultihashAndCidShape) {
  const std::string h = "0x" + std::string(63, '0') + "1";
  const auto mh = offer::multihash(h);
  const std::string p = offer::payload(h);
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(p.data()), p.size(), digest);
  EXPECT_EQ(mh[0], 0x12);
  EXPECT_EQ(mh[1], 0x20);
  EXPECT_TRUE(std::equal(mh.begin() + 2, mh.end(), digest));

  const std::string cid = cid_text(mh);
  EXPECT_EQ(cid.size(), 59u);
  EXPECT_TRUE(cid.starts_with("bafkrei"));
  EXPECT_EQ(cid.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  const auto bytes = base32_decode(std::string_view(cid).substr(1));
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0x01, 0x55, 0x12, 0x20}));
  EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.end(), digest));
}

TEST(OfferKey, CaseOfTheHashMatters) {
  const std::string lower = ab_hash();
  std::string upper = lower;
  std::transform(upper.begin() + 2, upper.end(), upper.begin() + 2, ::toupper);
  EXPECT_NE(offer::multihash(lower), offer::multihash(upper));
}
