/*
 * Runs the client in base::http end to end against servers on loopback: cpp-httplib ones for
 * well-formed answers, raw sockets for malformed or absent ones, and TLS ones whose certificates
 * openssl makes on the spot. A typical test registers handlers, starts the server, fills a
 * Request, sends it, and checks either the Response or the Error's kind and text. Handlers run on
 * server threads, so what they record is atomic or read after the answer is back. The trust store
 * tests also read process-wide load counters, and one test starts this same binary again as a
 * child in its own mount namespace.
 */
#include "base/http.hpp"
#include "base/text.hpp"

#include "tls_test_support.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::http::Client;
using base::http::Error;
using base::http::Request;

// A cpp-httplib server on 127.0.0.1 with a free port, served on its own thread.
class TestServer {
 public:
  TestServer() = default;
  // Kept apart from the constructor for two reasons: handlers go onto `server` before the loop
  // starts serving, and ASSERT_GT returns from the enclosing function, which a constructor does
  // not allow.
  void start() {
    // Binding before the thread starts means port_ is set by the time start() returns, so url()
    // can be used at once.
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so a stop before that would hang the join.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, which lets the join finish. The thread is not
  // joinable when start() was never called or gave up on the port, and joining it then would
  // throw.
  ~TestServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  // `path` has to begin with a slash, as it is appended straight after the port number.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  // Public so that a test can register its handlers on it directly before calling start().
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// Opens a loopback listener on a port the kernel picks and reports that port through `port`. The
// caller owns the returned descriptor. On failure it returns -1 and leaves *port as it was.
int listen_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port, so tests running side by side do not collide;
  // getsockname() below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  // getsockname() takes the size of the buffer here and writes back the size of the address.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port that accepts connections (through the backlog) and never answers.
struct SilentPort {
  // The kernel completes the TCP handshake for a listening socket without an accept(), so a client
  // connects at once and then waits for an answer. That makes this fit for testing the overall
  // timeout and cancelling, not the connect timeout.
  SilentPort() { fd = listen_socket(&port); }
  ~SilentPort() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  int fd = -1;
  int port = 0;
};

// A port nobody listens on.
int closed_port() {
  // Lets the kernel pick a free port and gives it up again. With no listener there, a connect is
  // refused immediately instead of running into a timeout.
  int port = 0;
  int fd = listen_socket(&port);
  ::close(fd);
  return port;
}

// Answers each connection with fixed bytes, for answers no well-behaved server gives.
class RawServer {
 public:
  // The answer is sent byte for byte as given, so the caller writes the status line, the headers
  // and the blank line itself. The socket is listening before the thread starts, so a request made
  // right after construction waits in the backlog.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = listen_socket(&port_);
    thread_ = std::thread([this] { run(); });
  }
  // The loop polls fd_, so the thread has to be finished before the descriptor is closed;
  // otherwise the number could be reused while the loop still polls it.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void run() {
    // Handles one connection at a time, and the 50 ms poll brings the loop back to look at stop_
    // even when no client connects. A blocking accept would leave the destructor waiting in
    // join().
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      // Reads up to the blank line that ends the request head before answering. Closing a socket
      // with unread input makes TCP reset the connection, which could cost the client the answer.
      // A request body is not waited for, which is enough for the GET requests sent here.
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        // Gives up on a client that stays quiet for two seconds, so that it cannot hold up the
        // destructor's join() without end.
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while the loop reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process.
  // Several tests hang up in the middle of an answer, so the signal is ignored and the write fails
  // with an error instead.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  // GoogleTest builds a new fixture object for each test, so no test gets a Client that another
  // one has used.
  Client client;
};

// Covers the plain path and the rules of header(): names match in any case, a repeated header
// yields its first value, and an absent one yields nullopt instead of an empty string.
TEST_F(HttpClientTest, StatusReasonHeadersAndBody) {
  TestServer s;
  s.server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Multi", "first");
    res.set_header("X-Multi", "second");
    // Echoing the token shows that a value with a space and a semicolon reaches the server
    // unchanged.
    res.set_header("X-Echo", req.get_header_value("X-Token"));
    res.set_content("hi there", "text/plain");
  });
  s.start();

  Request r;
  r.url = s.url("/hello");
  r.headers = {{"X-Token", "a b;c"}};
  auto res = client.send(r);
  // GoogleTest evaluates the streamed message only when the assertion fails, so res.error() is not
  // touched on success, when there is no error to read.
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, "hi there");
  EXPECT_EQ(res->header("x-multi"), "first");
  EXPECT_EQ(res->header("X-ECHO"), "a b;c");
  EXPECT_EQ(res->header("content-type"), "text/plain");
  EXPECT_EQ(res->header("x-missing"), std::nullopt);
  EXPECT_EQ(res->effective_url, r.url);
}

