// The gateway CAR import: its rules and readers as tables, the pin lookup
// against a server of our own, and whole imports between two stand-in nodes
// on free ports (one serves the release, the other imports it), faults included.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "nodes/kubo/car_import.hpp"
#include "standin_node.hpp"
#include "test_server.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kubo::api::kubo_import_gateway_car;

// A fixed CID for the tests that need no stored content. RefusedArgumentsAndUrls also uses it as a
// CID that differs from the album's.
const std::string kCid = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";

TEST(CarImport, GatewayCarUrl) {
  struct Case {
    std::string url, want;  // want: the URL, or the error
  };
  const std::string g = "http://127.0.0.1:8080/ipfs/" + kCid;
  // Any format and dag-scope pair is dropped from the query and the wanted two are appended. In
  // the fourth case dag-scope=block, the empty pair between the two ampersands and format=car all
  // go, leaving a=b+c, and the fragment #f stays behind the query. The q=%26%3D case shows that
  // kept pairs are not decoded: decoded, the value would be "&=" and would split the parameter.
  const Case cases[] = {
      {g, g + "?format=car&dag-scope=all"},
      {g + "/", g + "/?format=car&dag-scope=all"},
      {g + "?format=raw&x=1", g + "?x=1&format=car&dag-scope=all"},
      {g + "?dag-scope=block&a=b+c&&format=car#f", g + "?a=b+c&format=car&dag-scope=all#f"},
      {g + "?q=%26%3D", g + "?q=%26%3D&format=car&dag-scope=all"},
      {"http://127.0.0.1:8080/ipfs/bafyother", "gateway CAR URL must be the requested /ipfs/<cid> root"},
      {g + "/track.flac", "gateway CAR URL must be the requested /ipfs/<cid> root"},
      {"https://evil.example/ipfs/" + kCid, "download URL is not an allowed IPFS gateway"},
      {"http://user@127.0.0.1/ipfs/" + kCid, "download URL must not include credentials"},
      {"http://127.0.0.1/ipns/" + kCid, "download URL path must be /ipfs/<cid>\u2026"},
  };
  for (const auto& c : cases) {
    auto r = kubo::api::gateway_car_url(c.url, kCid);
    // Success and failure share one column: the URL text when there is one, else the error, so a
    // case that fails unexpectedly prints its message.
    EXPECT_EQ(r ? r->href() : r.error(), c.want) << c.url;
  }
}

TEST(CarImport, LineReaders) {
  using kubo::api::import_output_has_root;
  using kubo::api::verify_output_has_ok_root;
  const std::string root = R"({"Root":{"Cid":{"/":")" + kCid + R"("},"PinErrorMsg":""}})";
  // The text is read line by line: a line that is not JSON and a blank one are passed over, and
  // the carriage return before the line feed does no harm.
  EXPECT_TRUE(import_output_has_root("garbage\n\n" + root + "\r\n", kCid));
  // The CID counts at any depth of arrays and objects, as long as it is a string value.
  EXPECT_TRUE(import_output_has_root(R"([1,{"deep":[null,")" + kCid + R"("]}])", kCid));
  EXPECT_FALSE(import_output_has_root(R"({")" + kCid + R"(":1})", kCid));  // keys are not compared
  EXPECT_FALSE(import_output_has_root(R"({"Root":{"Cid":{"/":"bafyother"}}})", kCid));
  EXPECT_FALSE(import_output_has_root("", kCid));

  // A failed line for another CID does not spoil the answer; the second line carries both the
  // wanted CID and a true Ok.
  EXPECT_TRUE(verify_output_has_ok_root(R"({"Cid":"x","Ok":false})"
                                        "\n{\"Cid\":\"" +
                                            kCid + "\",\"Ok\":true}\r\n",
                                        kCid));
  EXPECT_FALSE(verify_output_has_ok_root(R"({"Cid":")" + kCid + R"(","Ok":false,"BadNodes":[]})", kCid));
  // Ok has to be the JSON boolean; the string "true" is not enough.
  EXPECT_FALSE(verify_output_has_ok_root(R"({"Cid":")" + kCid + R"(","Ok":"true"})", kCid));
  EXPECT_FALSE(verify_output_has_ok_root(R"({"Cid":")" + kCid + R"(" ,"Ok":true)", kCid));  // cut line
}

