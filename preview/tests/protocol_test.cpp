/*
 * Pins down the JSON line protocol between listener and host: what is accepted, what is refused
 * and the exact bytes written. Requests and answers are checked in both directions, by comparing
 * written lines with literals and by parsing them back. parse_answer judges form, and check_answer
 * then judges meaning, such as a start inside the chosen file. The read_answer tests join the two
 * over a buffered reader, with its line limit and error kinds. Most tests are tables in which a
 * missing expected value stands for a refusal or, in the error columns, for success.
 */
#include "preview/protocol.hpp"
#include "preview/listen.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

using namespace preview;

namespace {

// Already in normal form: lower case, 66 characters. Parsed requests are compared with it
// directly.
const std::string kHash = "0x" + std::string(64, 'a');

}  // namespace

TEST(NormalizeHash, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Ends in a digit and a letter, so the upper-case variant below shows that letters are lowered
  // and digits kept.
  const std::string lower = "0x" + std::string(62, 'a') + "0f";
  // The row with a blank inside still has 66 characters: white space is trimmed at the ends only,
  // and the right length does not save a bad character.
  const Case cases[] = {
      {lower, lower},
      {"  0X" + std::string(62, 'A') + "0F \t\n", lower},
      {"\u3000" + lower + "\u00a0", lower},  // Unicode white space trims too
      {"0x" + std::string(64, '0'), std::nullopt},
      {"0x" + std::string(63, 'a'), std::nullopt},
      {"0x" + std::string(65, 'a'), std::nullopt},
      {"0x" + std::string(63, 'a') + "g", std::nullopt},
      {"00" + std::string(64, 'a'), std::nullopt},
      {std::string(66, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0x" + std::string(32, 'a') + " " + std::string(31, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::normalize_hash(c.in), c.out) << c.in;
}

TEST(ParseRequest, AcceptsAndNormalizes) {
  const std::string upper = "0X" + std::string(64, 'A');
  // One request carries several liberties at once: blanks around the object, an upper-case hash
  // with 0X, an unknown key with nested values, and the largest 64-bit start.
  auto r = protocol::parse_request(R"( {"v":1,"hash":")" + upper +
                                   R"(","file":3,"start_ms":18446744073709551615,"extra":{"x":[1,{"y":2}]}} )");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v, 1u);
  // The parser hands back the normalized hash, not the text that was sent.
  EXPECT_EQ(r->hash, kHash);
  EXPECT_EQ(r->file, 3u);
  EXPECT_EQ(r->start_ms, 18446744073709551615ull);
}

TEST(ParseRequest, RefusesTable) {
  // A valid hash member, so that each row using it is refused for its own defect and not for the
  // hash.
  const std::string h = "\"hash\":\"" + kHash + "\"";
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past what its field can hold.
  // 1.0 and 1e2 are whole numbers but are refused for the way they are written. Duplicate keys are
  // refused even where a single unknown key would be skipped.
  const std::string cases[] = {
      "",
      "null",
      "[]",
      "1",
      "{\"v\":1," + h + ",\"file\":0}",                                    // start_ms missing
      "{" + h + ",\"file\":0,\"start_ms\":0}",                             // v missing
      "{\"v\":2," + h + ",\"file\":0,\"start_ms\":0}",                     // version
      "{\"v\":1," + h + ",\"file\":-1,\"start_ms\":0}",                    // negative
      "{\"v\":1," + h + ",\"file\":-0,\"start_ms\":0}",                    // negative zero
      "{\"v\":1," + h + ",\"file\":4294967296,\"start_ms\":0}",            // above u32
      "{\"v\":1," + h + ",\"file\":1.0,\"start_ms\":0}",                   // fractional form
      "{\"v\":1," + h + ",\"file\":1e2,\"start_ms\":0}",                   // exponent form
      "{\"v\":1," + h + ",\"file\":0,\"start_ms\":18446744073709551616}",  // above u64
      "{\"v\":1," + h + ",\"file\":\"0\",\"start_ms\":0}",                 // string for number
      "{\"v\":1," + h + ",\"file\":null,\"start_ms\":0}",
      "{\"v\":1," + h + ",\"file\":[0],\"start_ms\":0}",
      "{\"v\":1,\"hash\":5,\"file\":0,\"start_ms\":0}",
      "{\"v\":1,\"hash\":\"0x00\",\"file\":0,\"start_ms\":0}",          // hash rejected
      "{\"v\":1," + h + ",\"v\":1,\"file\":0,\"start_ms\":0}",          // duplicate key
      "{\"v\":1," + h + ",\"x\":1,\"x\":2,\"file\":0,\"start_ms\":0}",  // duplicate unknown key
      "{\"v\":1," + h + ",\"file\":0,\"start_ms\":0} x",                // trailing bytes
      "{\"v\":1," + h + ",\"file\":0,\"start_ms\":0}{}",
      "\xEF\xBB\xBF{\"v\":1," + h + ",\"file\":0,\"start_ms\":0}",         // byte-order mark
      "{\"v\":1," + h + ",\"file\":0,\"start_ms\":0,\"x\":\"\xC3\x28\"}",  // invalid UTF-8
      "{\"v\":1," + h + ",\"file\":0,\"start_ms\":0",                      // cut
      std::string(20000, '['),                                             // deep nesting
  };
  // The failure text is cut so that the 20000 brackets do not flood the log.
  for (const auto& c : cases) EXPECT_FALSE(protocol::parse_request(c)) << c.substr(0, 200);
}

TEST(Request, LineIsCompactInTableOrder) {
  EXPECT_EQ(listen::request_line(kHash, 7, 12345),
            "{\"v\":1,\"hash\":\"" + kHash + "\",\"file\":7,\"start_ms\":12345}\n");
  // What is written reads back the same.
  const std::string line = listen::request_line(kHash, 4294967295u, 18446744073709551615ull);
  // The newline only frames the line, so it is taken off before parsing.
  auto r = protocol::parse_request(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(r);
  // The largest 32-bit and 64-bit values come through exactly, which a detour through a double
  // would not allow for the second.
  EXPECT_EQ(*r, (Request{1, kHash, 4294967295u, 18446744073709551615ull}));
}

TEST(Answer, GoldenLines) {
  Answer busy;
  busy.refusal = Refusal::Busy;
  // Fields that are not set, and an empty file list, are left out of the line rather than written
  // as null or [].
  EXPECT_EQ(busy.to_line(), "{\"v\":1,\"refusal\":\"busy\"}\n");
  EXPECT_EQ(busy.to_line().size(), 25u);  // 24 bytes and "\n"

  Answer bad;
  bad.refusal = Refusal::BadRequest;
  // A refusal does not suppress the list: files are written whenever there are some.
  bad.files = {{"a.mp3", 1000}};
  EXPECT_EQ(bad.to_line(),
            "{\"v\":1,\"refusal\":\"bad-request\",\"files\":[{\"name\":\"a.mp3\",\"duration_ms\":1000}]}\n");

  Answer ok;
  ok.files = {{"d/\"x\"\\\x01\n\xC3\xA9.flac", 5}, {"b.mp3", 6}};
  ok.file = 1;
  ok.start_ms = 2;
  EXPECT_EQ(ok.to_line(),
            "{\"v\":1,\"files\":[{\"name\":\"d/\\\"x\\\"\\\\\\u0001\\n\xC3\xA9.flac\",\"duration_ms\":5},"
            "{\"name\":\"b.mp3\",\"duration_ms\":6}],\"file\":1,\"start_ms\":2}\n");

  Answer unavailable;
  unavailable.refusal = Refusal::Unavailable;
  EXPECT_EQ(unavailable.to_line(), "{\"v\":1,\"refusal\":\"unavailable\"}\n");
}

TEST(ParseAnswer, RoundTripsAndReadsOptionalForms) {
  Answer ok;
  ok.files = {{"é/x.mp3", 5000}, {"b.flac", 1}};
  ok.file = 0;
  // The last millisecond inside the 5000 ms file, so the answer would also pass check_answer.
  ok.start_ms = 4999;
  const std::string line = ok.to_line();
  auto back = protocol::parse_answer(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ok);

  // null counts as not given for refusal, file and start_ms. Unknown keys are skipped at the top
  // level and inside a file entry, and white space after the object, "\r" included, is accepted.
  auto nulls = protocol::parse_answer(
      R"({"v":1,"refusal":null,"file":null,"start_ms":null,"other":[{"a":1}],"files":[{"x":{"y":[]},"name":"n","duration_ms":3}]}  )"
      "\r");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->refusal);
  EXPECT_FALSE(nulls->file);
  EXPECT_FALSE(nulls->start_ms);
  EXPECT_EQ(nulls->files, (std::vector<FileEntry>{{"n", 3}}));
}

TEST(ParseAnswer, RefusesTable) {
  // Unlike the optional fields, files may not be null. An entry needs both its name and its
  // duration, and a duplicate key is refused inside an entry too.
  const std::string cases[] = {
      "",
      "{}",                           // v missing
      R"({"v":1,"refusal":"nope"})",  // outside the enumeration
      R"({"v":1,"refusal":1})",
      R"({"v":1,"files":null})",
      R"({"v":1,"files":{}})",
      R"({"v":1,"files":[1]})",
      R"({"v":1,"files":[{"name":"a"}]})",       // duration missing
      R"({"v":1,"files":[{"duration_ms":1}]})",  // name missing
      R"({"v":1,"files":[{"name":"a","name":"b","duration_ms":1}]})",
      R"({"v":1,"v":1})",
      R"({"v":1,"file":-1})",
      R"({"v":1,"start_ms":0.5})",
      R"({"v":1,"refusal":"busy"} {"v":1})",
  };
  for (const auto& c : cases) {
    auto a = protocol::parse_answer(c);
    EXPECT_FALSE(a) << c;
    // error() may only be called when there is no value, and the EXPECT above does not stop the
    // loop.
    if (!a) {
      EXPECT_FALSE(a.error().empty()) << c;
    }
  }
}

TEST(CheckAnswer, Table) {
  // Makes files f0, f1 and so on of 1000 ms each, so 999 is the last valid start and 1000 the
  // first bad one.
  auto files = [](std::size_t n) {
    std::vector<FileEntry> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({"f" + std::to_string(i), 1000});
    return v;
  };
  struct Case {
    const char* what;
    Answer a;
    std::optional<std::string> error;
  };
  // The members are version, refusal, files, file and start. A refusal needs neither file nor
  // start, but its version, the number of files and their names are still checked. The limits are
  // 500 files and 1 to 255 bytes per name, and the file index counts from 0: with two files 1 is
  // the last and 2 is refused.
  const Case cases[] = {
      {"refusal alone", {1, Refusal::Busy, {}, {}, {}}, std::nullopt},
      {"version", {2, Refusal::Busy, {}, {}, {}}, "unknown protocol version 2"},
      {"refusal with 500 files", {1, Refusal::BadRequest, files(500), {}, {}}, std::nullopt},
      {"refusal with 501 files", {1, Refusal::BadRequest, files(501), {}, {}}, "too many files"},
      {"256-byte name", {1, Refusal::Busy, {{std::string(256, 'n'), 1}}, {}, {}}, "bad file name (256 bytes)"},
      {"255-byte name", {1, std::nullopt, {{std::string(255, 'n'), 1}}, 0, 0}, std::nullopt},
      {"empty name", {1, std::nullopt, {{"ok", 1}, {"", 1}}, 0, 0}, "bad file name (0 bytes)"},
      {"no file", {1, std::nullopt, files(2), {}, 0}, "answer without a file"},
      {"file past list", {1, std::nullopt, files(2), 2, 0}, "answer file is not in its list"},
      {"no start", {1, std::nullopt, files(2), 1, {}}, "answer without a start"},
      {"start at end", {1, std::nullopt, files(2), 1, 1000}, "answer starts past the end of the file"},
      {"start below end", {1, std::nullopt, files(2), 1, 999}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = listen::check_answer(c.a);
    if (c.error) {
      // Stops the test when an error was due but none came, since r.error() on the next line needs
      // one.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    }
  }
}

TEST(ValidPeerId, Table) {
  const std::string id52 = "12D3KooWabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // White space is trimmed at both ends, Unicode spaces included, and up to 100 characters may
  // remain. A blank inside, a hyphen or a letter outside ASCII is refused, as is text with nothing
  // left after trimming.
  const Case cases[] = {
      {"  " + id52 + "\t", id52},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::nullopt},
      {"Qm-abc", std::nullopt},
      {"", std::nullopt},
      {"\r", std::nullopt},
      {" \t ", std::nullopt},
      {"ab cd", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {"abc\xFF", std::nullopt},  // not UTF-8
      {"\u2003abc\u2003", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::valid_peer_id(c.in), c.out) << c.in;
}

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// The answer line is consumed exactly; what follows stays in the buffer for
// the stream reader.
TEST(ReadAnswer, ConsumesExactlyTheLine) {
  Answer ok;
  ok.files = {{"a.mp3", 1000}};
  ok.file = 0;
  ok.start_ms = 0;
  // Four marker bytes and "rest" follow the line directly, as stream data would. They make the 8
  // bytes read back below.
  const auto data = bytes(ok.to_line() + "\x1A\x45\xDF\xA3rest");
  io::MemReader mem(data);
  io::BufReader reader(mem);
  auto a = listen::read_answer(reader);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, ok);
  std::vector<std::uint8_t> rest(8);
  // Passes only if the reader keeps what it fetched beyond the newline; a second reader on the
  // same source could miss those bytes.
  ASSERT_TRUE(reader.read_exact(rest));
  EXPECT_EQ(rest, bytes("\x1A\x45\xDF\xA3rest"));
}

TEST(ReadAnswer, Table) {
  const std::string files2 = R"("files":[{"name":"a","duration_ms":10},{"name":"b","duration_ms":20}])";
  // A padding key fills a line to an exact length.
  auto padded = [](std::size_t total) {
    // The total includes the final newline. It must be at least the length of head and tail
    // together, or the unsigned subtraction would wrap.
    const std::string head = R"({"v":1,"refusal":"busy","pad":")";
    const std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    std::string input;
    std::optional<std::string> error;  // none: an answer comes back
  };
  // 262144 bytes (256 KiB) with the newline is the longest line taken; one more byte fails. A line
  // that is too long and one that ends without a newline give the same text, because both come
  // back from the reader without the newline at the end. A start of 19 in a 20 ms file passes, 20
  // does not.
  const Case cases[] = {
      {"{\"v\":1,\"refusal\":\"busy\"}\n", std::nullopt},
      {"{\"v\":1,\"refusal\":\"busy\"}\r\n", std::nullopt},  // the JSON reader skips the "\r"
      {padded(262144), std::nullopt},
      {padded(262145), "answer line too long or cut"},
      {"{\"v\":1,\"refusal\":\"busy\"}", "answer line too long or cut"},  // closed before "\n"
      {"", "answer line too long or cut"},
      {"{\"v\":2,\"refusal\":\"busy\"}\n", "unknown protocol version 2"},
      {"{\"v\":1," + files2 + ",\"file\":2,\"start_ms\":0}\n", "answer file is not in its list"},
      {"{\"v\":1," + files2 + ",\"file\":1,\"start_ms\":20}\n", "answer starts past the end of the file"},
      {"{\"v\":1," + files2 + ",\"file\":1,\"start_ms\":19}\n", std::nullopt},
      {"{\"v\":1,\"refusal\":\"busy\",\"refusal\":\"busy\"}\n", ""},  // reader text, any
      {"not json\n", ""},
      {"{\"v\":1,\"refusal\":\"\xFF\xFE\"}\n", ""},  // the reader's text quotes the peer's bytes
  };
  for (const auto& c : cases) {
    const auto data = bytes(c.input);
    io::MemReader mem(data);
    io::BufReader reader(mem);
    auto a = listen::read_answer(reader);
    // Keeps the padded lines, a quarter of a megabyte each, out of the failure messages.
    const std::string shown = c.input.substr(0, 80);
    if (!c.error) {
      EXPECT_TRUE(a) << shown << ": " << (a ? "" : a.error().message);
      continue;
    }
    ASSERT_FALSE(a) << shown;
    // Bad form, bad meaning and a cut line all share this kind, so a caller can tell them from
    // errors of the connection itself.
    EXPECT_EQ(a.error().kind, io::ErrorKind::InvalidData) << shown;
    // The text reaches the page in an event: UTF-8 whatever the peer sent.
    EXPECT_TRUE(base::text::is_utf8(a.error().message)) << a.error().message;
    if (!c.error->empty()) {
      EXPECT_EQ(a.error().message, *c.error) << shown;
    } else {
      EXPECT_FALSE(a.error().message.empty()) << shown;
    }
  }
}

// The reader's own errors come back unchanged, not as invalid data.
TEST(ReadAnswer, ReaderErrorsPassThrough) {
  // Fails on the first read, before a single byte of a line has arrived.
  struct Failing final : io::ByteReader {
    std::expected<std::size_t, io::Error> read(std::span<std::uint8_t>) override {
      return std::unexpected(io::Error{io::ErrorKind::TimedOut, "timed out"});
    }
  } failing;
  io::BufReader reader(failing);
  auto a = listen::read_answer(reader);
  ASSERT_FALSE(a);
  // A time-out must not be confused with a line that was cut short, which the table above reports
  // as InvalidData.
  EXPECT_EQ(a.error().kind, io::ErrorKind::TimedOut);
}