// A phrase in the status line wins. If it is missing or blank, the standard phrase for the code is
// used, and for a code without one, such as 599, the reason is empty. Bytes that are not UTF-8
// become U+FFFD one by one: FF and C3 at the end of the 500 line give two replacement characters,
// EF BF BD twice.
TEST_F(HttpClientTest, ReasonPhraseFromStatusLineOrStandard) {
  struct Case {
    std::string status_line;
    long status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 299 Fine Thanks", 299, "Fine Thanks"},
      {"HTTP/1.1 404", 404, "Not Found"},
      {"HTTP/1.1 418 ", 418, "I'm a teapot"},
      {"HTTP/1.1 599", 599, ""},
      {"HTTP/1.1 500 Bad \xFF\xC3", 500, "Bad \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The status line is followed by the same head and body in each case, which also shows that an
    // odd status line does not upset the parsing of what comes after it.
    RawServer raw(c.status_line + "\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok");
    Request r;
    r.url = raw.url();
    auto res = client.send(r);
    ASSERT_TRUE(res) << c.status_line << ": " << res.error().text;
    EXPECT_EQ(res->status, c.status) << c.status_line;
    EXPECT_EQ(res->reason, c.reason) << c.status_line;
    EXPECT_EQ(res->body, "ok");
    EXPECT_EQ(res->header("x-a"), "1");
  }
  EXPECT_EQ(base::http::reason_phrase(204), "No Content");
  EXPECT_EQ(base::http::reason_phrase(999), "");
}

// Both heads arrive on one connection in a single write. The headers of the interim 100 answer
// have to be dropped when the real status line comes, or X-Interim would show up in the result.
TEST_F(HttpClientTest, HeadersAreThoseOfTheFinalAnswer) {
  RawServer raw(
      "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\ndone");
  Request r;
  r.url = raw.url();
  auto res = client.send(r);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("x-interim"), std::nullopt);
  EXPECT_EQ(res->header("x-final"), "yes");
  EXPECT_EQ(res->body, "done");
}

// Checks the order of the callbacks, and that a body handed to on_body is not also collected in
// the Response.
TEST_F(HttpClientTest, StreamsResponseBodyAfterHead) {
  TestServer s;
  s.server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 5; ++i) {
        std::string part = "part" + std::to_string(i) + ";";
        sink.write(part.data(), part.size());
      }
      sink.done();
      return true;
    });
  });
  s.start();

  std::vector<std::string> events;
  std::string streamed;
  Request r;
  r.url = s.url("/stream");
  r.on_head = [&](long status, const base::http::Headers& headers) {
    // The last digit is 1 when headers were already there at the time of the call, so the expected
    // "head 200 1" means on_head runs after the head has been parsed, not at the status line.
    events.push_back("head " + std::to_string(status) + " " + std::to_string(headers.size() > 0));
    return true;
  };
  r.on_body = [&](std::string_view chunk) {
    // How the body is cut into chunks depends on the transport, so consecutive chunks count as one
    // "body" event; one chunk or five give the same list. back() needs a non-empty vector, which
    // holds because on_head has pushed its entry by then.
    if (events.back() != "body") events.push_back("body");
    streamed.append(chunk);
    return true;
  };
  auto res = client.send(r);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(streamed, "part0;part1;part2;part3;part4;");
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 1", "body"}));
}

// Returning false from either callback ends the request with Cancelled, not with a body or
// protocol error, although the transfer is cut short.
TEST_F(HttpClientTest, CallbacksThatSayStopCancel) {
  TestServer s;
  s.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
  });
  s.start();

  Request by_body;
  by_body.url = s.url("/big");
  std::size_t seen = 0;
  by_body.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return false;
  };
  auto res = client.send(by_body);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Cancelled);
  // The body is 1 << 20 = 1048576 bytes. Seeing fewer shows that the client passed on a part and
  // stopped, and did not collect the whole body before calling back.
  EXPECT_LT(seen, std::size_t{1} << 20);

  Request by_head;
  by_head.url = s.url("/big");
  by_head.on_head = [](long, const base::http::Headers&) { return false; };
  res = client.send(by_head);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Cancelled);
}

TEST_F(HttpClientTest, SendsBodiesWholeAndStreamed) {
  TestServer s;
  // The client cannot report what it put on the wire, so the handler returns the method and
  // framing headers it received as X- headers. httplib gives an empty string for a header that was
  // not sent.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_header("X-Length", req.get_header_value("Content-Length"));
    res.set_header("X-Encoding", req.get_header_value("Transfer-Encoding"));
    res.set_header("X-Type", req.get_header_value("Content-Type"));
    res.set_content(req.body, "text/plain");
  };
  s.server.Post("/echo", echo);
  s.server.Put("/echo", echo);
  s.server.Patch("/echo", echo);
  s.start();

  Request post;
  post.method = "POST";
  post.url = s.url("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto res = client.send(post);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, post.body);
  EXPECT_EQ(res->header("x-method"), "POST");
  EXPECT_EQ(res->header("x-type"), "application/json");

  Request empty_put;
  empty_put.method = "PUT";
  empty_put.url = s.url("/echo");
  res = client.send(empty_put);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->header("x-method"), "PUT");
  // A PUT without a body still states a length of zero, so the server does not have to guess
  // whether a body follows.
  EXPECT_EQ(res->header("x-length"), "0");
  EXPECT_EQ(res->header("x-type"), "");  // no content type the caller did not give

  // A reader of unknown length goes out chunked; with a length, as that length.
  const std::string payload(300000, 'q');
  // One pass without body_length and one with it, over the same reader, so only the framing
  // differs between the two uploads.
  for (bool known : {false, true}) {
    // Declared inside the loop so that each upload reads the payload from its start.
    std::size_t offset = 0;
    Request up;
    up.method = "PATCH";
    up.url = s.url("/echo");
    up.body_reader = [&](char* buf, std::size_t len) {
      // Hands out at most 7000 bytes a call, so the client has to cope with a partly filled
      // buffer. Given room for that much, 300000 bytes take 42 calls of 7000 (294000) and one of
      // 6000; any call after that returns 0, which marks the end when no length was given.
      std::size_t n = std::min<std::size_t>({len, payload.size() - offset, 7000});
      std::copy_n(payload.data() + offset, n, buf);
      offset += n;
      return n;
    };
    if (known) up.body_length = payload.size();
    res = client.send(up);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->header("x-method"), "PATCH") << res->status;
    EXPECT_EQ(res->body.size(), payload.size());
    // Compared as a bool so that a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(res->body == payload);
    if (known) {
      EXPECT_EQ(res->header("x-length"), std::to_string(payload.size()));
    } else {
      EXPECT_EQ(res->header("x-encoding"), "chunked");
    }
  }
}

