// The rules of the page's forwarded node API calls: the URL rule, the header
// filter and the peering call derived from the review peer's address.
#include <gtest/gtest.h>

#include "nodes/kubo/forward.hpp"

namespace {

using kubo::api::assert_local_kubo_url;

// Each URL goes through assert_local_kubo_url and is judged in its parsed form, so dot segments
// are resolved before the path check: /api/v0/x/../id becomes /api/v0/id and passes, while
// /api/v0/../../etc becomes /etc and is refused.
TEST(KuboForward, UrlRule) {
  struct Case {
    std::string url, error;  // error empty: accepted
  };
  const Case cases[] = {
      {"http://localhost:15001/api/v0/id", ""},
      {"http://127.0.0.1:15001/api/v0", ""},
      {"http://127.0.0.1:15001/api/v0/pin/ls?arg=x&type=all#frag", ""},
      {"HTTP://LOCALHOST:15001/api/v0/x/../id", ""},
      {"http://127.0.0.1:15001/api/v0/../../etc", "Kubo URL path must be under /api/v0"},
      {"http://127.0.0.1:15001/api", "Kubo URL path must be under /api/v0"},
      {"http://127.0.0.1:15001/api/v01", "Kubo URL path must be under /api/v0"},
      {"http://127.0.0.1:15001/", "Kubo URL path must be under /api/v0"},
      {"http://127.0.0.1/api/v0/id", "Kubo URL must use sidecar port 15001"},
      {"http://127.0.0.1:80/api/v0/id", "Kubo URL must use sidecar port 15001"},
      {"http://127.0.0.1:15002/api/v0/id", "Kubo URL must use sidecar port 15001"},
      {"https://127.0.0.1:15001/api/v0/id", "only http local Kubo URLs are allowed"},
      {"https://evil.example/api/v0/id", "only http local Kubo URLs are allowed"},
      {"http://[::1]:15001/api/v0/id", "Kubo URL must be the desktop sidecar loopback"},
      {"http://127.0.0.2:15001/api/v0/id", "Kubo URL must be the desktop sidecar loopback"},
      {"http://localhost.evil.example:15001/api/v0/id", "Kubo URL must be the desktop sidecar loopback"},
      {"http://user@127.0.0.1:15001/api/v0/id", "Kubo URL must not include credentials"},
      {"http://:pw@localhost:15001/api/v0/id", "Kubo URL must not include credentials"},
  };
  for (const auto& c : cases) {
    auto r = assert_local_kubo_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      // Stops the whole test here, because error() may only be read from a result that holds no
      // value.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
  auto bad = assert_local_kubo_url("not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid kubo URL: ")) << bad.error();
  // The request goes to the parsed form.
  EXPECT_EQ(assert_local_kubo_url("http://LOCALHOST:15001/api/v0/a/./b?x=1")->href(),
            "http://localhost:15001/api/v0/a/b?x=1");
}

TEST(KuboForward, OnlyContentTypePasses) {
  for (auto name : {"content-type", "Content-Type", "CONTENT-TYPE"}) EXPECT_TRUE(kubo::api::header_allowed(name));
  // The name must match whole, ignoring ASCII case only: a trailing space is not trimmed, and the
  // last entry has a non-ASCII character where the "t" belongs.
  for (auto name : {"", "authorization", "content-type ", "content-typ", "content_type", "Content-Length", "cookie",
                    "content-\xc5\xbfype"})
    EXPECT_FALSE(kubo::api::header_allowed(name)) << name;
}

TEST(KuboForward, PeeringCall) {
  using kubo::api::PeeringCall;
  const std::string addr = "/dns4/gw.example/tcp/4001/p2p/12D3KooWAbc";
  EXPECT_EQ(kubo::api::review_peering_call(true, addr), (PeeringCall{"/api/v0/swarm/peering/add", addr}));
  EXPECT_EQ(kubo::api::review_peering_call(false, addr), (PeeringCall{"/api/v0/swarm/peering/rm", "12D3KooWAbc"}));
  // The last "/p2p/" counts.
  EXPECT_EQ(kubo::api::review_peering_call(false, "/p2p/relay/p2p-circuit/p2p/QmX")->arg, "QmX");
  // Both directions refuse the same addresses: empty, without "/p2p/", with nothing after it, or,
  // as in /p2p/QmOnly, with a peer id but no address before it.
  for (auto none : {"", "/dns4/gw.example/tcp/4001", "/dns4/gw.example/tcp/4001/p2p/", "/p2p/QmOnly"}) {
    EXPECT_FALSE(kubo::api::review_peering_call(true, none)) << none;
    EXPECT_FALSE(kubo::api::review_peering_call(false, none)) << none;
  }
  // The built-in address yields both calls.
  EXPECT_TRUE(kubo::api::review_peering_call(true, kubo::api::kReviewPeerAddr));
  EXPECT_TRUE(kubo::api::review_peering_call(false, kubo::api::kReviewPeerAddr));
}

}  // namespace
