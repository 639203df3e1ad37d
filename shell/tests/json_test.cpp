// The JSON edge of the shell: answers written without ever throwing on text,
// and the bounded parser every outside text goes through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json_bound.hpp"
#include "base/text.hpp"
#include "shell/invoke.hpp"
#include "shell/json.hpp"

namespace {

using shell::Json;

// Strings as an outside answer may hand them over: cut sequences, stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF.
const std::vector<std::string> kNotUtf8 = {
    "\xFF",
    "a\x80z",
    "\xC3",
    "caf\xE9 au lait",
    "\xE2\x82",
    "\xF0\x9F\x98",
    "\xC0\xAF",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "ok \xE2\x82\xAC \xFE\xFE",
    "\xF0\x9F\x98\x80\xF0",
};

TEST(DumpJson, WritesOutsideBytesAsReplacementCharacters) {
  for (const auto& s : kNotUtf8) {
    const Json value = {{"message", s}, {"list", Json::array({s, 1, nullptr})}};
    const std::string want =
        Json{{"message", base::text::lossy_utf8(s)}, {"list", Json::array({base::text::lossy_utf8(s), 1, nullptr})}}
            .dump();
    std::string got;
    ASSERT_NO_THROW(got = shell::dump_json(value)) << s;
    // The same replacements as everywhere else in the program.
    EXPECT_EQ(got, want) << s;
  }
  EXPECT_EQ(shell::dump_json(Json{{"b", "\xC3\xA9"}, {"a", 1}}), R"({"b":"é","a":1})");
}

TEST(DumpJson, AnswersCarryOutsideBytesWithoutThrowing) {
  struct Settled {
    bool ok;
    std::string text;
  };
  std::vector<Settled> seen;
  const auto sink = [&seen](bool ok, std::string text) { seen.push_back({ok, std::move(text)}); };
  shell::Responder(sink).resolve(Json{{"errors", Json::array({"kubo failed: 500 \xFF"})}});
  shell::Responder(sink).reject_text("gateway CAR download failed: 404 Not Found \xFF\xFE");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ok);
  EXPECT_EQ(seen[0].text, "{\"errors\":[\"kubo failed: 500 \xEF\xBF\xBD\"]}");
  EXPECT_FALSE(seen[1].ok);
  EXPECT_EQ(seen[1].text, "\"gateway CAR download failed: 404 Not Found \xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(ParseJson, SyntaxErrorTextsAreUtf8) {
  for (const auto& s : kNotUtf8) {
    auto parsed = shell::parse_json("{\"a\":\"" + s + "\"}");
    ASSERT_FALSE(parsed.has_value()) << s;
    EXPECT_EQ(parsed.error().kind, shell::JsonError::Kind::Syntax);
    EXPECT_TRUE(base::text::is_utf8(parsed.error().message)) << parsed.error().message;
  }
}

TEST(ParseJson, BothJsonTypesHaveTheOneBound) {
  const auto chain = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(shell::parse_json(chain(shell::kMaxJsonDepth)).has_value());
  EXPECT_TRUE(shell::parse_json<nlohmann::json>(chain(shell::kMaxJsonDepth)).has_value());
  for (int levels : {shell::kMaxJsonDepth + 1, 100000}) {
    EXPECT_EQ(shell::parse_json(chain(levels)).error().kind, shell::JsonError::Kind::TooDeep) << levels;
    EXPECT_EQ(shell::parse_json<nlohmann::json>(chain(levels)).error().message, shell::json_too_deep_text()) << levels;
  }
}

// Peak resident memory of a child that parses `text`, in KiB, above what it
// held before; -1 when the child failed.
long parse_cost_kib(const std::string& text) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto parsed = shell::parse_json<nlohmann::json>(text);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const bool refused = !parsed && parsed.error().kind == shell::JsonError::Kind::TooDeep;
    // The exit status carries MiB, rounded up, capped to fit.
    const long mib = (after.ru_maxrss - before.ru_maxrss + 1023) / 1024;
    ::_exit(refused ? static_cast<int>(std::min(mib, 250L)) : 255);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status) * 1024L;
}

TEST(ParseJson, ReadingStopsAtTheBound) {
  // 8 MB of "[": the parser stops at level 257 instead of keeping a pointer a
  // level for the rest (64 MB and more).
  const std::string text(8'000'000, '[');
  const long cost = parse_cost_kib(text);
  ASSERT_GE(cost, 0) << "the text was not refused as too deep";
  EXPECT_LT(cost, 16 * 1024) << cost << " KiB";
}


// Texts of `count` items of one shape: an array of them, or an object with a
// key each.
std::string repeated(std::string_view item, std::size_t count, bool keyed = false) {
  std::string text = keyed ? "{" : "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    if (keyed) text += "\"k" + std::to_string(i) + "\":";
    text += item;
  }
  return text + (keyed ? "}" : "]");
}