// The descriptors of this process connected to 127.0.0.1:port, with whether
// each is close-on-exec.
std::vector<bool> cloexec_of_connections_to(int port) {
  // Walks /proc/self/fd, where each entry is named after an open descriptor. Client and server
  // share this process, so both ends of a connection are listed, but only the client's end has
  // `port` as its peer port; the server's end sees the client's ephemeral port and is passed over.
  std::vector<bool> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    // Set anew for each descriptor, since getpeername() overwrites it with the length of the
    // address it found.
    socklen_t len = sizeof peer;
    // The call fails for descriptors that are not sockets and for sockets without a peer, such as
    // the listener, which filters them out without a separate check.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

// A child process started while a request runs must not inherit its connection.
TEST_F(HttpClientTest, ConnectionsAreCloseOnExec) {
  TestServer s;
  s.server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  s.start();
  std::vector<bool> seen;
  Request r;
  r.url = s.url("/x");
  r.on_head = [&](long, const base::http::Headers&) {
    // Looked up inside on_head because the connection is certain to be open then; after send()
    // returns it might have been closed.
    seen = cloexec_of_connections_to(s.port());
    return true;
  };
  auto res = client.send(r);
  ASSERT_TRUE(res) << res.error().text;
  // The comparison is with a vector of one element, so it also requires that exactly one
  // connection to the server was open.
  EXPECT_EQ(seen, std::vector<bool>{true});
}

// Pairs each failure with its Error::Kind and checks what the text gives away: the URL is named so
// that a log line is useful, but without its query values.
TEST_F(HttpClientTest, TimeOutAndRefusedConnection) {
  SilentPort silent;
  Request slow;
  slow.url = silent.url();
  // The connect succeeds at once on a silent port, so these 200 ms run out while waiting for the
  // answer.
  slow.timeout = std::chrono::milliseconds(200);
  auto res = client.send(slow);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Timeout) << res.error().text;
  EXPECT_NE(res.error().text.find(slow.url), std::string::npos) << res.error().text;

  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x?token=secret";
  refused.connect_timeout = std::chrono::milliseconds(2000);
  res = client.send(refused);
  ASSERT_FALSE(res);
  // The refusal comes well within the two seconds allowed for connecting, so the kind has to be
  // Connect and not Timeout.
  EXPECT_EQ(res.error().kind, Error::Kind::Connect) << res.error().text;
  EXPECT_NE(res.error().text.find("error sending request for url (http://127.0.0.1:"), std::string::npos)
      << res.error().text;
  // Query values may be secrets; the error text leaves them out.
  EXPECT_EQ(res.error().text.find("secret"), std::string::npos) << res.error().text;

  // A URL of bytes that are not UTF-8 is named with U+FFFD in their place: the
  // text ends up in answers, which are UTF-8.
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/caf\xE9";
  res = client.send(refused);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::text::is_utf8(res.error().text)) << res.error().text;
  EXPECT_NE(res.error().text.find("/caf\xEF\xBF\xBD"), std::string::npos) << res.error().text;
}

// Separates answers without a usable head, which are Protocol errors, from those that fail after a
// good head, which are Body errors. The last case promises 100 bytes, sends 10 and closes.
TEST_F(HttpClientTest, BrokenAnswers) {
  struct Case {
    const char* answer;
    Error::Kind kind;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", Error::Kind::Protocol},
      {"", Error::Kind::Protocol},  // closed without a byte
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", Error::Kind::Body},
  };
  for (const auto& c : cases) {
    RawServer raw(c.answer);
    Request r;
    r.url = raw.url();
    auto res = client.send(r);
    ASSERT_FALSE(res) << c.answer;
    EXPECT_EQ(res.error().kind, c.kind) << c.answer << " -> " << res.error().text;
    EXPECT_FALSE(res.error().text.empty());
  }
}

// A redirect is an ordinary answer to this client: status, Location and body come back as sent,
// and effective_url stays the requested one. The hit counter on /to shows that no second request
// was made behind the caller's back.
TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  TestServer s;
  std::atomic<int> target_hits{0};
  s.server.Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
    res.set_content("moved", "text/plain");
  });
  s.server.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("target", "text/plain");
  });
  s.start();

  Request r;
  r.url = s.url("/from");
  auto res = client.send(r);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->reason, "Found");
  EXPECT_EQ(res->header("location"), "/to");
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(res->effective_url, r.url);
  EXPECT_EQ(target_hits.load(), 0);
}

// CR, LF and NUL in a value, a line break or colon in a name, an empty name, and a method carrying
// extra lines would each change the request's framing or meaning. All have to fail as
// InvalidRequest before a byte goes out.
TEST_F(HttpClientTest, HeaderInjectionIsRefusedBeforeSending) {
  TestServer s;
  std::atomic<int> hits{0};
  s.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  s.start();

  // The value with a NUL is built with an explicit length, 2 + 1 + 4 = 7, because a std::string
  // made from the bare literal would end at the NUL and the case would test nothing.
  struct Case {
    std::string method, name, value;
  } cases[] = {
      {"GET", "X-A", "ok\r\nX-Injected: 1"},
      {"GET", "X-A", "ok\nX-Injected: 1"},
      {"GET", "X-A", "ok\rmore"},
      {"GET", "X-A", std::string("ok\0more", 7)},
      {"GET", "X-A\r\nX-Injected", "1"},
      {"GET", "X-A: b", "1"},
      {"GET", "", "1"},
      {"GET / HTTP/1.1\r\nX-Injected: 1\r\n", "X-A", "1"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = s.url("/");
    r.headers = {{c.name, c.value}};
    auto res = client.send(r);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, Error::Kind::InvalidRequest) << c.name;
  }
  // Checked on the server's side, as an error from send() alone would not show that the request
  // stayed unsent.
  EXPECT_EQ(hits.load(), 0);

  // An empty value is a valid header.
  Request ok;
  ok.url = s.url("/");
  ok.headers = {{"X-Empty", ""}};
  EXPECT_TRUE(client.send(ok));
  // The same counter does move for a valid request, which gives the zero above its meaning.
  EXPECT_EQ(hits.load(), 1);
}

