// Store and web fetches: the public-address and URL rules as tables, and the
// fetch loops against a loopback server behind an injected lookup and hop (no
// request ever leaves this machine).
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "library/store_fetch.hpp"
#include "testing/test_support.hpp"

namespace {

using store_fetch::StoreSource;
using store_fetch::WebKind;

TEST(PublicAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"192.0.3.0", true},
      {"192.0.2.77", false},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"198.19.0.1", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"::", false},
      {"[::1]", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"fe80::1", false},
      {"fec0::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1", true},
      {"::10.0.0.1", false},
      {"::8.8.8.8", true},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::1", false},
      {"2002:a00:1::", false},
      {"2002:808:808::", true},
  };
  for (const auto& [ip, pub] : cases) EXPECT_EQ(store_fetch::is_public_ip(ip), pub) << ip;
  // A host name is not an address, so the answer is false and no lookup is expected from this
  // rule.
  EXPECT_FALSE(store_fetch::is_public_ip("example.com"));
}

TEST(WebUrlRule, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/a", ""},
      {"https://example.com:443/a", ""},
      {"http://example.com/a", "only https URLs are allowed"},
      {"https://example.com:8443/a", "URL must use https port 443"},
      {"https://u@example.com/", "URL must not include credentials"},
      {"https://:p@example.com/", "URL must not include credentials"},
      {"https://127.0.0.1/", "URL points at a private address"},
      {"https://[::1]/", "URL points at a private address"},
      {"https://[::ffff:10.0.0.1]/", "URL points at a private address"},
      {"https://LocalHost./", "URL points at a private address"},
      {"https://a.b.localhost/", "URL points at a private address"},
      {"https://0x7f000001/", "URL points at a private address"},
      {"https://100.63.255.255/", ""},
      {"https://100.64.0.0/", "URL points at a private address"},
  };
  for (const auto& [url, want] : cases) {
    auto u = base::url::parse(url);
    // Fatal, because the next line dereferences the parsed URL. The rule takes a parsed URL, so
    // text that does not parse is tested elsewhere.
    ASSERT_TRUE(u) << url;
    auto r = store_fetch::check_web_url(*u);
    EXPECT_EQ(r ? "" : r.error(), std::string(want)) << url;
  }
}

using Addrs = std::expected<std::vector<std::string>, std::string>;

// Builds a lookup that needs no DNS. The returned function owns the table, so it can outlive the
// call; a host not listed fails with the text of a system lookup error.
store_fetch::Lookup table_lookup(std::map<std::string, Addrs> table) {
  return [table = std::move(table)](const std::string& host) -> Addrs {
    auto it = table.find(host);
    if (it == table.end())
      return std::unexpected(std::string("failed to lookup address information: Name or service not known"));
    return it->second;
  };
}

// One private address spoils the whole answer: mixed.example is refused although its first address
// is public. An empty list is refused with the same text, since a check of "no private address
// found" would otherwise let it through.
TEST(PublicOnlyResolver, EveryAddressMustBePublic) {
  store_fetch::PublicOnlyResolver r(table_lookup({{"ok.example", Addrs({"93.184.216.34", "2606:2800:220:1::1"})},
                                                  {"lan.example", Addrs({"10.0.0.5"})},
                                                  {"mixed.example", Addrs({"93.184.216.34", "192.168.1.1"})},
                                                  {"none.example", Addrs(std::vector<std::string>{})}}));
  EXPECT_TRUE(r.resolve("ok.example"));
  for (const char* host : {"lan.example", "mixed.example", "none.example"})
    EXPECT_EQ(r.resolve(host).error(), std::string(host) + " resolves to a private address");
  // A failed lookup keeps its own error text and is not reported as a private address.
  EXPECT_EQ(r.resolve("gone.example").error(), "failed to lookup address information: Name or service not known");
}

