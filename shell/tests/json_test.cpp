// The JSON edge of the shell: answers written without ever throwing on text,
// and the bounded parser every outside text goes through.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
