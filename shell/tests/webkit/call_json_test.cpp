// The call parser must give exactly what nlohmann's parser gives: the same
// values with the same number kinds, and a failure for the same texts; a long
// list of byte values comes packed, standing for the same array of numbers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shell/call_json.hpp"

namespace {

using shell::Json;

// Equal values, member order and number kinds alike; a packed byte list (a)
// equals the array of unsigned numbers (b) it stands for.
::testing::AssertionResult same(const Json& a, const Json& b, const std::string& text) {
  // Both parsers have to agree on refusal first. One discarded value is a mismatch, while two mean
  // that both refused the text, which counts as a match and leaves nothing further to compare.
  if (a.is_discarded() != b.is_discarded()) return ::testing::AssertionFailure() << "validity differs for " << text;
  if (a.is_discarded()) return ::testing::AssertionSuccess();
  // This has to come before the type comparison below, since a packed list is binary and its
  // counterpart an array. The unpacked copy goes through the function again, so its items are
  // compared one by one, number kind included.
  if (a.is_binary()) {
    if (a.get_binary().size() < shell::kPackedByteListMin)
      return ::testing::AssertionFailure() << "a short list was packed for " << text;
    return same(shell::unpack_bytes(a), b, text);
  }
  // nlohmann's == treats 1 and 1.0 as equal, so value equality alone would miss a changed number
  // kind; type() tells signed, unsigned and floating numbers apart.
  if (a.type() != b.type()) return ::testing::AssertionFailure() << "kind differs for " << text;
  if (a.is_structured()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "size differs for " << text;
    // The sizes are equal by now, so one end test serves both iterators. Keys are compared by
    // position, and only for objects, because key() throws on an array's iterator.
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (a.is_object() && ia.key() != ib.key())
        return ::testing::AssertionFailure() << "key order differs for " << text;
      if (auto r = same(*ia, *ib, text); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " != " << b.dump() << " for " << text;
  return ::testing::AssertionSuccess();
}

void check(const std::string& text) {
  // With exceptions off, nlohmann returns a discarded value for a bad text. Turning a failed call
  // parse into the same value lets same() treat both sides alike; which error it was plays no part
  // here.
  auto parsed = shell::parse_call_json(text);
  EXPECT_TRUE(same(parsed.value_or(Json(Json::value_t::discarded)), Json::parse(text, nullptr, false), text));
}

TEST(CallJson, MatchesNlohmannOnBoundaryCases) {
  // The long integers sit at the edges of the number kinds: 12345678901234567890 still fits 64
  // unsigned bits and -9223372036854775808 is the smallest signed value, while
  // -9223372036854775809 and the 24-digit number no longer fit and become floating point.
  for (const char* text : {
           R"({"cmd":"echo","args":{"x":1},"token":"abc"})",
           " \t\r\n[ 1 , -1 , 0 , -0 , 255 ] \n",
           "[123456789012345678, 1234567890123456789, 12345678901234567890, 123456789012345678901234]",
           "[-123456789012345678, -9223372036854775808, -9223372036854775809]",
           "[1.0, 1e3, 1E-2, -0.0, 0.5, 2.]",
           "[01]",
           "[-01]",
           "[-]",
           "[+1]",
           "[.5]",
           "[1,]",
           "[,1]",
           "[]",
           "{}",
           "[[[[[]]]]]",
           R"({"a":1,"a":2,"b":3})",
           R"({"b":1,"a":2})",
           R"({"a" : [true,false,null]})",
           R"({"a":1,})",
           R"({"a"})",
           R"({a:1})",
           R"({"a":1}x)",
           "truex",
           "nul",
           "true false",
           "",
           "   ",
           R"("plain")",
           R"("esc\"aped\\ \n \u00e9 \ud83d\ude00")",
           R"("bad \x")",
           "\"tab\there\"",
           "\"caf\xc3\xa9\"",
           "\"\xff\"",
           R"("unterminated)",
           R"({"key":"va)",
           "[1",
           "{",
       })
    check(text);
}

// "[" + n numbers + "]": the byte values i % 256, with `sep` between them.
std::string byte_list(std::size_t n, const std::string& sep = ",") {
  std::string out = "[";
  // The separator goes before each item but the first, so n = 3 gives [0,1,2] and n = 0 gives [].
  // Item 256 starts again at 0, which keeps every number within a byte.
  for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + std::to_string(i % 256);
  return out + "]";
}