TEST(CarImport, PinLookupAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "true", "false" or the error
  };
  // Keys must be an object with the CID as a key, so an array holding the same text means not
  // pinned. The "not pinned" message is matched without regard to case and only with status 500:
  // the same words under 400 are an error. A body of nothing but white space adds nothing after
  // the status text.
  const Case cases[] = {
      {200, R"({"Keys":{")" + kCid + R"(":{"Type":"recursive"}}})", "true"},
      {200, R"({"Keys":{"bafyother":{}}})", "false"},
      {200, R"({"Keys":[")" + kCid + R"("]})", "false"},
      {500, R"({"Message":"path 'x' is NOT Pinned"})", "false"},
      {400, R"({"Message":"path 'x' is not pinned"})",
       R"(local Kubo pin lookup failed: 400 Bad Request {"Message":"path 'x' is not pinned"})"},
      {500, "  \n", "local Kubo pin lookup failed: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    node_test::TestServer server;
    std::string target;
    server.svr().Post("/api/v0/pin/ls", [&](const httplib::Request& req, httplib::Response& res) {
      // The raw request target is kept, because decoded parameters would not show how the argument
      // was escaped.
      target = req.target;
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto r = kubo::api::recursive_pin_present(kCid, server.start());
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().text(), c.want) << c.body;
    EXPECT_EQ(target, "/api/v0/pin/ls?arg=" + kCid + "&type=recursive&names=true");
  }
  // Page input stays one argument.
  node_test::TestServer server;
  std::string target;
  server.svr().Post("/api/v0/pin/ls", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("{}", "application/json");
  });
  // This checks only that the lookup gave an answer instead of an error, even though the reply
  // "{}" has no Keys at all.
  EXPECT_TRUE(kubo::api::recursive_pin_present(kCid + "&type=all#x", server.start()));
  // The characters & = # arrive as %26, %3D and %23. Left bare, the & would begin a second type
  // parameter and the # would cut off the rest as a fragment.
  EXPECT_EQ(target, "/api/v0/pin/ls?arg=" + kCid + "%26type%3Dall%23x&type=recursive&names=true");
}

// A source node serving an album and a sink node importing it, with the
// system's temporary folder pointed at a folder of the test's own.
class CarImportNodes : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(album_ / "disc 2");
    // Three distinct 256 KiB chunks (equal ones would be stored once).
    std::string big(600 * 1024, '\0');
    // The fixed seed gives the same bytes on every run. At 256 KiB a chunk, 600 KiB splits into
    // 256, 256 and 88.
    std::mt19937 gen(7);
    for (auto& ch : big) ch = static_cast<char>(gen());
    qm_test::write_text(album_ / "01.flac", big);
    qm_test::write_text(album_ / "disc 2/02.flac", "second");
    // The source writes a journal, which the first import test reads back. A failed assertion here
    // ends SetUp, and the test body is then not run.
    ASSERT_TRUE(source_.start({{"QM_STANDIN_JOURNAL", (work_ / "journal").string()}}));
    cid_ = source_.add(album_);
    ASSERT_TRUE(sink_.start());
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Names are returned instead of a count, so a failed comparison with the empty list shows
    // which file was left.
    for (auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename());
    return out;
  }
  bool sink_pins(const std::string& cid) {
    auto r = kubo::api::recursive_pin_present(cid, sink_.api());
    // A lookup that fails counts as not pinned, the same as a clear "no".
    return r && *r;
  }
  std::string url() const { return source_.gateway() + "/ipfs/" + cid_; }

  // Member order matters: the paths, the TMPDIR guard and both nodes are built from this folder,
  // so it comes first and is destroyed last, after the nodes that use it.
  qm_test::TempDir work_{"car"};
  fs::path tmp_ = work_ / "tmp";
  fs::path album_ = work_ / "album";
  qm_test::EnvGuard tmpdir_{"TMPDIR", tmp_.string()};
  standin_test::StandinNode source_{work_ / "source"};
  standin_test::StandinNode sink_{work_ / "sink"};
  std::string cid_;
};

TEST_F(CarImportNodes, ImportsNamesAndVerifiesThenFindsThePin) {
  // The white space around the CID and the pin name is trimmed before use, and the format=raw in
  // the URL must give way to the CAR query.
  auto r = kubo_import_gateway_car(url() + "/?format=raw&x=1", "  " + cid_ + "\n", " Album one ", sink_.api());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->cid, cid_);
  // The CAR carries the 614,400 random bytes of the big file plus the other blocks and its own
  // framing, so its size must be above that.
  EXPECT_GT(r->bytes, 600u * 1024);
  EXPECT_FALSE(r->already_pinned);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  auto pins = kubo::api::api_json_query("/api/v0/pin/ls", {{"arg", cid_}, {"names", "true"}}, 5s, sink_.api());
  ASSERT_TRUE(pins);
  EXPECT_EQ((*pins)["Keys"][cid_]["Name"], "Album one");
  // The gateway was asked for the whole DAG as a CAR, the other query kept.
  std::string queries;
  std::istringstream journal(qm_test::slurp(work_ / "journal"));
  for (std::string line; std::getline(journal, line);) {
    auto rec = nlohmann::json::parse(line);
    // Each gateway request adds its query and a semicolon, so a second fetch would show as a
    // longer string and a missing one as an empty string.
    if (rec["event"] == "gateway") queries += rec["query"].get<std::string>() + ";";
  }
  EXPECT_EQ(queries, "x=1&format=car&dag-scope=all;");

  // Already pinned: renamed and verified, nothing fetched, the URL not even looked at.
  r = kubo_import_gateway_car("not a url", cid_, "Album two", sink_.api());
  ASSERT_TRUE(r) << r.error().text();
  // The dump also fixes the field names and their order as the JSON has them; zero bytes is the
  // sign that nothing was downloaded.
  EXPECT_EQ(shell::Json(*r).dump(), R"({"cid":")" + cid_ + R"(","bytes":0,"alreadyPinned":true})");
  pins = kubo::api::api_json_query("/api/v0/pin/ls", {{"arg", cid_}, {"names", "true"}}, 5s, sink_.api());
  EXPECT_EQ((*pins)["Keys"][cid_]["Name"], "Album two");

  // A CID text that would add an argument is one (invalid) argument: no false "already pinned".
  r = kubo_import_gateway_car(url(), cid_ + "&type=all", "x", sink_.api());
  ASSERT_FALSE(r);
  // A 500 whose message is not the "not pinned" one is reported as an error, so the import stops
  // at the lookup.
  EXPECT_TRUE(r.error().text().starts_with("local Kubo pin lookup failed: 500")) << r.error().text();
}

