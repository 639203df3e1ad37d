// UTF-8 and white-space rules against hand-made byte sequences: the maximal
// subpart rule, the edges of every lead-byte range, and trims that must never
// cut into a sequence.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace t = base::text;

// Table-driven checks of base::text, with inputs and expected results written as raw bytes. The
// first table drives the validity check and the lossy conversion together, and the trim table
// gives one input three expected results. Encoding is checked by feeding its output back through
// decode. Each table row's name goes into the test trace, so a failure says which row broke.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Text, ValidityAndLossyDecoding) {
  // U+FFFD as UTF-8. The rows count one R for each maximal subpart: E2 82 could begin a valid
  // sequence, so it yields one, while 80 cannot follow E0, so E0 80 AF yields three.
  const std::string R = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two-byte", "\xC3\xA9", true, "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"overlong slash", "\xC0\xAF", false, R + R},
      {"overlong three-byte", "\xE0\x80\xAF", false, R + R + R},
      {"surrogate", "\xED\xA0\x80", false, R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"lone continuation", "a\x80z", false, "a" + R + "z"},
      {"truncated three-byte is one subpart", "\xE2\x82z", false, R + "z"},
      {"truncated at the end", "ok\xF0\x9F\x8E", false, "ok" + R},
      {"Windows-1252 e-acute", "caf\xE9", false, "caf" + R},
      {"F5 never starts a sequence", "\xF5\x80", false, R + R},
      {"NUL is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t::is_utf8(c.bytes), c.valid);
    EXPECT_EQ(t::lossy_utf8(c.bytes), c.lossy);
    // Whatever went in, the repaired text must itself pass the validity check.
    EXPECT_TRUE(t::is_utf8(t::lossy_utf8(c.bytes)));
  }
}

TEST(Text, DecodeAndEncodeRoundTrip) {
  // Both sides of each change in encoded length: 7F takes one byte and 80 two, 7FF two and 800
  // three, FFFF three and 10000 four.
  for (char32_t cp : {U'\0', U'A', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    t::append_utf8(s, cp);
    auto d = t::decode(s, 0);
    ASSERT_TRUE(d) << static_cast<unsigned>(cp);
    EXPECT_EQ(d->value, cp);
    EXPECT_EQ(d->length, s.size());
  }
  std::string bad;
  // A surrogate and a value past 10FFFF have no encoding; each is appended as U+FFFD, giving six
  // bytes in all.
  t::append_utf8(bad, 0xD800);
  t::append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(t::decode("\xE2\x82", 0));
  // The truncated pair counts as one invalid stretch of two bytes, the same grouping the lossy
  // rows expect.
  EXPECT_EQ(t::invalid_length("\xE2\x82", 0), 2u);
  // One for the letter, one for each of the two valid sequences, and one for the invalid FF.
  EXPECT_EQ(t::count_code_points("a\xC3\xA9\xF0\x9F\x8E\xB5\xFF"), 4u);
}

struct TrimCase {
  const char* name;
  std::string in;
  std::string both, start, end;
};

TEST(Text, UnicodeTrims) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  const TrimCase cases[] = {
      {"empty", "", "", "", ""},
      {"only spaces", " \t" + nbsp + ideo, "", "", ""},
      {"ascii", "  a b \n", "a b", "a b \n", "  a b"},
      {"no-break and ideographic", nbsp + "x" + ideo, "x", "x" + ideo, nbsp + "x"},
      {"next line", nel + "x" + nel, "x", "x" + nel, nel + "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // 0xA0 alone is the tail of a no-break space, not a space of its own.
      {"stray continuation byte stays", "x\xA0", "x\xA0", "x\xA0", "x\xA0"},
      {"invalid byte stops the trim", " \xFF ", "\xFF", "\xFF ", " \xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t::trim(c.in), c.both);
    EXPECT_EQ(t::trim_start(c.in), c.start);
    EXPECT_EQ(t::trim_end(c.in), c.end);
  }
}

TEST(Text, AsciiTrim) {
  EXPECT_EQ(t::trim_ascii(" \t\r\n\v\fa b\r\n"), "a b");
  EXPECT_EQ(t::trim_ascii("   "), "");
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter a is one.
  const std::string nbsp =
      "\xC2\xA0"
      "a";
  EXPECT_EQ(t::trim_ascii(nbsp), nbsp);
}
