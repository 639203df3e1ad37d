// Gateway posts: the URL rule against the gateway-auth base, the header filter
// and the forwarding, against HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <sstream>
#include <thread>

#include "library/gateway.hpp"
#include "testing/http_server.hpp"
#include "testing/test_support.hpp"

namespace {

using qm_test::EnvGuard;

// Folds both outcomes into one string so that a table can hold them: "ok " and the normalised href
// when the URL is accepted, the bare error text when it is refused.
std::string rule(std::string_view url) {
  auto r = gateway::assert_allowed_gateway_url(url);
  return r ? "ok " + r->href() : r.error();
}

TEST(GatewayUrlRule, DefaultBase) {
  // With no value the variable is absent for this test, so the built-in base applies whatever the
  // surrounding environment sets.
  EnvGuard unset(gateway::kAuthBaseVar, std::nullopt);
  const std::string host = "gateway URL is not the configured gateway-auth host";
  const std::string path = "gateway URL path is not under the gateway-auth base";
  // The rule compares parsed URLs, not text. Host case, the default port 443 and backslashes are
  // normalised first, and dot segments are resolved even when written %2e%2e, so /qm/../x is
  // judged as /x. The path must match whole segments: /qm2 begins with the letters of /qm but is
  // not under it. A different scheme or port gives the host error too.
  const std::pair<const char*, std::string> cases[] = {
      {"https://gateway.quillmarsh.net/qm", "ok https://gateway.quillmarsh.net/qm"},
      {"https://gateway.quillmarsh.net/qm/auth/nonce?x=1", "ok https://gateway.quillmarsh.net/qm/auth/nonce?x=1"},
      {"https://GATEWAY.quillmarsh.net:443/qm/a", "ok https://gateway.quillmarsh.net/qm/a"},
      {"https://gateway.quillmarsh.net/qm2", path},
      {"https://gateway.quillmarsh.net/q", path},
      {"https://gateway.quillmarsh.net/", path},
      {"https://gateway.quillmarsh.net/qm/../x", path},
      {"https://gateway.quillmarsh.net/qm/%2e%2e/x", path},
      {"https://evil.example/qm", host},
      {"https://gateway.quillmarsh.net.evil.example/qm", host},
      {"http://gateway.quillmarsh.net/qm", host},
      {"https://gateway.quillmarsh.net:8443/qm", host},
      {"https://user:pw@gateway.quillmarsh.net/qm/a", "ok https://user:pw@gateway.quillmarsh.net/qm/a"},
      {"https://gateway.quillmarsh.net\\qm\\a", "ok https://gateway.quillmarsh.net/qm/a"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(rule(url), want) << url;
  // Just the prefix is compared, since the reason after it comes from the URL parser.
  EXPECT_TRUE(rule("not a url").starts_with("invalid gateway URL: ")) << rule("not a url");
}

TEST(GatewayUrlRule, ConfiguredBase) {
  // Trailing slashes on the base are dropped before the segment test, so /qm/// admits /qm/a and
  // still refuses /qm2. A base without a path admits paths on its own host and port, and port 80
  // equals no port for http.
  const struct {
    const char* base;
    const char* url;
    bool ok;
  } cases[] = {
      {"https://gateway.quillmarsh.net/qm///", "https://gateway.quillmarsh.net/qm/a", true},
      {"https://gateway.quillmarsh.net/qm///", "https://gateway.quillmarsh.net/qm2", false},
      {"   ", "https://gateway.quillmarsh.net/qm/a", true},  // blank: the default
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/anything", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/anything", false},
      {"http://127.0.0.1:80/qm", "http://127.0.0.1/qm", true},
  };
  for (const auto& c : cases) {
    // The base changes on each pass within one process, so the rule has to read the variable on
    // every call. A value cached from the first case would break the later ones.
    EnvGuard env(gateway::kAuthBaseVar, std::string(c.base));
    EXPECT_EQ(rule(c.url).starts_with("ok"), c.ok) << c.base << " " << c.url << ": " << rule(c.url);
  }
  // An unusable base has its own error. The malformed "::" is still reported as a bad URL under
  // it, so the URL is parsed before the base is judged.
  EnvGuard slashes(gateway::kAuthBaseVar, std::string("//"));
  EXPECT_TRUE(rule("https://gateway.quillmarsh.net/qm").starts_with("GATEWAY_AUTH_BASE invalid: "));
  EXPECT_TRUE(rule("::").starts_with("invalid gateway URL: "));
}

TEST(GatewayHeaders, FilterAndInjection) {
  for (const char* name : {"Content-Type", "content-type", "X-QM-Staff-Auth", "x-qm-staff-auth"})
    EXPECT_TRUE(gateway::header_allowed(name)) << name;
  // Letter case is ignored but nothing else is: the trailing space in "content-type " makes it
  // another name.
  for (const char* name : {"", "Authorization", "Cookie", "content-type ", "Host"})
    EXPECT_FALSE(gateway::header_allowed(name)) << name;
  // The explicit length of 3 keeps the zero byte inside the value. A plain literal would end there
  // and leave "a", which holds nothing to refuse.
  const std::pair<std::string, std::string> refused[] = {
      {"Content-Type", "a\r\nX-Evil: 1"},
      {"Content-Type", std::string("a\0b", 3)},
      {"Content-Type", "a\x01"},
      {"Content-Type", "a\x7f"},
      {"Content:Type", "x"},
      {"", "x"},
  };
  for (const auto& [n, v] : refused) EXPECT_FALSE(gateway::check_header(n, v)) << n << "=" << v;
  // Tab is a control character too, but header values may contain it.
  EXPECT_TRUE(gateway::check_header("Content-Type", "text/plain;\tcharset=utf-8"));
}

// A gateway-auth endpoint that records what it was sent.
class AuthServer {
 public:
  // Binding comes before the thread starts, so the port is known at once, and the constructor
  // returns only when the server is running. A test can therefore use base() and post straight
  // away.
  AuthServer() {
    server_.Post(R"(/qm/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread. It records the request before it answers, so a test
        // that has its response also sees that request in last() and hits().
        std::lock_guard lock(mutex_);
        last_ = req;
        ++hits_;
      }
      if (req.path == "/qm/fail") {
        res.status = 500;
        return res.set_content(R"({"error":"boom"})", "application/json");
      }
      // The target is a port where no server of this test listens. If the client followed the
      // redirect, the call would not come back with the 307.
      if (req.path == "/qm/moved") return res.set_redirect("http://127.0.0.1:1/qm/elsewhere", 307);
      // The word "empty" lets a test tell a request without a body from an echoed one.
      res.set_content(req.body.empty() ? std::string("empty") : req.body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The order matters: the thread stays in listen_after_bind until stop() ends it, so joining
  // first would wait for ever.
  ~AuthServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/qm"; }
  // Returns a copy, so the caller can read it without holding the lock while the server goes on.
  httplib::Request last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards last_ and hits_, which server threads write and the test thread reads.
  std::mutex mutex_;
  httplib::Request last_;
  int hits_ = 0;
};

TEST(GatewayPost, ForwardsAndAnswersAnyStatus) {
  AuthServer server;
  EnvGuard env(gateway::kAuthBaseVar, server.base());
  // Zero and 255 show that the body travels as bytes, neither cut at a zero nor converted as text.
  const std::vector<std::uint8_t> body = {0, 1, 2, 255, 'x'};
  // The Cookie value contains a line break that check_header refuses. The call still succeeds, so
  // names must be filtered before values are checked.
  auto r = gateway::gateway_http_post(server.base() + "/echo",
                                      gateway::HeaderList{{"content-TYPE", "application/x-test"},
                                                          {"X-QM-Staff-Auth", "secret"},
                                                          {"Authorization", "Bearer dropped"},
                                                          {"Cookie", "bad\r\nvalue is dropped, not refused"}},
                                      body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_type, "application/octet-stream");
  // The length is given because the body starts with a zero byte.
  EXPECT_EQ(r->body, std::string("\0\1\2\xff"
                                 "x",
                                 5));
  const auto req = server.last();
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/x-test");
  EXPECT_EQ(req.get_header_value("X-QM-Staff-Auth"), "secret");
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_FALSE(req.has_header("Cookie"));
  // The caller passed no User-Agent, so the HTTP client must not add one of its own.
  EXPECT_FALSE(req.has_header("User-Agent"));
  EXPECT_EQ(shell::Json(*r).dump(),
            R"({"status":200,"contentType":"application/octet-stream","body":[0,1,2,255,120]})");

  // An empty array is no body.
  auto empty = gateway::gateway_http_post(server.base() + "/echo", std::nullopt, std::vector<std::uint8_t>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "empty");

  auto failed = gateway::gateway_http_post(server.base() + "/fail", std::nullopt, std::nullopt);
  ASSERT_TRUE(failed);
  // A 500 is still an answer and arrives as a result. The error side is for calls that are refused
  // or get no answer.
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->content_type, "application/json");
  EXPECT_EQ(failed->body, R"({"error":"boom"})");

  // A redirect comes back as it is: the body and the secret go nowhere else.
  auto moved = gateway::gateway_http_post(server.base() + "/moved", gateway::HeaderList{{"X-QM-Staff-Auth", "s"}},
                                          std::vector<std::uint8_t>{1});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, 307);
}

TEST(GatewayPost, RefusedBeforeAnyRequest) {
  AuthServer server;
  EnvGuard env(gateway::kAuthBaseVar, server.base());
  const int before = server.hits();
  // This header passes the name filter, so its value is checked and the line break refuses the
  // whole call instead of dropping the header.
  auto injected = gateway::gateway_http_post(
      server.base() + "/echo", gateway::HeaderList{{"X-QM-Staff-Auth", "s\r\nX-Admin: yes"}}, std::nullopt);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text(), "invalid header value");
  auto outside = gateway::gateway_http_post("http://127.0.0.1:1/qm/x", std::nullopt, std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "gateway URL is not the configured gateway-auth host");
  // An unchanged count proves that both refusals came before anything was sent.
  EXPECT_EQ(server.hits(), before);
}

TEST(GatewayPost, ContentTypeRule) {
  // A missing header and a value with bytes outside ASCII both give no content type. A header that
  // is present but blank gives an empty string, and an inner tab is kept.
  const struct {
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"Content-Type: text/html; charset=\xc3\xa9\r\n", std::nullopt},
      {"", std::nullopt},
      {"Content-Type: \r\n", ""},
      {"Content-Type: a\tb\r\n", "a\tb"},
  };
  for (const auto& c : cases) {
    qm_test::ScriptedServer server({qm_test::ScriptedServer::answer("200 OK", "x", c.header)});
    EnvGuard env(gateway::kAuthBaseVar, "http://127.0.0.1:" + std::to_string(server.port()));
    auto r = gateway::gateway_http_post(server.url("/p"), std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content_type, c.want) << c.header;
  }
}

