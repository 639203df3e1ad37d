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

// A stereo tone of that many seconds as the host would stream it.
std::string tone_webm(int seconds) {
  static qm_test::TempDir dir("wiring");
  const auto flac = dir / fmt::format("tone{}.flac", seconds), webm = dir / fmt::format("tone{}.webm", seconds);
  EXPECT_EQ(qm_test::run_program({"sox", "-n", "-r", "48000", "-c", "2", flac.string(), "synth",
                                  std::to_string(seconds), "sine", "440",
                                  "sine", "660", "vol", "0.5"})
                .status,
            0);
  EXPECT_EQ(qm_test::run_to_file({std::string(QM_BIN_DIR) + "/preview-encode", flac.string(), "0"}, webm), 0);
  return qm_test::slurp(webm);
}

// Listens on the forward's port and serves each connection as the node
// would pass it on: reads the request line, then sends the reply.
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
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this, reply = std::move(reply)] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(line);
        }
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        while (::read(c, &ch, 1) == 1) {
        }
        ::close(c);
      }
    });
  }
  ~ForwardedPeer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// One session against the fake node and a peer whose reply is given; the
// events' payloads in order.
struct Outcome {
  std::vector<shell::Json> events;
  std::vector<std::string> requests;
  std::vector<std::string> forwards;
  std::vector<listen_test::NodeCall> closes;
  std::vector<double> played;
};

Outcome run_session(const std::string& hash, const std::string& reply, bool stop_when_heard = false) {
  listen_test::FakeNode node;
  ForwardedPeer peer;
  std::mutex mutex;
  Outcome out;
  node.on("swarm/connect", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "x"); });
  node.on("swarm/peers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Peers":[{"Peer":"P1","Addr":"/ip4/192.0.2.7/tcp/4001"}]})", "application/json");
  });
  node.on("p2p/forward", [&](const httplib::Request& req, httplib::Response& res) {
    // The listen address is the second arg: "/ip4/127.0.0.1/tcp/PORT".
    const std::string listen = req.get_param_value("arg", 1);
    {
      std::lock_guard lock(mutex);
      out.forwards.push_back(listen);
    }
    peer.serve(static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind('/') + 1))), reply);
    res.set_content("", "text/plain");
  });
  node.on("p2p/close", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  // No routing/findprovs here: a search after the kept peer fails at once.
  node.start();

  audio_out::FakeDeviceSpec spec;
  spec.name = "default";
  audio_out::FakeHost device({spec}, 0);
  audio_out::OutputHost* previous = preview_listen::audio::set_output_host(&device);
  std::atomic<bool> over{false};
  preview_listen::Session s;
  std::thread pacer([&, stop = s.stop] {
    while (!over)
      if (device.wait_running(100ms)) {
        device.pace(960);
        break;
      }
    // A stop from the page while the peer's stream plays.
    while (stop_when_heard && !over) {
      const auto p = device.played();
      if (std::any_of(p.begin(), p.end(), [](double v) { return v != 0.0; })) {
        stop->store(true);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  search::keep_found(hash, {{"P1", {"/ip4/192.0.2.7/tcp/4001"}}}, search::Clock::now());
  std::ostringstream events;
  auto host = std::make_shared<lib::HeadlessHost>(events);
  shell::AppHandle app(host);
  s.content_hash = hash;
  s.id = 77;
  const auto stop = s.stop;
  preview_listen::run(std::move(s), nullptr, preview_listen::real_ops(app, stop));
  over = true;
  pacer.join();
  preview_listen::audio::set_output_host(previous);

  std::istringstream in(events.str());
  for (std::string line; std::getline(in, line);) out.events.push_back(shell::Json::parse(line)["payload"]);
  out.requests = peer.requests();
  EXPECT_TRUE(qm_test::eventually([&] { return node.calls_of("p2p/close").size() == out.forwards.size(); }, 10s));
  out.closes = node.calls_of("p2p/close");
  out.played = device.played();
  host->runtime().shutdown();
  return out;
}

TEST(SessionWiring, AKeptPeerIsDialedForwardedAskedAndPlayed) {
  preview::Answer accepted;
  accepted.files = {{"tone.flac", 1000}, {"<b>\"two\"</b>.mp3", 5}};
  accepted.file = 0;
  accepted.start_ms = 0;
  preview::Answer busy;
  busy.refusal = preview::Refusal::Busy;
  const std::string webm = tone_webm(1);
  struct Case {
    const char* what;
    std::string reply;
    std::string final_state;
    shell::Json message;
    bool audible;
    std::size_t asks;
  };
  const std::vector<Case> cases = {
      {"a good stream plays to its end", accepted.to_line() + webm, "ended", nullptr, true, 1},
      {"a broken stream is dropped and nobody else answers", accepted.to_line() + "not webm at all",
       "error", preview_listen::kDroppedText, false, 1},
      {"a stream cut short is dropped", accepted.to_line() + webm.substr(0, webm.size() / 3), "error",
       preview_listen::kDroppedText, true, 1},
      {"a wrong answer line is a miss", "{\"v\":1,\"file\":9}\n", "unavailable", nullptr, false, 1},
      // The first kept peer is asked again three times, on the same forward.
      {"busy after three retries is a miss", busy.to_line(), "unavailable", nullptr, false, 4},
  };
  unsigned n = 5000;
  for (const auto& c : cases) {
    const std::string hash = listen_test::hash_of(++n);
    const Outcome o = run_session(hash, c.reply);
    ASSERT_GE(o.events.size(), 3u) << c.what;
    EXPECT_EQ(o.events[0]["state"], "finding") << c.what;
    EXPECT_EQ(o.events[1]["state"], "connecting") << c.what;
    EXPECT_EQ(o.events.back()["state"], c.final_state) << c.what << ": " << o.events.back();
    EXPECT_EQ(o.events.back()["message"], c.message) << c.what;
    ASSERT_EQ(o.requests.size(), c.asks) << c.what;
    for (const auto& r : o.requests) EXPECT_EQ(r + "\n", preview::listen::request_line(hash, 0, 0)) << c.what;
    EXPECT_EQ(o.forwards.size(), 1u) << c.what;
    // Every forward opened was closed by its listen address.
    ASSERT_EQ(o.closes.size(), o.forwards.size()) << c.what;
    for (std::size_t i = 0; i < o.closes.size(); ++i) EXPECT_EQ(o.closes[i].pairs.at(1).second, o.forwards[i]);
    const auto heard = std::count_if(o.played.begin(), o.played.end(), [](double v) { return v != 0.0; });
    EXPECT_EQ(heard > 0, c.audible) << c.what;
    if (c.final_state == "ended") {
      EXPECT_GT(heard, 48000) << c.what;
      // A peer's file names reach the page as JSON data.
      EXPECT_EQ(o.events.back()["files"][1]["name"], "<b>\"two\"</b>.mp3");
      auto kept = search::cache_get(hash, search::Clock::now());
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->files, accepted.files) << "the peer that played is kept with the answer's list";
    }
  }
  // Stopped while it plays (a stream longer than the playback's buffer, so
  // decoding still runs): "stopped" at the position reached, the forward closed.
  preview::Answer longer = accepted;
  longer.files[0].duration_ms = 6000;
  const Outcome o = run_session(listen_test::hash_of(5100), longer.to_line() + tone_webm(6), true);
  ASSERT_FALSE(o.events.empty());
  EXPECT_EQ(o.events.back()["state"], "stopped") << o.events.back();
  EXPECT_LT(o.events.back()["positionMs"].get<std::uint64_t>(), 6000u);
  EXPECT_EQ(o.closes.size(), 1u);
}

}  // namespace