// The bounded reader gives what nlohmann's own reader gives, for both types:
// member order, number kinds, the last value of a repeated key at the place
// of its first, the parser's own text for a syntax error.
TEST(ParseJson, ReadsWhatNlohmannReads) {
  const std::vector<std::string> texts = {
      R"({"b":1,"a":[1,-2,3.5,"x",null,true,false,{}],"c":{"d":[[]]}})",
      R"({"b":1,"a":2,"b":{"c":3}})",
      repeated("1", 40, true).insert(1, R"("k7":"first",)"),  // repeated in an object long enough to be indexed
      R"(  [18446744073709551615, -9223372036854775808, 1e400, 0.1]  )",
      R"("caf\u00e9 \ud83d\ude00")",
      "[1,2",
      "{\"a\":1,}",
      "[] []",
      "",
      "{\"a\":\"\xFF\"}",
  };
  for (const auto& text : texts) {
    const auto ours = base::json::parse_bounded<Json>(text);
    const auto ours_plain = base::json::parse_bounded<nlohmann::json>(text);
    try {
      const Json theirs = Json::parse(text);
      ASSERT_TRUE(ours.has_value()) << text << ": " << ours.error().what;
      EXPECT_EQ(ours->dump(), theirs.dump()) << text;
      ASSERT_TRUE(ours_plain.has_value()) << text;
      EXPECT_EQ(ours_plain->dump(), nlohmann::json::parse(text).dump()) << text;
    } catch (const Json::exception& e) {
      ASSERT_FALSE(ours.has_value()) << text;
      EXPECT_EQ(ours.error().kind, base::json::ParseError::Kind::Syntax) << text;
      EXPECT_EQ(ours.error().what, e.what()) << text;
      ASSERT_FALSE(ours_plain.has_value()) << text;
      EXPECT_EQ(ours_plain.error().what, e.what()) << text;
    }
  }
}

TEST(ParseJson, RefusesRepeatedKeysWhenAsked) {
  using Kind = base::json::ParseError::Kind;
  struct Case {
    std::string text;
    std::string repeated;  // empty: taken
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":1})", "a"},
      {R"([{"a":1},{"a":2}])", ""},  // equal keys in two objects
      {R"({"x":{"y":1,"z":{"y":2}}})", ""},
      {R"({"x":{"y":1,"y":2}})", "y"},
      {repeated("0", 100, true).insert(1, R"("k99":1,)"), "k99"},  // past the index threshold
      {R"({"a":1,"a":)", "a"},                                     // refused before the cut is seen
  };
  for (const auto& c : cases) {
    for (const bool ordered : {true, false}) {
      const auto read = [&]<class J>() -> std::expected<std::string, base::json::ParseError> {
        auto parsed = base::json::parse_bounded<J>(c.text, {.refuse_duplicate_keys = true});
        if (!parsed) return std::unexpected(parsed.error());
        return parsed->dump();
      };
      const auto got = ordered ? read.template operator()<Json>() : read.template operator()<nlohmann::json>();
      if (c.repeated.empty()) {
        EXPECT_TRUE(got.has_value()) << c.text;
      } else {
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().kind, Kind::DuplicateKey) << c.text;
        EXPECT_EQ(got.error().what, c.repeated) << c.text;
      }
    }
  }
}

// How a child that read `text` ended: true when it read it whole within
// `cpu_seconds` of processor time. The bound is a guard a hundred times above
// what a reading linear in the text's size takes, so a reader that is
// quadratic in some shape fails here instead of holding the suite for hours.
template <class J>
::testing::AssertionResult read_within_cpu(const std::string& text, std::size_t items, int cpu_seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds + 1)};
    ::setrlimit(RLIMIT_CPU, &limit);
    const auto parsed = shell::parse_json<J>(text);
    ::_exit(parsed && parsed->size() == items ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
    return ::testing::AssertionFailure() << "still reading after " << cpu_seconds << " s of CPU";
  return ::testing::AssertionFailure() << "read wrongly (status " << status << ")";
}

// Reading is linear in the text's size whatever its shape: many objects in an
// array (quadratic through nlohmann's callback, which scans the parent at
// each object's end), many keys in an ordered object (quadratic through
// nlohmann's own reader, which searches the members from the start), and the
// shapes that were always linear.
TEST(ParseJson, ReadingIsLinearInSizeWhateverTheShape) {
  struct Shape {
    const char* item;
    bool keyed;
  };
  constexpr std::size_t kItems = 1'000'000;
  for (const Shape shape : {Shape{"{}", false}, Shape{"{\"a\":{}}", false}, Shape{"[]", false}, Shape{"7", false},
                            Shape{"{}", true}, Shape{"1", true}}) {
    const std::string text = repeated(shape.item, kItems, shape.keyed);
    EXPECT_TRUE(read_within_cpu<Json>(text, kItems, 20)) << shape.item << (shape.keyed ? " keyed" : "");
    EXPECT_TRUE(read_within_cpu<nlohmann::json>(text, kItems, 20)) << shape.item << (shape.keyed ? " keyed" : "");
  }
}

}  // namespace