// A plain-HTTP server on loopback standing in for every public host: the hop
// sends each request there, keeping its path, and records what it was asked.
class FakeWeb {
 public:
  FakeWeb() {
    // One catch-all route serves the whole fake web, and the path alone decides the answer.
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers just this assignment, because the rest of the handler touches no shared
        // field.
        std::lock_guard lock(mutex_);
        user_agent_ = req.get_header_value("User-Agent");
      }
      const std::string& p = req.path;
      if (p.starts_with("/hop/")) {
        // The number starts after the five characters of "/hop/". /hop/2 leads to /hop/1, /hop/0
        // and then /page, so /hop/n takes n + 1 redirects.
        const int n = std::stoi(p.substr(5));
        return res.set_redirect(n == 0 ? "/page" : "/hop/" + std::to_string(n - 1), 302);
      }
      // These targets are absolute, so the fetch loop has to apply its rules to a new scheme or
      // host at each redirect. The statuses differ from row to row so that 301, 302, 307 and 308
      // are all followed.
      if (p == "/to-http") return res.set_redirect("http://music.example/page", 301);
      if (p == "/to-loopback") return res.set_redirect("https://127.0.0.1/page", 307);
      if (p == "/to-lan-name") return res.set_redirect("https://lan.example/page", 308);
      if (p == "/to-other-store") return res.set_redirect("https://evil.example/img/x.jpg", 302);
      if (p == "/img/moved.jpg") return res.set_redirect("/img/x.jpg", 302);
      // One byte over the page cap, with the length announced in the header. /exact below is the
      // largest body that still fits.
      if (p == "/big-announced") return res.set_content(std::string(store_fetch::kPageCap + 1, 'x'), "text/html");
      if (p == "/exact") return res.set_content(std::string(store_fetch::kPageCap, 'x'), "text/html");
      if (p == "/big-chunked") {
        // A chunked answer announces no length, so the limit can only be noticed while the body is
        // being read. The provider is called again with the number of bytes already sent, and it
        // stops some way past the cap if the reader has not hung up before.
        res.set_chunked_content_provider("text/html", [](std::size_t off, httplib::DataSink& sink) {
          if (off > store_fetch::kPageCap + 70000) {
            sink.done();
            return true;
          }
          const std::string piece(65536, 'y');
          return sink.write(piece.data(), piece.size());
        });
        return;
      }
      if (p == "/missing") {
        res.status = 404;
        return res.set_content("nope", "text/plain");
      }
      // The body repeats the path, which lets a test see where a chain of redirects ended.
      res.set_content("<html>" + p + "</html>", "text/html; charset=utf-8");
    });
    // The port is fixed before the thread starts, and the constructor waits until the server runs,
    // so hop() can be used straight away.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeWeb() {
    // stop() ends the blocking listen call; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  // The returned function keeps a pointer to this object, so the FakeWeb must outlive the fetch
  // that uses it.
  store_fetch::SendHop hop() {
    return [this](const base::http::Request& req) {
      {
        // The lock must be released before the request is sent. The handler takes the same mutex
        // on a server thread, and send waits for the handler's answer, so holding it would
        // deadlock.
        std::lock_guard lock(mutex_);
        urls_.push_back(req.url);
        resolves_.insert(resolves_.end(), req.resolve.begin(), req.resolve.end());
      }
      auto u = base::url::parse(req.url);
      base::http::Request local = req;
      // The pinned addresses were recorded above and belong to the public host, so they are
      // dropped from the copy that goes to loopback.
      local.resolve.clear();
      // Scheme, host and port are replaced while path and query stay. The fetch loop still
      // believes it is talking to the original https URL, so relative redirects resolve against
      // that one.
      local.url = "http://127.0.0.1:" + std::to_string(port_) + u->path + u->search();
      return base::http::Client().send(local);
    };
  }
  // Guards urls_, resolves_ and user_agent_, which are written from different threads.
  std::mutex mutex_;
  std::vector<std::string> urls_, resolves_;
  std::string user_agent_;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Shared by the web tests. music.example has two public addresses, and lan.example resolves to a
// private one so that a redirect can lead there.
const store_fetch::PublicOnlyResolver kResolver(table_lookup(
    {{"music.example", Addrs({"93.184.216.34", "2606:2800:220:1::1"})}, {"lan.example", Addrs({"10.0.0.5"})}}));

// Gives status, content type and the first 40 bytes of the body, or the error text. The cut keeps
// multi-megabyte answers out of the test output.
std::string text_of(const store_fetch::Result<gateway::GatewayHttpPostResult>& r) {
  return r ? std::to_string(r->status) + " " + r->content_type.value_or("null") + " " + r->body.substr(0, 40)
           : r.error().text();
}

TEST(WebHttpGet, FetchesThroughPinnedPublicAddresses) {
  FakeWeb web;
  auto r = store_fetch::web_http_get_with(WebKind::Page, "https://Music.Example/hop/2", kResolver, web.hop());
  EXPECT_EQ(text_of(r), "200 text/html; charset=utf-8 <html>/page</html>");
  std::lock_guard lock(web.mutex_);
  // Four requests: /hop/2, /hop/1, /hop/0 and /page. Redirects come back through the hop one by
  // one and are not followed inside the client.
  EXPECT_EQ(web.urls_.size(), 4u);
  ASSERT_FALSE(web.resolves_.empty());
  // The pin has the form host:port:addresses, with the host in lower case, both resolved addresses
  // listed and the IPv6 one in brackets. The connection is thereby tied to the addresses that were
  // checked.
  EXPECT_EQ(web.resolves_[0], "music.example:443:93.184.216.34,[2606:2800:220:1::1]");
  EXPECT_EQ(web.user_agent_, "QuillmarshDesktop/1.0 (+https://quillmarsh.net)");
}

