// Reaching a peer through the node: the direct-connection rule, the forward
// and the request/answer exchange on the forwarded port.
#include "previews/dial.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "preview/listen.hpp"
#include "previews/tests/listen_test_support.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fwd = preview_listen::forward;
using preview_listen::search::Json;
using preview_listen::search::Provider;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One entry with the right peer and an address without "p2p-circuit" is enough, whatever relay
// entries stand beside it. Malformed answers must give false instead of throwing.
TEST(HasDirectConn, OnlyANonRelayConnectionToThatPeerCounts) {
  struct Case {
    const char* what;
    Json answer;
    bool want;
  };
  const std::vector<Case> cases = {
      {"direct", Json::parse(R"({"Peers":[{"Peer":"P","Addr":"/ip4/1.2.3.4/tcp/1"}]})"), true},
      {"relay only", Json::parse(R"({"Peers":[{"Peer":"P","Addr":"/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit"}]})"), false},
      {"relay and direct",
       Json::parse(R"({"Peers":[{"Peer":"P","Addr":"/x/p2p-circuit"},{"Peer":"P","Addr":"/ip4/5.6.7.8/tcp/2"}]})"),
       true},
      {"another peer", Json::parse(R"({"Peers":[{"Peer":"Q","Addr":"/ip4/1.2.3.4/tcp/1"}]})"), false},
      {"Peers null", Json::parse(R"({"Peers":null})"), false},
      {"wrong types", Json::parse(R"({"Peers":[{"Peer":1,"Addr":"/a"},{"Peer":"P","Addr":2},"P"]})"), false},
      {"not an object", Json::parse("[1]"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fwd::has_direct_conn(c.answer, "P"), c.want) << c.what;
}

// The text holds one JSON object a line. The Type 0 line has no responses and adds nothing, Q's
// address belongs to another peer, and the middle one of P's three addresses runs through a relay,
// so two remain in their given order.
TEST(ParseFindpeer, ReadsFoundPeerEventsAndDropsRelayAddresses) {
  const std::string text =
      "{\"Type\":0}\n"
      "{\"Type\":2,\"Responses\":[{\"ID\":\"P\",\"Addrs\":[\"/ip4/1.1.1.1/tcp/1\",\"/ip4/2.2.2.2/tcp/2/p2p/R/"
      "p2p-circuit\",\"/ip6/::1/tcp/3\"]},{\"ID\":\"Q\",\"Addrs\":[\"/q\"]}]}\n";
  EXPECT_EQ(fwd::parse_findpeer(text, "P"), (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1", "/ip6/::1/tcp/3"}));
  EXPECT_TRUE(fwd::parse_findpeer(R"({"Type":2,"Responses":[{"ID":"P","Addrs":["/a/p2p-circuit"]}]})", "P").empty());
  EXPECT_TRUE(fwd::parse_findpeer("garbage", "P").empty());
}

// A node for dialing: findpeer, connect and the peer list are given per test.
struct DialNode {
  // The handlers capture this and read the fields when a request arrives, so a test fills the
  // fields before it calls start().
  listen_test::FakeNode node;
  std::string findpeer = "";
  std::string peers = R"({"Peers":[]})";
  std::chrono::milliseconds first_connect_delay{0};
  std::atomic<int> connects{0};

  void start() {
    node.on("routing/findpeer", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(findpeer, "text/plain");
    });
    node.on("swarm/connect", [this](const httplib::Request&, httplib::Response& res) {
      // connects++ yields the old count, so only the first connect sees 0 and sleeps. The counter
      // is atomic because the HTTP server may run handlers on several threads.
      if (connects++ == 0) std::this_thread::sleep_for(first_connect_delay);
      res.set_content("{}", "application/json");
    });
    node.on("swarm/peers", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(peers, "application/json");
    });
    node.start();
  }
};

TEST(DialDirect, RelayAddressesAreNeverDialed) {
  DialNode d;
  d.peers = R"({"Peers":[{"Peer":"P","Addr":"/ip4/9.9.9.9/tcp/4001"}]})";
  d.findpeer = R"({"Type":2,"Responses":[{"ID":"P","Addrs":["/ip4/9.9.9.9/tcp/4001","/r/p2p-circuit"]}]})";
  d.start();
  // Only relay addresses known: looked up as if there were none.
  ASSERT_TRUE(fwd::dial_direct({"P", {"/ip4/1.1.1.1/tcp/1/p2p/R/p2p-circuit"}}));
  EXPECT_EQ(d.node.calls_of("routing/findpeer").size(), 1u);
  auto connects = d.node.calls_of("swarm/connect");
  ASSERT_EQ(connects.size(), 1u);
  // Of the two addresses found, the relay one is dropped and the other goes out with "/p2p/P"
  // added, which ties the connection to that peer id.
  EXPECT_EQ(connects[0].pairs, (Pairs{{"arg", "/ip4/9.9.9.9/tcp/4001/p2p/P"}}));
}

// Every connect here is answered with success, so the connect answer cannot decide the outcome. In
// the "only relayed" row the connect succeeds and the dial still fails, because the peer list
// shows P through a circuit alone.
TEST(DialDirect, OutcomesFollowTheNodesPeerList) {
  struct Case {
    const char* what;
    std::vector<std::string> addrs;
    std::string findpeer;
    std::string peers;
    std::optional<std::string> error;  // none: success
  };
  const std::vector<Case> cases = {
      {"direct connection shows", {"/ip4/1.1.1.1/tcp/1"}, "",
       R"({"Peers":[{"Peer":"P","Addr":"/ip4/1.1.1.1/tcp/1"}]})", std::nullopt},
      {"only relayed", {"/ip4/1.1.1.1/tcp/1"}, "", R"({"Peers":[{"Peer":"P","Addr":"/x/p2p-circuit"}]})",
       "relay-only or unreachable"},
      {"find-peer has only relays", {}, R"({"Type":2,"Responses":[{"ID":"P","Addrs":["/x/p2p-circuit"]}]})",
       R"({"Peers":[]})", "no direct address"},
      {"find-peer knows nothing", {}, "", R"({"Peers":[]})", "no direct address"},
  };
  for (const auto& c : cases) {
    // Each row gets its own node, so no answers carry over from the row before.
    DialNode d;
    d.findpeer = c.findpeer;
    d.peers = c.peers;
    d.start();
    auto r = fwd::dial_direct({"P", c.addrs});
    if (c.error) {
      // This equality holds only if r carries an error and its text matches exactly; a success
      // compares unequal.
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.what;
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    }
  }
}

TEST(DialDirect, TheBudgetIsSharedAndTheSwarmListDecides) {
  DialNode d;
  d.first_connect_delay = 1500ms;  // the first connect outlasts the whole budget
  d.peers = R"({"Peers":[{"Peer":"P","Addr":"/ip4/1.1.1.1/tcp/1"}]})";
  d.start();
  // The 500 ms cover all three addresses together. The first connect is held for 1500 ms, so it
  // uses up the budget and the second and third address are not tried.
  auto r = fwd::dial_direct({"P", {"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2", "/ip4/3.3.3.3/tcp/3"}}, 500ms);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(d.node.calls_of("swarm/connect").size(), 1u) << "no time left for the other two addresses";
  // The peer list is asked even though the budget is spent, and its direct entry for P turns the
  // timed-out connect into a success.
  EXPECT_EQ(d.node.calls_of("swarm/peers").size(), 1u);
}

// Both commands fail, yet the error names swarm/peers: a failed connect is not final, while
// without the list there is nothing to decide by. The text is made of the command, the status line
// and the body.
TEST(DialDirect, AFailedPeerListIsTheError) {
  listen_test::FakeNode node;
  node.on("swarm/connect", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  node.on("swarm/peers", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("down", "text/plain");
  });
  node.start();
  EXPECT_EQ(fwd::dial_direct({"P", {"/ip4/1.1.1.1/tcp/1"}}),
            std::unexpected(std::string("kubo swarm/peers failed: 500 Internal Server Error down")));
}

TEST(DialDirect, PeerIdsAndAddressesArePercentEncoded) {
  // A peer id is outside text (a provider record, the page's lastPeer): it
  // must stay one query value whatever it holds.
  const std::string odd = "P&arg=/evil#x y+z%";
  // With the default answers the lookup finds no address and the peer list is empty. Both dials
  // therefore fail, and their results are dropped because only the requests they send matter here.
  DialNode d;
  d.start();
  (void)fwd::dial_direct({odd, {}});
  auto finds = d.node.calls_of("routing/findpeer");
  ASSERT_EQ(finds.size(), 1u);
  // pairs holds the decoded query. Without encoding, the "&" in the id would start a second arg
  // and the "#" would cut off the rest.
  EXPECT_EQ(finds[0].pairs, (Pairs{{"arg", odd}}));

  (void)fwd::dial_direct({odd, {"/ip4/1.1.1.1/tcp/1?&x=1"}});
  auto connects = d.node.calls_of("swarm/connect");
  // The first dial had no address to connect to, so the one connect seen here comes from the
  // second.
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].pairs, (Pairs{{"arg", "/ip4/1.1.1.1/tcp/1?&x=1/p2p/" + odd}}));
}

