// The node API calls of the preview service against a scripted node.
#include "previews/node_api.hpp"

#include <gtest/gtest.h>

#include "previews_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using previews_test::FakeNode;
using previews_test::NodeReply;

// Runs the node calls over real HTTP against a FakeNode and checks both directions: how a reply
// becomes a value or an error text, and which query string goes out. Making a FakeNode is enough
// to aim the calls at it. The API base is shared by the whole process, so the test that changes it
// by hand puts the default back before making its own node.
TEST(NodeApi, AnswersAndFailures) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<preview_node::Json> json;  // none: an error
    std::string error;
  };
  // With status 200, a body that is not exactly one JSON value gives null, not an error. A refusal
  // gives the command, status and reason, then the trimmed body if there is one.
  const Case cases[] = {
      {"an object", 200, R"({"ID":"12D3"})", preview_node::Json{{"ID", "12D3"}}, ""},
      {"blanks around", 200, " \n[1]\r\n", preview_node::Json::array({1}), ""},
      {"empty", 200, "", preview_node::Json(nullptr), ""},
      {"not JSON", 200, "{half", preview_node::Json(nullptr), ""},
      {"two values", 200, "{} {}", preview_node::Json(nullptr), ""},
      {"refused with a text", 500, " boom \n", std::nullopt, "kubo p2p/ls failed: 500 Internal Server Error boom"},
      {"refused without one", 404, "", std::nullopt, "kubo p2p/ls failed: 404 Not Found"},
  };
  FakeNode node;
  for (const auto& c : cases) {
    node.answer("p2p/ls", c.status, c.body);
    auto r = preview_node::kubo_post("p2p/ls", {}, 5s);
    // Tests whether a value is expected at all: an optional holding JSON null still counts as
    // true, so the null cases take this branch.
    if (c.json) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, *c.json) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // The text form hands the body over unchanged.
  node.answer("block/rm", 200, "{\"Hash\":\"x\"}\n{\"Error\":\"e\"}\n");
  // Two JSON values in one body would come out of kubo_post as null, like "{} {}" above, so
  // replies of several lines need this form.
  EXPECT_EQ(preview_node::kubo_text("block/rm", {}, 5s).value(), "{\"Hash\":\"x\"}\n{\"Error\":\"e\"}\n");
}

TEST(NodeApi, EveryQueryValueIsPercentEncoded) {
  FakeNode node;
  // Text from a peer or the page must neither add nor cut arguments.
  ASSERT_TRUE(preview_node::kubo_post("p2p/close", {{"protocol", "/x/a&b=c"}, {"target-address", "#?% +"}}, 5s));
  const auto calls = node.calls_of("p2p/close");
  ASSERT_EQ(calls.size(), 1u);
  // A blank must go out as %20 and a plus as %2B, since a bare plus may be read back as a blank.
  EXPECT_EQ(calls[0].query, "protocol=%2Fx%2Fa%26b%3Dc&target-address=%23%3F%25%20%2B");
  // A raw & in "/x/a&b=c" would have made a third parameter, b.
  EXPECT_EQ(calls[0].params.size(), 2u);
  EXPECT_EQ(calls[0].params.find("protocol")->second, "/x/a&b=c");
  EXPECT_EQ(calls[0].params.find("target-address")->second, "#?% +");
}

TEST(NodeApi, PairsKeepTheirOrderAndRepeatedKeys) {
  FakeNode node;
  // "arg" is given twice and its order matters: protocol first, then target. A map keyed by name
  // would lose one or the other.
  ASSERT_TRUE(preview_node::kubo_post(
      "p2p/listen",
      {{"arg", std::string(preview_node::kProtocol)}, {"arg", "/ip4/127.0.0.1/tcp/9"}, {"report-peer-id", "true"}},
      5s));
  EXPECT_EQ(node.calls_of("p2p/listen").at(0).query,
            "arg=%2Fx%2Fquillmarsh-preview%2F1&arg=%2Fip4%2F127.0.0.1%2Ftcp%2F9&report-peer-id=true");
}

TEST(NodeApi, NodeDownOrSlowIsTheClientError) {
  {
    // Nothing listens on a port that was free a moment ago.
    preview_node::set_api_base("http://127.0.0.1:" + std::to_string(qm_test::free_port()));
    auto r = preview_node::kubo_post("p2p/ls", {}, 5s);
    ASSERT_FALSE(r);
    // No reply gives "kubo p2p/ls: ", without the "failed" that marks a reply with an error
    // status.
    EXPECT_TRUE(r.error().starts_with("kubo p2p/ls: ")) << r.error();
    preview_node::set_api_base(std::string(preview_node::kDefaultApiBase));
  }
  FakeNode node;
  // Sleeps well past the 200 ms the caller allows, so the timeout comes before the reply.
  node.on("id", [](const auto&) {
    std::this_thread::sleep_for(1500ms);
    return NodeReply{200, "{}"};
  });
  auto r = preview_node::kubo_post("id", {}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("kubo id: ")) << r.error();
}

}  // namespace