TEST(CallJson, LongByteListsComePackedAndEverythingElseAsNlohmannGivesIt) {
  const std::size_t min = shell::kPackedByteListMin;
  const std::string list = byte_list(min);
  // An item spliced in place of the list's middle one.
  const auto with = [&](const std::string& item) {
    // The head loses its closing bracket and the tail its opening one. Two halves plus one item
    // reach the bound even when it is odd (9 would give 4 + 1 + 4), so a list that stays unpacked
    // does so because of the item and not its length. An empty item leaves two commas in a row.
    const std::string head = byte_list(min / 2);
    const std::string tail = byte_list(min / 2);
    return head.substr(0, head.size() - 1) + "," + item + "," + tail.substr(1);
  };
  struct Case {
    std::string what, text;
    bool packed;  // the list (the value, or args.b) comes as one binary value
  };
  for (const Case& c : std::initializer_list<Case>{
           {"at the bound", list, true},
           {"one short of it", byte_list(min - 1), false},
           {"long", byte_list(100 * min), true},
           {"spaced", byte_list(min, " ,\n\t\r "), true},
           {"inside a call with escapes and a fraction",
            R"({"cmd":"x","args":{"s":"caf\u00e9 \"q\"","f":-1.5e3,"b":)" + list + R"(,"n":12345678901234567890}})",
            true},
           {"spaced brackets", "[ \n" + list.substr(1, list.size() - 2) + " \t]", true},
           {"with 255 and 0", with("255,0"), true},
           {"with 256", with("256"), false},
           {"with 1000", with("1000"), false},
           {"with -1", with("-1"), false},
           {"with -0", with("-0"), false},
           {"with 1.0", with("1.0"), false},
           {"with 1e2", with("1e2"), false},
           {"with 1E2", with("1E2"), false},
           {"with 007", with("007"), false},
           {"with 00", with("00"), false},
           {"with a string", with("\"7\""), false},
           {"with null", with("null"), false},
           {"with a list", with("[1]"), false},
           {"with an empty item", with(""), false},
           {"with a trailing comma", list.substr(0, list.size() - 1) + ",]", false},
           {"without its end", list.substr(0, list.size() - 1), false},
           {"followed by junk", list + "x", false},
           {"two items without a comma", with("1 2"), false},
       }) {
    // Names the case in failures reported from inside check() as well.
    SCOPED_TRACE(c.what);
    check(c.text);
    // same() accepts a long list in either form, so check() cannot tell whether packing took
    // place; that needs this second look at the parsed value.
    auto parsed = shell::parse_call_json(c.text);
    // Refused texts, such as the one with 007, have no value to inspect; check() has already
    // confirmed that nlohmann refuses them too.
    if (!parsed) continue;
    const Json& value = parsed->is_object() ? (*parsed)["args"]["b"] : *parsed;
    EXPECT_EQ(value.is_binary(), c.packed);
  }
}