// First shows that loopback hosts are reached although the environment names a proxy, then that
// the proxy does apply to another host. Without the second half, a client that ignored proxies
// altogether would pass.
TEST_F(HttpClientTest, LoopbackBypassesTheProxy) {
  TestServer s;
  s.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  s.start();

  // Nothing listens on this port, so a request sent through the proxy fails to connect, and a
  // successful answer can only have come directly.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // Clears the proxy variables for the length of the test and puts them back on destruction, which
  // also happens when an ASSERT returns early. Variables set outside, such as no_proxy, would
  // otherwise decide the result.
  struct SavedEnv {
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    explicit SavedEnv(std::initializer_list<const char*> names) {
      for (const char* n : names) {
        const char* v = std::getenv(n);
        // The value is copied because the pointer from getenv() need not stay valid once the
        // variable is changed. nullopt records that it was not set, which is different from set
        // but empty.
        saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(n);
      }
    }
    ~SavedEnv() {
      // The 1 tells setenv() to overwrite, which is needed for the variables the test has set
      // itself.
      for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
    }
  } env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("ALL_PROXY", dead_proxy.c_str(), 1);

  for (std::string host : {"127.0.0.1", "localhost"}) {
    Request r;
    r.url = "http://" + host + ":" + std::to_string(s.port()) + "/";
    auto res = client.send(r);
    ASSERT_TRUE(res) << host << ": " << res.error().text;
    EXPECT_EQ(res->body, "direct");
  }

  // IPv6 loopback too, where the machine has it.
  httplib::Server v6;
  v6.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct6", "text/plain"); });
  // On a machine without IPv6 loopback the bind fails, the port is not positive, and this part is
  // left out instead of failing.
  if (int port6 = v6.bind_to_any_port("::1"); port6 > 0) {
    std::thread loop([&] { v6.listen_after_bind(); });
    while (!v6.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Request r;
    r.url = "http://[::1]:" + std::to_string(port6) + "/";
    auto res = client.send(r);
    // Stopped and joined before the assertions: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    v6.stop();
    loop.join();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, "direct6");
  }

  // The proxy is really in force for other hosts: a pinned name goes to the dead proxy.
  Request other;
  other.url = "http://pinned.quillmarsh.test:" + std::to_string(s.port()) + "/";
  // An entry is HOST:PORT:ADDRESS. The pin points at the live server, so if the proxy were skipped
  // the request would succeed; the Connect error below therefore shows that the proxy was used.
  other.resolve = {"pinned.quillmarsh.test:" + std::to_string(s.port()) + ":127.0.0.1"};
  auto res = client.send(other);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Connect) << res.error().text;
}

// The top-level name .test is reserved and does not exist in public DNS, so an answer shows that
// the pin was used. The server echoes the Host header to show that the pinned name, not the
// address, is what it was sent.
TEST_F(HttpClientTest, ResolvePinsAName) {
  TestServer s;
  s.server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  s.start();

  const std::string port = std::to_string(s.port());
  Request r;
  r.url = "http://pinned.quillmarsh.test:" + port + "/";
  r.resolve = {"pinned.quillmarsh.test:" + port + ":127.0.0.1"};
  auto res = client.send(r);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "pinned.quillmarsh.test:" + port);
}

// Covers a flag raised while the client waits for an answer, and one already raised before send()
// is called.
TEST_F(HttpClientTest, CancelFromAnotherThread) {
  SilentPort silent;
  Request r;
  r.url = silent.url();
  // Far longer than the 100 ms before the cancel, so a Timeout cannot be what ends the request.
  r.timeout = std::chrono::seconds(30);
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own copy of the shared_ptr, so the flag stays alive whichever side
  // finishes first.
  std::thread canceller([flag = r.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag->store(true);
  });
  auto res = client.send(r);
  // Joined before any ASSERT, as an early return with a joinable thread would end the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Cancelled) << res.error().text;

  // Already cancelled: nothing is sent at all.
  TestServer s;
  std::atomic<int> hits{0};
  s.server.Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  s.start();
  Request pre;
  pre.url = s.url("/");
  pre.cancel = std::make_shared<std::atomic<bool>>(true);
  res = client.send(pre);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Cancelled);
  EXPECT_EQ(hits.load(), 0);
}

// With head_only, a GET succeeds as soon as the head is in: status and headers are kept, the
// connection is dropped, and neither res->body nor on_body receives any data. Ending the transfer
// on purpose must not surface as Cancelled or as a Body error.
TEST_F(HttpClientTest, HeadOnlyStopsAfterTheHead) {
  TestServer s;
  std::atomic<bool> stopped_early{false};
  s.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("X-Probe", "1");
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      // 4096 blocks of 64 KiB make 256 MiB. A write fails once the client has hung up, and the
      // provider then returns false to end its answer.
      std::string block(64 * 1024, 'z');
      // Far more than any buffer between us; the client must hang up long before the end.
      for (int i = 0; i < 4096; ++i) {
        if (!sink.write(block.data(), block.size())) {
          stopped_early = true;
          return false;
        }
      }
      sink.done();
      return true;
    });
  });
  s.start();

  Request probe;
  probe.url = s.url("/endless");
  probe.head_only = true;
  std::size_t body_bytes = 0;
  probe.on_body = [&](std::string_view chunk) {
    body_bytes += chunk.size();
    return true;
  };
  auto res = client.send(probe);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->header("x-probe"), "1");
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(body_bytes, 0u);

  Request head;
  // httplib routes HEAD to the handlers registered with Get, so the same path answers. The head
  // announces a chunked body that never comes, and the client must not wait for it.
  head.method = "HEAD";
  head.url = s.url("/endless");
  res = client.send(head);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 206);
  EXPECT_TRUE(res->body.empty());
}