TEST(WebHttpGet, RedirectsAndCaps) {
  FakeWeb web;
  // /hop/3 needs four redirects and passes; /hop/4 needs a fifth and is refused. The same
  // oversized body fails as a page and passes as an image, so the cap depends on the kind. A 404
  // is a normal result with its body, not an error.
  const struct {
    const char* path;
    WebKind kind;
    std::string want;  // the whole text, or a part of an error text
  } cases[] = {
      {"/hop/3", WebKind::Page, "200 text/html; charset=utf-8 <html>/page</html>"},  // four redirects
      {"/hop/4", WebKind::Page, "too many redirects"},
      {"/to-http", WebKind::Page, "only https URLs are allowed"},
      {"/to-loopback", WebKind::Page, "URL points at a private address"},
      {"/to-lan-name", WebKind::Page, "lan.example resolves to a private address"},
      {"/big-announced", WebKind::Page, "response is larger than 4 MB"},
      {"/big-chunked", WebKind::Page, "response is larger than 4 MB"},
      {"/big-announced", WebKind::Image, "200 text/html xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"/exact", WebKind::Page, "200 text/html xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"/missing", WebKind::Page, "404 text/plain nope"},
  };
  for (const auto& c : cases) {
    auto r =
        store_fetch::web_http_get_with(c.kind, std::string("https://music.example") + c.path, kResolver, web.hop());
    // A substring match, because error texts may have more around the expected part.
    EXPECT_NE(text_of(r).find(c.want), std::string::npos) << c.path << ": " << text_of(r);
  }
}

TEST(WebHttpGet, RefusedBeforeAnyConnection) {
  // The real client and resolver: none of these may reach the network.
  const std::pair<const char*, const char*> cases[] = {
      {"https://127.0.0.1/", "URL points at a private address"},
      {"https://localhost./x", "URL points at a private address"},
      {"https://[::ffff:192.168.0.1]/", "URL points at a private address"},
      {"http://example.com/", "only https URLs are allowed"},
      {"https://example.com:444/", "URL must use https port 443"},
      {"https://u:p@example.com/", "URL must not include credentials"},
      {"not a url", "invalid URL: "},
  };
  for (const auto& [url, want] : cases) {
    auto r = store_fetch::web_http_get(WebKind::Image, url);
    ASSERT_FALSE(r) << url;
    // Compared by prefix, since the parser's own reason follows "invalid URL: ".
    EXPECT_TRUE(r.error().text().starts_with(want)) << url << ": " << r.error().text();
  }
}

TEST(StoreUrlRule, Table) {
  // Host checks ignore case and a trailing dot, but evilbandcamp.com shows that a matching ending
  // is not enough without the dot before it. Path rules differ by store: /IMG/ is refused for
  // Bandcamp, /Image/ is accepted for Beatport, and /album/ with no name after it is not an album
  // page.
  const struct {
    StoreSource source;
    const char* url;
    const char* error;
  } cases[] = {
      {StoreSource::DiscogsImage, "https://i.discogs.com/anything.jpg", ""},
      {StoreSource::DiscogsImage, "https://I.DISCOGS.COM./x", ""},
      {StoreSource::DiscogsImage, "https://img.discogs.com/x", "only i.discogs.com image URLs are allowed"},
      {StoreSource::DiscogsImage, "http://i.discogs.com/x", "only https Discogs image URLs are allowed"},
      {StoreSource::DiscogsImage, "https://i.discogs.com:8443/x", "Discogs image URL must use https port 443"},
      {StoreSource::DiscogsImage, "https://u@i.discogs.com/x", "Discogs image URL must not include credentials"},
      {StoreSource::BandcampPage, "https://artist.bandcamp.com/album/x", ""},
      {StoreSource::BandcampPage, "https://bandcamp.com/track/x/", ""},
      {StoreSource::BandcampPage, "https://evilbandcamp.com/album/x", "only *.bandcamp.com page URLs are allowed"},
      {StoreSource::BandcampPage, "https://a.bandcamp.com/album/", "Bandcamp URL must be an album or track page"},
      {StoreSource::BandcampImage, "https://f4.bcbits.com/img/a.jpg", ""},
      {StoreSource::BandcampImage, "https://f5.bcbits.com/img/a.jpg", "only f{1..4}.bcbits.com image URLs are allowed"},
      {StoreSource::BandcampImage, "https://f1.bcbits.com/IMG/a.jpg", "Bandcamp image URL must be under /img/"},
      {StoreSource::BeatportPage, "https://www.beatport.com/release/x/1", ""},
      {StoreSource::BeatportPage, "https://shop.beatport.com/release/x/1", "only beatport.com page URLs are allowed"},
      {StoreSource::BeatportPage, "https://beatport.com/label/x", "Beatport URL must be a release or track page"},
      {StoreSource::BeatportImage, "https://geo-media.beatport.com/Image/x.jpg", ""},
      {StoreSource::BeatportImage, "https://media.beatport.com/x.jpg", "Beatport image URL must include an image path"},
      {StoreSource::BeatportImage, "https://cdn.beatport.com/image/x.jpg",
       "only geo-media.beatport.com image URLs are allowed"},
  };
  for (const auto& c : cases) {
    auto r = store_fetch::assert_store_url(c.source, c.url);
    EXPECT_EQ(r ? "" : r.error(), std::string(c.error)) << c.url;
  }
  // Text that cannot be parsed is reported under the name of the source, ahead of its host and
  // path rules.
  EXPECT_TRUE(store_fetch::assert_store_url(StoreSource::BandcampPage, "::")
                  .error()
                  .starts_with("invalid Bandcamp page URL: "));
}