TEST(CallJson, PackedBytesUnpackToThePlainValue) {
  // One long list is an array's item and the other an object's member one level further down, so
  // finding and unpacking both means descending through arrays and objects alike. The short [1,2]
  // sits beside them.
  const std::string text = R"({"a":[)" + byte_list(shell::kPackedByteListMin) + R"(,{"b":)" +
                           byte_list(2 * shell::kPackedByteListMin) + R"(}],"c":[1,2]})";
  auto parsed = shell::parse_call_json(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(shell::has_packed_bytes(*parsed));
  const Json plain = shell::unpack_bytes(*parsed);
  EXPECT_FALSE(shell::has_packed_bytes(plain));
  EXPECT_EQ(plain, Json::parse(text));
  // Parsing JSON text with nlohmann never yields a binary value, so this guards against
  // has_packed_bytes() reporting ordinary arrays.
  EXPECT_FALSE(shell::has_packed_bytes(Json::parse(text)));
}

// `levels` arrays or objects, one inside the other.
std::string chain(int levels, bool objects) {
  std::string out;
  // The innermost object is opened without a key, so the text stays valid: three levels give
  // {"k":{"k":{}}}. The depth is then the sole reason to refuse it.
  for (int i = 0; i < levels; ++i) out += objects ? (i + 1 < levels ? R"({"k":)" : "{") : "[";
  for (int i = 0; i < levels; ++i) out += objects ? '}' : ']';
  return out;
}

// The same nesting; an escaped string ahead of it sends the text to nlohmann's
// parser before the direct path reaches the depth.
std::string nested(int levels, bool objects, bool escaped_first) {
  if (!escaped_first) return chain(levels, objects);
  // The wrapper holding the escaped string is itself a level, so the chain inside is one shorter
  // and the total stays at `levels`.
  const std::string inner = chain(levels - 1, objects);
  return objects ? R"({"s":"\u00e9","k":)" + inner + "}" : R"(["\u00e9",)" + inner + "]";
}

TEST(CallJson, RefusesNestingPastTheBoundOnBothPaths) {
  struct Case {
    int levels;
    bool objects, escaped_first, accepted;
  };
  const int limit = shell::kMaxJsonDepth;
  // Each form is tried exactly at the bound and one past it, to catch an off-by-one on either
  // path. With 50000 levels, a parser that recursed without a bound would risk running out of
  // stack.
  for (const Case& c : std::initializer_list<Case>{
           {limit, false, false, true},
           {limit, true, false, true},
           {limit, false, true, true},
           {limit, true, true, true},
           {limit + 1, false, false, false},
           {limit + 1, true, false, false},
           {limit + 1, false, true, false},
           {limit + 1, true, true, false},
           {50000, false, false, false},
           {50000, true, false, false},
           {50000, false, true, false},
           {50000, true, true, false},
       }) {
    const std::string text = nested(c.levels, c.objects, c.escaped_first);
    const std::string what = std::to_string(c.levels) + (c.objects ? " objects" : " arrays") +
                             (c.escaped_first ? " after an escaped string" : "");
    auto parsed = shell::parse_call_json(text);
    if (c.accepted) {
      // ASSERT leaves the test at once, which matters because the next line dereferences the
      // result. `what` stands in for the text so that a failure does not print the whole nesting.
      ASSERT_TRUE(parsed.has_value()) << what << ": " << parsed.error().message;
      EXPECT_TRUE(same(*parsed, Json::parse(text), what));
    } else {
      ASSERT_FALSE(parsed.has_value()) << what;
      // These texts are well formed, so a Syntax error would mean that the parser gave up for the
      // wrong reason.
      EXPECT_EQ(parsed.error().kind, shell::JsonError::Kind::TooDeep) << what;
      // The number is spelled out here while `limit` comes from the header, so a change of the
      // bound has to be followed in this text.
      EXPECT_EQ(parsed.error().message, "JSON nested deeper than 256 levels") << what;
    }
  }
  // The shared parser (the harness's) draws the line at the same place.
  EXPECT_TRUE(shell::parse_json(chain(limit, true)).has_value());
  EXPECT_EQ(shell::parse_json(chain(limit + 1, false)).error().kind, shell::JsonError::Kind::TooDeep);
  EXPECT_EQ(shell::parse_json("[1,").error().kind, shell::JsonError::Kind::Syntax);
}

// Random values written by nlohmann and then damaged at random places.
Json random_value(std::mt19937_64& rng, int depth) {
  // Past depth 4 the choice narrows to kinds 0 to 5, the scalars, which ends the recursion:
  // containers nest at most five deep, at depths 0 to 4.
  const int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
  switch (kind) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // The random shift spreads the values over all magnitudes, from full 64-bit numbers down to a
    // single bit.
    case 2: return static_cast<std::uint64_t>(rng() >> (rng() % 64));
    // Shifting by at least 1 clears the top bit, so the value fits a signed 64-bit integer and
    // negating it cannot overflow.
    case 3: return -static_cast<std::int64_t>(rng() >> (1 + rng() % 63));
    case 4: return static_cast<double>(rng() % 100000) / 7.0;
    case 5: {
      // Each word must be valid UTF-8, since dump() throws on anything else; broken bytes come in
      // later, through the damage.
      static const std::vector<std::string> words{"", "a", "bytes", "é", "line\nbreak", "quote\"", "\x01", "😀"};
      return words[rng() % words.size()];
    }
    case 6: {
      Json a = Json::array();
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // Up to four draws from the keys k0 to k3; a repeated key overwrites the earlier member, so
      // the object may end up smaller than the count drawn.
      for (int i = static_cast<int>(rng() % 5); i > 0; --i)
        o["k" + std::to_string(rng() % 4)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(CallJson, MatchesNlohmannOnRandomAndDamagedTexts) {
  std::mt19937_64 rng(20261217);  // fixed: a failure reproduces
  // Mostly characters that mean something in JSON, so that damage often lands near valid syntax;
  // the last is a lone UTF-8 continuation byte.
  static const std::string noise = "{}[],:\"\\ -0123456789.eEtrufalsn\x80";
  for (int i = 0; i < 3000; ++i) {
    // About one text in three is indented, which puts spaces and line breaks between the tokens;
    // the others are compact.
    std::string text = random_value(rng, 0).dump(rng() % 3 == 0 ? 1 : -1);
    check(text);
    if (text.empty()) continue;
    std::string damaged = text;
    // The result may still be valid, or even unchanged. That does no harm, as check() compares the
    // two parsers whatever the outcome.
    damaged[rng() % damaged.size()] = noise[rng() % noise.size()];
    check(damaged);
    // Cuts the text short at a random place: the length runs from 0 to size - 1, so at least the
    // last byte is lost.
    check(text.substr(0, rng() % text.size()));
  }
}

}  // namespace
