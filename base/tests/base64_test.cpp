// Strict Base64: the RFC 4648 vectors both ways, both alphabets, and every way a
// text can fail, with the offset the error names.
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace b64 = base::base64;
using Kind = b64::DecodeError::Kind;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(b64::encode(bytes(plain)), text);
    auto back = b64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes(plain));
  }
}

TEST(Base64, Alphabets) {
  const std::vector<std::uint8_t> all = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64::encode(all), "+/+/");
  EXPECT_EQ(b64::encode(all, b64::Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(*b64::decode("-_-_", b64::Alphabet::UrlSafe), all);
  EXPECT_EQ(b64::decode("-_-_").error().kind, Kind::Symbol);
  EXPECT_EQ(b64::decode("+/+/", b64::Alphabet::UrlSafe).error().kind, Kind::Symbol);
}

TEST(Base64, RefusesEveryOtherSpelling) {
  struct Case {
    std::string text;
    Kind kind;
    std::size_t offset;
  } cases[] = {
      {"Zg", Kind::Length, 2},         {"Zg=", Kind::Length, 3},
      {"Zm9v\n", Kind::Length, 5},     {"Zm 9", Kind::Symbol, 2},
      {"Zm9*", Kind::Symbol, 3},       {"Zm=v", Kind::Padding, 2},       // padding inside the group
      {"Zg==Zg==", Kind::Padding, 2},                                    // padding before the end
      {"A===", Kind::Padding, 1},                                        // three padding symbols
      {"====", Kind::Padding, 0},      {"Zh==", Kind::NonCanonical, 1},  // "Zg==" with a stray low bit
      {"Zm9=", Kind::NonCanonical, 2},                                   // "Zm8=" with a stray low bit
  };
  for (const auto& c : cases) {
    auto r = b64::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().offset, c.offset) << c.text;
  }
  EXPECT_EQ(b64::decode("Zm9*").error().symbol, '*');
}