// libcurl adds an Accept header of its own unless told not to, so the first case shows that it is
// suppressed. The others show that a header the caller gives, in whatever case, goes out with its
// value and does not bring the other one along.
TEST_F(HttpClientTest, SendsOnlyTheDefaultHeadersItNeeds) {
  TestServer s;
  s.server.Get("/h", [](const httplib::Request& req, httplib::Response& res) {
    std::string seen;
    for (const char* name : {"Accept", "User-Agent"})
      seen += std::string(name) + "=" + (req.has_header(name) ? req.get_header_value(name) : "(none)") + ";";
    res.set_content(seen, "text/plain");
  });
  s.start();
  struct Case {
    base::http::Headers headers;
    std::string seen;
  } cases[] = {
      {{}, "Accept=(none);User-Agent=(none);"},
      {{{"accept", "application/json"}}, "Accept=application/json;User-Agent=(none);"},
      {{{"User-Agent", "qm/1"}}, "Accept=(none);User-Agent=qm/1;"},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = s.url("/h");
    r.headers = c.headers;
    auto res = client.send(r);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, c.seen);
  }
}

// The whole name has to match: neither the prefix "X-" nor a name with a trailing space finds
// anything. With both X-A and x-a in the list the earlier entry wins whatever the spelling asked
// for, and an empty value is found as "", not as nullopt.
TEST(HttpFindHeader, FirstMatchIgnoringCase) {
  const base::http::Headers h = {{"Content-Range", "bytes 0-1/2"}, {"X-A", "1"}, {"x-a", "2"}, {"X-Empty", ""}};
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
  } cases[] = {
      {"content-range", "bytes 0-1/2"},
      {"X-A", "1"},
      {"x-A", "1"},
      {"x-empty", ""},
      {"X-", std::nullopt},
      {"", std::nullopt},
      {"Content-Range ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::http::find_header(h, c.name), c.value) << c.name;
  EXPECT_EQ(base::http::find_header({}, "X-A"), std::nullopt);
}

// A temporary folder, removed with all it holds.
struct TempDir {
  TempDir() {
    // mkdtemp() replaces the six X's in place, so this has to be a writable array and not a
    // pointer to a literal. `path` takes a copy of the result before the array goes out of scope.
    char tmpl[] = "/tmp/qm-tls-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// An HTTPS server on 127.0.0.1 answering /x with its name and the Host it was sent.
class TlsServer {
 public:
  // Registers its handler and starts serving within the constructor, so a finished object is ready
  // for requests. Failure is thrown, as GoogleTest's ASSERT macros cannot be used here. `name` is
  // captured by value because the handler outlives the constructor's argument.
  TlsServer(const std::filesystem::path& cert_chain, const std::filesystem::path& key, std::string name)
      : server_(cert_chain.c_str(), key.c_str()) {
    server_.Get("/x", [name](const httplib::Request& req, httplib::Response& res) {
      res.set_content(name + " " + req.get_header_value("Host"), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the TLS test server could not listen");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No check for joinable() is needed: the destructor runs only for a finished constructor, and
  // that one has started the thread.
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  // A request for https://HOST/x (the default port) whose connection goes to this server.
  Request request(const std::string& host, const std::string& extra_ca_file) const {
    Request r;
    r.url = "https://" + host + "/x";
    // An entry is HOST:PORT:CONNECT-HOST:CONNECT-PORT. Only the TCP connection is redirected; the
    // certificate check and the Host header still go by the URL. So the server can sit on any port
    // while its answer reads "A localhost", without a port number.
    r.connect_to = {host + ":443:127.0.0.1:" + std::to_string(port_)};
    r.extra_ca_file = extra_ca_file;
    r.timeout = std::chrono::seconds(10);
    return r;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// A CA, an intermediate CA it signed, and a certificate for localhost that the
// intermediate signed; `chain` is that certificate followed by the intermediate's.
struct ChainPki {
  // These are only paths: the files stay in the folder given to make_chain_pki and go away with
  // it. `key` is the private key of the localhost certificate, the first one in `chain`.
  std::filesystem::path intermediate, chain, key;
};

// Four openssl runs, each needing files from earlier ones: a key and request for the intermediate,
// the root's signature on it, a key and request for localhost, and the intermediate's signature on
// that. Changing the order breaks the chain.
ChainPki make_chain_pki(const std::filesystem::path& dir) {
  const auto root = qm_tls_test::make_test_pki(dir);  // also leaves ca.key and server.ext there
  const ChainPki p{dir / "intermediate.pem", dir / "chain.pem", dir / "leaf.key"};
  const auto ikey = dir / "intermediate.key", icsr = dir / "intermediate.csr", iext = dir / "intermediate.ext";
  const auto leaf = dir / "leaf.pem", lcsr = dir / "leaf.csr";
  // A certificate may sign others only if it is marked as a CA, so without these extensions the
  // leaf would not verify. The temporary stream is closed at the end of the statement, so the file
  // is complete before openssl reads it.
  std::ofstream(iext) << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ikey.string(),
       "-out", icsr.string(), "-subj", "/CN=qm-test-intermediate"},
      {"openssl", "x509", "-req", "-in", icsr.string(), "-CA", root.ca_cert.string(), "-CAkey",
       (dir / "ca.key").string(), "-CAcreateserial", "-out", p.intermediate.string(), "-days", "2", "-extfile",
       iext.string()},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p.key.string(),
       "-out", lcsr.string(), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", lcsr.string(), "-CA", p.intermediate.string(), "-CAkey", ikey.string(),
       "-CAcreateserial", "-out", leaf.string(), "-days", "2", "-extfile", (dir / "server.ext").string()},
  };
  // Stops at the first failing run, since the later ones would lack their input. step[1] is the
  // openssl subcommand, "req" or "x509".
  for (const auto& step : steps)
    if (qm_tls_test::run_quiet(step) != 0) throw std::runtime_error("openssl failed: " + step[1]);
  // A server has to send its own certificate first and then the one that signed it. The root is
  // left out, so a client can only get it from its own trust settings.
  std::ofstream(p.chain) << std::ifstream(leaf).rdbuf() << std::ifstream(p.intermediate).rdbuf();
  return p;
}

// A file that cannot be opened yields an empty string, which lets the tests print a child's log
// even if it was never written.
std::string file_text(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

// Compared word for word with the client's error text, so these constants depend on curl using
// OpenSSL and on the wording of both libraries.
constexpr std::string_view kUntrusted = "SSL certificate problem: unable to get local issuer certificate";
// This is libcurl's message for an SSL context callback that returns an error, so a CA file that
// does not load makes the request fail there, before any certificate is checked.
constexpr std::string_view kBadCaFile = "error signaled by ssl ctx callback";

// What a request came to: the answering server's body, or the error's text.
std::string outcome(const std::expected<base::http::Response, Error>& res) {
  // Turns success and failure into one string so that a table needs a single expected column. The
  // prefix keeps an error of another kind from matching an expected TLS error with the same text.
  if (!res) return (res.error().kind == Error::Kind::Tls ? "" : "(not a TLS error) ") + res.error().text;
  return res->body;
}

std::string refused(const std::string& host, std::string_view detail) {
  return "error sending request for url (https://" + host + "/x): " + std::string(detail);
}

// Servers of different CAs in one process: each extra file is trusted for its
// own server only, beside the system's store; a file that cannot be read fails
// the request; the host name is checked as without an extra file.
TEST_F(HttpClientTest, ExtraCaFilesTrustOnlyTheirOwnServers) {
  TempDir dir;
  // Each set of certificates needs a folder of its own, because make_test_pki writes fixed names
  // such as ca.key, and a second run in the same place would overwrite the first.
  std::filesystem::create_directories(dir.path / "a");
  std::filesystem::create_directories(dir.path / "b");
  std::filesystem::create_directories(dir.path / "chain");
  const auto a = qm_tls_test::make_test_pki(dir.path / "a");
  const auto b = qm_tls_test::make_test_pki(dir.path / "b");
  const auto chain = make_chain_pki(dir.path / "chain");
  // Has the outer form of a PEM certificate but no decodable content, so it gets further in a
  // parser than the empty file below.
  std::ofstream(dir.path / "garbage.pem")
      << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  std::ofstream(dir.path / "empty.pem").flush();
  TlsServer server_a(a.server_cert, a.server_key, "A");
  TlsServer server_b(b.server_cert, b.server_key, "B");
  TlsServer server_chain(chain.chain, chain.key, "chain");

  // The cases run in this order on one client. Going from A's CA to B's and back to A's shows that
  // what one request trusts neither carries over to the next nor pushes out what was loaded
  // before. Servers A and B both answer for localhost, so in those cases the CA alone decides the
  // outcome.
  const struct Case {
    const char* name;
    const TlsServer& server;
    std::string host, ca_file, outcome;
  } cases[] = {
      {"system store only", server_a, "localhost", "", refused("localhost", kUntrusted)},
      {"A's CA, A's server", server_a, "localhost", a.ca_cert, "A localhost"},
      {"A's CA, B's server", server_b, "localhost", a.ca_cert, refused("localhost", kUntrusted)},
      {"B's CA, B's server", server_b, "localhost", b.ca_cert, "B localhost"},
      {"B's CA, A's server", server_a, "localhost", b.ca_cert, refused("localhost", kUntrusted)},
      {"A's CA again, A's server", server_a, "localhost", a.ca_cert, "A localhost"},
      {"A's CA, a name A's certificate does not hold", server_a, "other.test", a.ca_cert,
       refused("other.test", "SSL: no alternative certificate subject name matches target host name 'other.test'")},
      // curl takes a trusted intermediate as an anchor (partial chains); so does the shared store.
      {"only the intermediate CA, a server sending it", server_chain, "localhost", chain.intermediate,
       "chain localhost"},
      {"missing file", server_a, "localhost", (dir.path / "missing.pem").string(), refused("localhost", kBadCaFile)},
      {"garbage file", server_a, "localhost", (dir.path / "garbage.pem").string(), refused("localhost", kBadCaFile)},
      {"empty file", server_a, "localhost", (dir.path / "empty.pem").string(), refused("localhost", kBadCaFile)},
      {"a folder", server_a, "localhost", dir.path.string(), refused("localhost", kBadCaFile)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(client.send(c.server.request(c.host, c.ca_file))), c.outcome);
  }
}

// A CA file replaced or rewritten at the same path is read again, and only then.
TEST_F(HttpClientTest, ExtraCaFileIsReadAgainWhenItChanges) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "a");
  std::filesystem::create_directories(dir.path / "b");
  const auto a = qm_tls_test::make_test_pki(dir.path / "a");
  const auto b = qm_tls_test::make_test_pki(dir.path / "b");
  TlsServer server_a(a.server_cert, a.server_key, "A");
  TlsServer server_b(b.server_cert, b.server_key, "B");
  const std::string ca_a = file_text(a.ca_cert), ca_b = file_text(b.ca_cert);
  const auto file = dir.path / "extra.pem";

  // Rename puts a new file, with a new inode, at the path in one step. InPlace truncates and
  // rewrites the file that is there, so its inode stays the same.
  enum class Write { Rename, InPlace };
  const struct Step {
    const char* name;
    Write how;
    std::string content, outcome_a, outcome_b;
  } steps[] = {
      {"A's CA", Write::Rename, ca_a, "A localhost", refused("localhost", kUntrusted)},
      {"replaced by B's", Write::Rename, ca_b, refused("localhost", kUntrusted), "B localhost"},
      // Same inode, and perhaps the same size and times: the content tells.
      {"rewritten in place with A's", Write::InPlace, ca_a, "A localhost", refused("localhost", kUntrusted)},
      {"rewritten with both", Write::InPlace, ca_a + ca_b, "A localhost", "B localhost"},
      {"rewritten with garbage", Write::InPlace, "garbage", refused("localhost", kBadCaFile),
       refused("localhost", kBadCaFile)},
      {"rewritten with B's", Write::InPlace, ca_b, refused("localhost", kUntrusted), "B localhost"},
  };
  // The counters cover the whole process, so the test compares with their state here. Six steps of
  // four requests make 24 requests but only five loads: A, B, A, both, and B. The garbage step
  // holds no certificate and does not count.
  const auto before = base::http::trust_store_loads();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.how == Write::Rename) {
      // Written beside the target and then renamed. Both files are in one folder, hence on one
      // file system, which rename() requires.
      std::ofstream(dir.path / "next.pem") << s.content;
      std::filesystem::rename(dir.path / "next.pem", file);
    } else {
      std::ofstream(file, std::ios::trunc) << s.content;
    }
    // Twice each: the second request finds the store the first one read.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(outcome(client.send(server_a.request("localhost", file))), s.outcome_a);
      EXPECT_EQ(outcome(client.send(server_b.request("localhost", file))), s.outcome_b);
    }
  }
  // One read for each content that held certificates.
  EXPECT_EQ(base::http::trust_store_loads().extra - before.extra, 5u);
}

// Many requests at once, with and without an extra file: the system's store is
// read once in the whole process, the extra file once.
TEST_F(HttpClientTest, TrustFilesAreReadOnceForManyRequests) {
  TempDir dir;
  const auto a = qm_tls_test::make_test_pki(dir.path);
  TlsServer server_a(a.server_cert, a.server_key, "A");
  const auto before = base::http::trust_store_loads();
  // 8 threads times 4 rounds times 2 requests give 64 outcomes. The vector has its full size from
  // the start, so the threads write to separate elements without a lock and without a reallocation
  // moving them.
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::string> outcomes(kThreads * kEach * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even slots hold the requests with A's CA, odd ones those without: thread 2 in round 1
        // fills (2 * 4 + 1) * 2 = 18 and 19. All threads share one Client, so send() has to stand
        // being called concurrently.
        outcomes[(t * kEach + i) * 2] = outcome(client.send(server_a.request("localhost", a.ca_cert)));
        outcomes[(t * kEach + i) * 2 + 1] = outcome(client.send(server_a.request("localhost", "")));
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_EQ(outcomes[i], i % 2 ? refused("localhost", kUntrusted) : "A localhost") << i;
  const auto after = base::http::trust_store_loads();
  // An absolute count, not a difference: whatever tests ran earlier in this process, the system's
  // store must have been loaded exactly once. The extra file is counted from `before`, as other
  // tests load files of their own.
  EXPECT_EQ(after.system, 1u);
  EXPECT_EQ(after.extra - before.extra, 1u);
}

// The system's store is the one curl would load: run in a mount namespace
// where the system's bundle also holds a test CA ("S"), by
// SystemStoreStaysTrustedBesideAnExtraFile. QM_HTTP_TEST_SYSTEM_CA holds
// "PORT_S PORT_A CA_FILE_A".
TEST(HttpSystemStoreChild, Requests) {
  // In an ordinary run the variable is not set and the test skips itself; its expectations hold
  // only under the parent's mount.
  const char* spec = std::getenv("QM_HTTP_TEST_SYSTEM_CA");
  if (!spec) GTEST_SKIP() << "run by SystemStoreStaysTrustedBesideAnExtraFile";
  int port_s = 0, port_a = 0;
  std::string ca_a;
  // Extraction stops at white space, so the CA path must not contain any; it is last in the
  // string.
  std::istringstream(spec) >> port_s >> port_a >> ca_a;
  // Does the job of TlsServer::request() from a bare port number, as the server objects live in
  // the parent process. Only the mounts are separate, so the child still reaches the parent's
  // loopback ports.
  auto request = [](int port, const std::string& ca_file) {
    Request r;
    r.url = "https://localhost/x";
    r.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(port)};
    r.extra_ca_file = ca_file;
    r.timeout = std::chrono::seconds(10);
    return r;
  };
  // S's server has to stay trusted when A's file is added, which fails if the extra file replaces
  // the system's store. The last case shows that A's CA does not linger after the requests that
  // named it.
  const struct Case {
    const char* name;
    int port;
    std::string ca_file, outcome;
  } cases[] = {
      {"system store only, S's server", port_s, "", "S localhost"},
      {"A's CA added, S's server", port_s, ca_a, "S localhost"},
      {"A's CA added, A's server", port_a, ca_a, "A localhost"},
      {"system store only, A's server", port_a, "", refused("localhost", kUntrusted)},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(client.send(request(c.port, c.ca_file))), c.outcome);
  }
}

TEST(HttpSystemStore, SystemStoreStaysTrustedBesideAnExtraFile) {
  // Making a mount namespace takes privileges that a container or ordinary user may lack, so the
  // test tries it with a harmless command first and skips if that fails.
  if (qm_tls_test::run_quiet({"unshare", "-m", "true"}) != 0) GTEST_SKIP() << "unshare -m is not permitted here";
  char* system_file = nullptr;
  {
    // Asks libcurl for the path of its default CA bundle; the handle makes no transfer. The path
    // is where the test bundle gets mounted, so a libcurl without a default one fails here.
    std::unique_ptr<CURL, void (*)(CURL*)> probe(curl_easy_init(), curl_easy_cleanup);
    ASSERT_EQ(curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &system_file), CURLE_OK);
    ASSERT_NE(system_file, nullptr);
  }
  TempDir dir;
  std::filesystem::create_directories(dir.path / "s");
  std::filesystem::create_directories(dir.path / "a");
  const auto s = qm_tls_test::make_test_pki(dir.path / "s");
  const auto a = qm_tls_test::make_test_pki(dir.path / "a");
  const auto bundle = dir.path / "bundle.pem";
  // Keeps the system's own certificates and adds S's CA, so the bundle the child sees differs from
  // the real one by a single certificate.
  std::ofstream(bundle) << file_text(system_file) << file_text(s.ca_cert);
  TlsServer server_s(s.server_cert, s.server_key, "S");
  TlsServer server_a(a.server_cert, a.server_key, "A");

  const auto log = dir.path / "child.log";
  // The shell receives the four paths as $0 to $3 (bundle, system bundle, test program, log), so
  // they need no quoting inside the script. The mount exists only in the child's namespace and
  // ends with it. /proc/self/exe is resolved here, because inside the shell it would name the
  // shell, and exec makes the test program's exit status the one returned.
  const int status = qm_tls_test::run_quiet(
      {"unshare", "-m", "env",
       "QM_HTTP_TEST_SYSTEM_CA=" + std::to_string(server_s.port()) + " " + std::to_string(server_a.port()) + " " +
           a.ca_cert.string(),
       "sh", "-c",
       "mount --bind \"$0\" \"$1\" && exec \"$2\" --gtest_filter=HttpSystemStoreChild.Requests >\"$3\" 2>&1",
       bundle.string(), system_file, std::filesystem::read_symlink("/proc/self/exe").string(), log.string()});
  EXPECT_EQ(status, 0) << file_text(log);
  // GoogleTest also exits with 0 when the test was skipped or the filter matched nothing, so the
  // log has to show that one test really passed.
  EXPECT_NE(file_text(log).find("[  PASSED  ] 1 test"), std::string::npos) << file_text(log);
}

