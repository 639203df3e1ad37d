// The session with the program's own operations end to end on one machine:
// a fake node API that opens the forward by listening on the port it is
// given (as the node does), a peer behind it that answers and streams a real
// WebM/Opus tone, and the playback on the scripted output host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "desktop/headless_host.hpp"
#include "preview/listen.hpp"
#include "previews/audio/fake_host.hpp"
#include "previews/audio/playback.hpp"
#include "previews/session.hpp"
#include "previews/tests/listen_test_support.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace search = preview_listen::search;

// A one-second stereo tone as the host would stream it.
std::string tone_webm() {
  static qm_test::TempDir dir("wiring");
  const auto flac = dir / "tone.flac", webm = dir / "tone.webm";
  EXPECT_EQ(qm_test::run_program({"sox", "-n", "-r", "48000", "-c", "2", flac.string(), "synth", "1", "sine", "440",
                                  "sine", "660", "vol", "0.5"})
                .status,
            0);
  EXPECT_EQ(qm_test::run_to_file({std::string(QM_BIN_DIR) + "/preview-encode", flac.string(), "0"}, webm), 0);
  return qm_test::slurp(webm);
}

// Listens on the forward's port and serves one connection: the request line,
// then the answer and the stream.
class ForwardedPeer {
 public:
  void serve(std::uint16_t port, std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      request_ = line;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::read(c, &ch, 1) == 1) {
      }
      ::close(c);
    });
  }
  ~ForwardedPeer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string request() const { return request_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  std::string request_;
};

TEST(SessionWiring, AKeptPeerIsDialedForwardedAskedAndPlayedToTheEnd) {
  const std::string hash = listen_test::hash_of(5001);
  preview::Answer answer;
  answer.files = {{"tone.flac", 1000}, {"<b>\"two\"</b>.mp3", 5}};
  answer.file = 0;
  answer.start_ms = 0;
  const std::string reply = answer.to_line() + tone_webm();

  listen_test::FakeNode node;
  ForwardedPeer peer;
  std::mutex mutex;
  std::vector<std::string> forwards;
  node.on("swarm/connect", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "x"); });
  node.on("swarm/peers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Peers":[{"Peer":"P1","Addr":"/ip4/192.0.2.7/tcp/4001"}]})", "application/json");
  });
  node.on("p2p/forward", [&](const httplib::Request& req, httplib::Response& res) {
    // The listen address is the second arg: "/ip4/127.0.0.1/tcp/PORT".
    const std::string listen = req.get_param_value("arg", 1);
    {
      std::lock_guard lock(mutex);
      forwards.push_back(listen);
    }
    peer.serve(static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind('/') + 1))), reply);
    res.set_content("", "text/plain");
  });
  node.on("p2p/close", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  node.start();

  audio_out::FakeDeviceSpec spec;
  spec.name = "default";
  audio_out::FakeHost device({spec}, 0);
  audio_out::OutputHost* previous = preview_listen::audio::set_output_host(&device);
  std::thread pacer([&] {
    if (device.wait_running(20s)) device.pace(960);
  });

  search::keep_found(hash, {{"P1", {"/ip4/192.0.2.7/tcp/4001"}}}, search::Clock::now());
  std::ostringstream events;
  auto host = std::make_shared<lib::HeadlessHost>(events);
  shell::AppHandle app(host);
  preview_listen::Session s;
  s.content_hash = hash;
  s.id = 77;
  const auto stop = s.stop;
  preview_listen::run(std::move(s), nullptr, preview_listen::real_ops(app, stop));
  pacer.join();
  preview_listen::audio::set_output_host(previous);

  std::vector<std::string> states;
  shell::Json last;
  std::istringstream in(events.str());
  for (std::string line; std::getline(in, line);) {
    last = shell::Json::parse(line)["payload"];
    states.push_back(last["state"]);
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "finding");
  EXPECT_EQ(states[1], "connecting");
  EXPECT_EQ(states[2], "playing");
  EXPECT_EQ(states.back(), "ended") << last;
  EXPECT_EQ(last["files"][1]["name"], "<b>\"two\"</b>.mp3");
  EXPECT_EQ(peer.request() + "\n", preview::listen::request_line(hash, 0, 0));
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_TRUE(qm_test::eventually([&] { return node.calls_of("p2p/close").size() == 1; }, 10s));
  EXPECT_EQ(node.calls_of("p2p/close")[0].pairs[1].second, forwards[0]);
  // The tone reached the device.
  const auto played = device.played();
  EXPECT_GT(std::count_if(played.begin(), played.end(), [](double v) { return v != 0.0; }), 48000);
  // The peer that played moved to the front, with the answer's list.
  auto kept = search::cache_get(hash, search::Clock::now());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->files, answer.files);
  host->runtime().shutdown();
}

}  // namespace