TEST(GatewayPostResult, TextFormIsTheTreeForm) {
  // All 256 values cover numbers of one, two and three digits in the body array.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // The cases take the status at 0 and 65535, a content type that is missing or empty, and one
  // whose quotes and backslash need escaping.
  const gateway::GatewayHttpPostResult cases[] = {
      {200, "application/octet-stream", ""},
      {0, std::nullopt, every_byte},
      {65535, "", "x"},
      {404, R"(text/plain; name="a\b")", std::string("\0\x80\xFF", 3)},
  };
  for (const auto& r : cases) EXPECT_EQ(gateway::json_text(r), shell::Json(r).dump()) << r.status;
}

// The harness's peak memory for a byte answer: the answer is written from the
// bytes, not built as one JSON value a byte (about 50 bytes each).
TEST(GatewayPost, ByteAnswerMemoryStaysNearTheBody) {
  // The body is 24 MiB. At about 50 bytes for each JSON value a tree would take some 1200 MiB, far
  // over the limit of 8 * 24 = 192 MiB checked below.
  constexpr std::size_t kBody = 24u << 20;
  std::string body(kBody, '\0');
  // The seed must not be zero, because xorshift would then yield zeros for ever. A fixed seed
  // gives the same body on every run.
  std::uint64_t x = 88172645463325252ull;  // xorshift: every byte value, no pattern
  for (auto& c : body) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  httplib::Server server;
  server.Post("/qm/big", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/qm";
  const auto run = qm_test::run_harness({"gateway_http_post", shell::Json({{"url", base + "/big"}}).dump()}, "",
                                        {{gateway::kAuthBaseVar, base}});
  // The handler reads body by reference, so the server has to be finished before body is moved
  // into the expected result below.
  server.stop();
  thread.join();
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  ASSERT_EQ(run.status, 0) << run.err;
  // A plain comparison keeps a mismatch from printing both texts in full; the first 200 characters
  // are enough.
  EXPECT_TRUE(run.out ==
              gateway::json_text(gateway::GatewayHttpPostResult{200, "application/octet-stream", std::move(body)}) +
                  "\n")
      << run.out.substr(0, 200);
  // Linux reports ru_maxrss in KiB. For children it is the largest single process waited for so
  // far, not a sum, so the test's own copies of the body do not count.
  const std::size_t peak = static_cast<std::size_t>(children.ru_maxrss) * 1024;
  EXPECT_LT(peak, 8 * kBody) << "peak " << (peak >> 20) << " MiB for a body of " << (kBody >> 20) << " MiB";
}

TEST(GatewayPost, ThroughTheHarness) {
  AuthServer server;
  const auto run = qm_test::run_harness(
      {"gateway_http_post",
       shell::Json({{"url", server.base() + "/echo"}, {"headers", {{"Content-Type", "t/x"}}}, {"body", {104, 105}}})
           .dump()},
      "", {{gateway::kAuthBaseVar, server.base()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"({"status":200,"contentType":"application/octet-stream","body":[104,105]})"),
            std::string::npos)
      << run.out;
}

}  // namespace