// Works byte by byte: letters, digits and - . _ ~ stay, and other bytes become % and two
// upper-case hex digits. The two UTF-8 bytes of one character give two escapes, a space is %20 and
// not +, and a NUL is encoded instead of ending the string.
TEST(HttpPercentEncode, EncodesAllButUnreserved) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g+h%", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::http::percent_encode(c.in), c.out) << c.in;
}

}  // namespace

namespace {

using base::http::FormPart;

// Sends one part from memory and one through a reader in the same form, then checks that both
// arrive whole and that a failing reader stops the request.
TEST_F(HttpClientTest, SendsMultipartFormsWithStreamedParts) {
  TestServer srv;
  std::string type;
  std::vector<httplib::MultipartFormData> parts;
  srv.server.Post("/form", [&](const httplib::Request& req, httplib::Response& res) {
    type = req.get_header_value("Content-Type");
    for (const auto& [n, f] : req.files) parts.push_back(f);
    res.set_content("ok", "text/plain");
  });
  srv.start();
  const std::string big(100000, 'b');
  std::size_t at = 0;
  Request req;
  req.method = "POST";
  req.url = srv.url("/form");
  // The values are positional: name, file name, content type, data held in memory, reader, and the
  // reader's length. A part uses either the data or the reader, and leaves the other empty.
  req.form.push_back({"text", std::nullopt, std::nullopt, "hello", {}, 0});
  req.form.push_back({"file",
                      "dir/a.bin",
                      "application/octet-stream",
                      {},
                      [&](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
                        // Copies no more than what is left, so the last call may fill only part of
                        // the buffer. `at` is not set back after the send, so this reader serves
                        // one request only; the copy made below gets a different reader before it
                        // is sent.
                        const std::size_t n = std::min(len, big.size() - at);
                        std::memcpy(buf, big.data() + at, n);
                        at += n;
                        return n;
                      },
                      big.size()});
  auto r = Client().send(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // The boundary is picked anew by the client, so only the part before it can be compared.
  EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "file");  // httplib's map orders by name
  EXPECT_EQ(parts[0].filename, "dir/a.bin");
  EXPECT_EQ(parts[0].content, big);
  EXPECT_EQ(parts[1].content, "hello");

  // A reader's error ends the request with its text.
  Request failing = req;
  // Index 1 is the file part in the order it was pushed; the sorted order in `parts` above is the
  // server's and does not apply here.
  failing.form[1].reader = [](char*, std::size_t) -> std::expected<std::size_t, std::string> {
    return std::unexpected(std::string("read dir/a.bin: file shrank while being sent"));
  };
  auto f = Client().send(failing);
  ASSERT_FALSE(f);
  // Searched for as a part of the text, since the client may put words of its own around the
  // reader's message.
  EXPECT_NE(f.error().text.find("read dir/a.bin: file shrank while being sent"), std::string::npos) << f.error().text;
}

}  // namespace