TEST_F(CarImportNodes, RefusedArgumentsAndUrls) {
  struct Case {
    std::string url, cid, pin, error;
  };
  // A CID or pin name of white space alone counts as missing. A URL of another root, or of one
  // file inside the right root, is refused even though the host is allowed.
  const Case cases[] = {
      {url(), "  ", "name", "release CID and pin name are required"},
      {url(), cid_, "\t\n", "release CID and pin name are required"},
      {source_.gateway() + "/ipfs/" + kCid, cid_, "n", "gateway CAR URL must be the requested /ipfs/<cid> root"},
      {url() + "/01.flac", cid_, "n", "gateway CAR URL must be the requested /ipfs/<cid> root"},
      {"https://evil.example/ipfs/" + cid_, cid_, "n", "download URL is not an allowed IPFS gateway"},
  };
  for (const auto& c : cases) {
    auto r = kubo_import_gateway_car(c.url, c.cid, c.pin, sink_.api());
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), c.error) << c.url;
  }
  auto bad = kubo_import_gateway_car("http://127.0.0.1:1/ipfs/x y", cid_, "n", sink_.api());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("download URL path must be")) << bad.error().text();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // After all the refusals the sink must still not hold the album.
  EXPECT_FALSE(sink_pins(cid_));
}

TEST_F(CarImportNodes, BrokenGatewayAnswersLeaveNoFileAndNoPin) {
  struct Case {
    std::string knob, value, error;  // error: the start of the message
  };
  // The messages show how far each answer gets: with a missing block the CAR import passes and the
  // later pin/add fails, while a bad hash, trailing bytes or a bad header already fail the import.
  const Case cases[] = {
      // First: the later cases leave the blocks they carried in the sink.
      {"GATEWAY_CAR_MISSING", "1", "kubo API /api/v0/pin/add failed: 500 Internal Server Error"},
      {"GATEWAY_CAR_EMPTY", "1", "gateway returned an empty CAR"},
      {"GATEWAY_CAR_WRONG_ROOT", "1", "gateway response was not a complete CAR rooted at the requested release CID"},
      {"GATEWAY_CAR_BAD_HASH", "1", "local Kubo CAR import failed: 500 Internal Server Error"},
      {"GATEWAY_CAR_TRAILING", "1", "local Kubo CAR import failed: 500 Internal Server Error"},
      {"GATEWAY_CAR_BAD_HEADER", "1", "local Kubo CAR import failed: 500 Internal Server Error"},
      {"GATEWAY_STATUS", "502", "gateway CAR download failed: 502 Bad Gateway gateway stand-in knob"},
      // Never followed: the download rule checked the first URL only.
      {"GATEWAY_REDIRECT", "https://evil.example/ipfs/x", "gateway CAR download failed: 302 Found moved"},
      {"GATEWAY_CUT", "1", ""},  // the HTTP client's own text
  };
  for (const auto& c : cases) {
    // The knobs are environment variables given at start, so each case needs a restart. The album
    // is not added again: the CID from SetUp stays in use, and url() is built anew after each
    // restart.
    source_.stop();
    ASSERT_TRUE(source_.start({{"QM_STANDIN_KUBO_" + c.knob, c.value}}));
    auto r = kubo_import_gateway_car(url(), cid_, "Album", sink_.api());
    ASSERT_FALSE(r) << c.knob;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.knob << ": " << r.error().text();
    // Any text starts with an empty string, so the check above proves nothing for this case; here
    // at least some message is required.
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().text().empty());
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.knob;
    EXPECT_FALSE(sink_pins(cid_)) << c.knob;
  }
  // The same source without knobs: the import now succeeds.
  source_.stop();
  ASSERT_TRUE(source_.start());
  // The blocks that earlier cases left in the sink do not get in the way of a complete import.
  auto r = kubo_import_gateway_car(url(), cid_, "Album", sink_.api());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