TEST(Forward, OpensWithThreeArgsInOrderAndClosesByListenAddress) {
  listen_test::FakeNode node;
  node.on("p2p/forward", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  node.on("p2p/close", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  node.start();
  std::vector<std::function<void()>> background;
  // The callback stores jobs instead of running them, so the test decides when the close is sent.
  auto f = fwd::Forward::open("P&x", [&](std::function<void()> job) { background.push_back(std::move(job)); });
  ASSERT_TRUE(f) << f.error();
  const auto port = (*f)->port();
  EXPECT_NE(port, 0);
  const std::string listen = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  auto opens = node.calls_of("p2p/forward");
  ASSERT_EQ(opens.size(), 1u);
  // All three values share the name arg, so the node can tell them apart only by position:
  // protocol, local listen address, then the target peer.
  EXPECT_EQ(opens[0].pairs, (Pairs{{"arg", "/x/quillmarsh-preview/1"}, {"arg", listen}, {"arg", "/p2p/P&x"}}));
  // Resets the pointer inside the result, which destroys the Forward; its end hands one job to the
  // callback.
  f->reset();
  ASSERT_EQ(background.size(), 1u) << "closing runs in the background";
  background[0]();
  auto closes = node.calls_of("p2p/close");
  ASSERT_EQ(closes.size(), 1u);
  // The listen address singles out this forward. The protocol alone would also match other
  // forwards of the same protocol.
  EXPECT_EQ(closes[0].pairs, (Pairs{{"protocol", "/x/quillmarsh-preview/1"}, {"listen-address", listen}}));
}

TEST(Forward, ARefusedForwardIsTheNodesError) {
  listen_test::FakeNode node;
  node.on("p2p/forward", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("protocol handler not registered", "text/plain");
  });
  node.start();
  // An empty callback will do, since a forward that was not opened has no close to schedule.
  auto f = fwd::Forward::open("P", {});
  EXPECT_EQ(f.error(), "kubo p2p/forward failed: 500 Internal Server Error protocol handler not registered");
  EXPECT_TRUE(node.calls_of("p2p/close").empty()) << "no forward exists, nothing to close";
}

TEST(FreePort, GivesAPortThatCanBeBound) {
  auto port = fwd::free_port();
  ASSERT_TRUE(port) << port.error();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind succeeds only because free_port() keeps no socket of its own on the port it returns.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// A one-connection peer on a free port: reads the request line, then runs `act`.
class PeerStub {
 public:
  // The socket listens before the thread starts, so port() is valid at once and a client that
  // connects early waits in the queue until accept takes it.
  explicit PeerStub(std::function<void(int fd, const std::string& request)> act) {
    const auto listener = qm_test::listen_loopback(1);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this, act] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before a client came; the thread
      // then ends without calling act.
      if (c < 0) return;
      std::string line;
      // Reading one byte at a time stops right at the newline, which is not kept. A client that
      // closes early ends the line as well.
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      // Stored before act runs, so a client that has received an answer finds the request
      // complete.
      request_ = line;
      act(c, line);
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept, as otherwise the join would hang. The
  // descriptor is closed after the join, so its number cannot be reused while the thread still
  // works with it.
  ~PeerStub() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string request() const { return request_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
// test program.
void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

TEST(Ask, SendsTheRequestAndKeepsStreamBytesAfterTheAnswer) {
  const std::string h = listen_test::hash_of(7);
  preview::Answer accepted;
  accepted.files = {{"a.flac", 60000}};
  accepted.file = 0;
  accepted.start_ms = 1000;
  // Answer and stream go out in one send, so the reader may well take in stream bytes while it
  // looks for the end of the answer line.
  PeerStub peer([&](int fd, const std::string&) { send_text(fd, accepted.to_line() + "STREAMBYTES"); });
  auto r = fwd::ask(peer.port(), h, 0, 1500, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->answer, accepted);
  // The stub strips the newline, so it is put back before the comparison.
  EXPECT_EQ(peer.request() + "\n", preview::listen::request_line(h, 0, 1500));
  std::string rest(11, '\0');
  // Reads through the reader that ask() returns, because bytes it has already buffered can no
  // longer be read from the socket.
  ASSERT_TRUE(r->connection->reader->read_exact({reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()}));
  EXPECT_EQ(rest, "STREAMBYTES");
}

// The prefix names the step that failed: "stream: " when no connection could be made, "answer: "
// when the peer was reached but its line was unusable.
TEST(Ask, FailuresCarryTheirStep) {
  const std::string h = listen_test::hash_of(8);
  {
    PeerStub peer([](int fd, const std::string&) { send_text(fd, "{\"v\":2}\n"); });
    auto r = fwd::ask(peer.port(), h, 0, 0, {});
    EXPECT_EQ(r.error(), "answer: unknown protocol version 2");
  }
  {
    // The stub closes the connection after sending, so the line ends in the middle of a word
    // without its newline.
    PeerStub peer([](int fd, const std::string&) { send_text(fd, "{\"v\":1,\"refusal\":\"bu"); });
    auto r = fwd::ask(peer.port(), h, 0, 0, {});
    EXPECT_EQ(r.error(), "answer: answer line too long or cut");
  }
  {
    PeerStub peer([](int fd, const std::string&) { send_text(fd, "{\"v\":1,\"refusal\":\"busy\"}\n"); });
    auto r = fwd::ask(peer.port(), h, 0, 0, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->answer.refusal, preview::Refusal::Busy) << "a refusal is an answer";
  }
  {
    // Nothing listens on the port just picked, so the connect itself is refused.
    auto port = fwd::free_port();
    auto r = fwd::ask(*port, h, 0, 0, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("stream: ")) << r.error();
  }
}

TEST(Ask, AStopWhileThePeerIsSilentEndsTheExchangeAtOnce) {
  std::atomic<bool> stop{false};
  // Keeps the peer's connection open until ask() has returned. If the stub closed earlier, the
  // exchange would end for that reason and not because of the stop.
  std::atomic<bool> release{false};
  PeerStub peer([&](int, const std::string&) {
    while (!release) std::this_thread::sleep_for(10ms);  // says nothing
  });
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = fwd::ask(peer.port(), listen_test::hash_of(9), 0, 0, [&] { return stop.load(); });
  const auto took = std::chrono::steady_clock::now() - began;
  // The join and the release come before the first ASSERT, which may leave the function. A thread
  // still joinable at that point would end the program, and the stub's destructor would wait
  // forever for its silent loop.
  stopper.join();
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "answer: stopped");
  // Well inside the 10 s read time-out it would otherwise wait out.
  EXPECT_LT(took, 5s);
}

TEST(SocketReader, FollowsTheSocketsReceiveTimeOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // 200000 microseconds are 0.2 s. The limit is set on the socket alone and is not passed to the
  // reader.
  const timeval tv{0, 200000};
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  fwd::SocketReader reader(sv[0], {});
  std::uint8_t buf[4];
  auto r = reader.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, preview::io::ErrorKind::TimedOut);
  // The reader stays usable after a time-out, and a read returns what has arrived: two bytes into
  // a buffer of four.
  send_text(sv[1], "ok");
  auto n = reader.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  ::close(sv[1]);
  // A closed peer gives a successful read of 0 bytes, which keeps the end of data apart from the
  // time-out error above.
  EXPECT_EQ(reader.read(buf), 0u) << "end of data";
  ::close(sv[0]);
}

}  // namespace