TEST(StoreHttpGet, RedirectsAreHeldToTheStore) {
  FakeWeb web;
  // A redirect inside the store is followed as long as its target passes the same rule:
  // /img/moved.jpg leads to /img/x.jpg.
  auto moved =
      store_fetch::store_http_get_with(StoreSource::BandcampImage, "https://f1.bcbits.com/img/moved.jpg", web.hop());
  EXPECT_EQ(text_of(moved), "200 text/html; charset=utf-8 <html>/img/x.jpg</html>");
  {
    std::lock_guard lock(web.mutex_);
    EXPECT_EQ(web.user_agent_, "QuillmarshBandcampImport/1.0");
  }
  // The dot segments are resolved before the path rule is applied. /img/../to-other-store becomes
  // /to-other-store, which is no longer under /img/.
  auto away = store_fetch::store_http_get_with(StoreSource::BandcampImage,
                                               "https://f1.bcbits.com/img/../to-other-store", web.hop());
  EXPECT_EQ(text_of(away), "Bandcamp image URL must be under /img/");
  // The path climbs out of /release/ in the same way and becomes /to-other-store, which is neither
  // a release nor a track page.
  auto other = store_fetch::store_http_get_with(StoreSource::BeatportPage,
                                                "https://beatport.com/release/a/../../to-other-store", web.hop());
  EXPECT_FALSE(other);
  // /hop/9 would take ten redirects, and the Discogs rule has no path condition, so the redirect
  // limit is what stops it.
  auto loop = store_fetch::store_http_get_with(StoreSource::DiscogsImage, "https://i.discogs.com/hop/9", web.hop());
  EXPECT_NE(text_of(loop).find("too many redirects"), std::string::npos) << text_of(loop);
  // The first URL is allowed and the refusal comes from the redirect target, evil.example.
  auto off =
      store_fetch::store_http_get_with(StoreSource::DiscogsImage, "https://i.discogs.com/to-other-store", web.hop());
  EXPECT_NE(text_of(off).find("only i.discogs.com image URLs are allowed"), std::string::npos) << text_of(off);
  // For a store the host rule already rejects a loopback target, so the text is about the allowed
  // host and not about a private address.
  auto loopback =
      store_fetch::store_http_get_with(StoreSource::DiscogsImage, "https://i.discogs.com/to-loopback", web.hop());
  EXPECT_NE(text_of(loopback).find("only i.discogs.com image URLs are allowed"), std::string::npos);
}

TEST(StoreFetchInvoke, ThroughTheHarness) {
  // Runs the command by name with JSON arguments, which also covers turning "page" and
  // "beatport_image" into their enum values.
  const auto web = qm_test::run_harness({"web_http_get", R"({"kind":"page","url":"https://127.0.0.1/"})"});
  EXPECT_NE(web.out.find("URL points at a private address"), std::string::npos) << web.out << web.err;
  const auto store =
      qm_test::run_harness({"store_http_get", R"({"source":"beatport_image","url":"https://x.example/i"})"});
  EXPECT_NE(store.out.find("only geo-media.beatport.com image URLs are allowed"), std::string::npos) << store.out;
  // An unknown source must fail as a bad argument; "not available" in the output would mean that
  // the command itself was not found.
  const auto bad = qm_test::run_harness({"store_http_get", R"({"source":"amazon","url":"https://x"})"});
  EXPECT_EQ(bad.out.find("not available"), std::string::npos) << bad.out;
}

}  // namespace
