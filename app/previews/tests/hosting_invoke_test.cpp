// Hosting previews through the real dispatch in qm-invoke against the
// stand-in node on its fixed port: record folders, switch hosting on,
// reconcile (offer blocks stored and announced, the listener registered),
// serve a preview to a peer, switch hosting off and reconcile again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "../../../preview/tests/host_fixtures.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "nodes/tests/standin_node.hpp"
#include "preview/listen.hpp"
#include "previews/cells.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// qm-invoke --script fed one line at a time, so the test can act between
// commands while the program (and its preview host) still runs.
class LiveHarness {
 public:
  // Starts the program with its input and output on pipes and its error stream in the events file.
  // Arguments and environment are built before the fork, so the child has little more than system
  // calls left to make.
  LiveHarness(const fs::path& events, const std::vector<std::pair<std::string, std::string>>& env) {
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 and 1
    // stay open. If the child kept the write end of its own input, it would not see the end of
    // input and finish() would hang.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string exe = std::string(QM_BIN_DIR) + "/qm-invoke";
    std::vector<std::string> store;
    for (char** e = environ; *e; ++e) store.emplace_back(*e);
    for (const auto& [k, v] : env) store.push_back(k + "=" + v);
    // These pointers lead into the strings in store, so store must not change from here on. The
    // null entry marks the end of the list for execve.
    std::vector<char*> envp;
    for (auto& e : store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard error becomes the file that events() later searches for JSON lines.
      const int err = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      // execve returns only on failure. _exit then ends the child without running the parent's
      // exit handlers or flushing its copied buffers.
      char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--script"), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  // Harmless after an explicit finish(), since the second call finds pid_ at -1 and just returns
  // the stored status.
  ~LiveHarness() { finish(); }

  // Sends one command as a line and blocks until one line comes back, so commands and answers stay
  // paired. If the program has gone, the result is an "err" object, which makes the caller's
  // comparison fail instead of throwing in the parser.
  json call(const std::string& cmd, const json& args = json::object()) {
    const std::string line = json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json{{"err", "write"}};
    char* got = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&got, &cap, from_);
    std::string text = n > 0 ? std::string(got, static_cast<std::size_t>(n)) : std::string();
    // getline allocates the buffer, and it has to be freed even when no line was read.
    std::free(got);
    return text.empty() ? json{{"err", "no answer"}} : json::parse(text);
  }
  // Closing the program's input is what ends the script, so it must come before waitpid. Returns
  // the exit code, or -1 if the program was ended by a signal.
  int finish() {
    if (pid_ <= 0) return status_;
    ::close(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::FILE* from_ = nullptr;
  int status_ = -1;
};

// Posts to a node, by default the program's own. A transport error or a status other than 200
// comes back as a JSON string and a good answer as parsed JSON, so callers tell them apart by
// type.
json node_call(const std::string& path, const std::string& api = "http://127.0.0.1:15001") {
  base::http::Request req;
  req.method = "POST";
  req.url = api + "/api/v0/" + path;
  req.timeout = 10s;
  auto r = base::http::Client().send(req);
  if (!r) return r.error().text;
  if (r->status != 200) return r->body;
  // With exceptions off, a body that is not JSON becomes a discarded value, which is neither an
  // object nor a string.
  return json::parse(r->body, nullptr, false);
}

class HostingInvoke : public testing::Test {
 protected:
  // The node uses fixed ports, so a test starts only once they are silent. TearDown waits for the
  // same, by which time the harness, a local of the test body, has already ended the program.
  void SetUp() override { ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }
  void TearDown() override { EXPECT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }

  // Picks the HTTP entries whose path matches the command exactly, in journal order, so both the
  // number of calls and their arguments can be checked.
  std::vector<nlohmann::json> calls(const std::string& command) {
    std::vector<nlohmann::json> out;
    for (auto& r : daemon_test::journal(journal_))
      if (r["event"] == "http" && r.value("path", "") == "/api/v0/" + command) out.push_back(r);
    return out;
  }
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    std::istringstream s(qm_test::slurp(events_));
    for (std::string line; std::getline(s, line);) {
      auto j = json::parse(line, nullptr, false);
      // Lines that are not JSON parse to a discarded value and are skipped. The type is tested
      // first because value() throws on anything but an object.
      if (j.is_object() && j.value("event", "") == name) out.push_back(j);
    }
    return out;
  }

  // Declared first, so it is constructed before home_ and destroyed after it.
  daemon_test::PortsLock ports_;
  qm_test::TempDir home_{"previews-invoke"};
  fs::path journal_ = home_ / "journal";
  fs::path events_ = home_ / "events";
};

// Writes a stereo 44100 Hz sine tone in the format the file extension asks for. A failed ASSERT
// leaves only this helper, so the calling test goes on.
void make_audio(const fs::path& out, double seconds) {
  fs::create_directories(out.parent_path());
  ASSERT_EQ(qm_test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-ac",
                                  "2", "-y", out.string()})
                .status,
            0)
      << out;
}

TEST_F(HostingInvoke, ThroughTheHarness) {
  const std::string flac_hash = "0x" + std::string(64, 'f');
  const std::string mp3_hash = "0x" + std::string(63, '3') + "a";
  const std::string empty_hash = "0x" + std::string(64, 'e');
  make_audio(home_ / "albums/flac/01.flac", 3.0);
  make_audio(home_ / "albums/mp3/disc 1/01.mp3", 3.0);
  // A file with an audio name but no content: its folder is recorded and published like the
  // others, yet must not become an offer.
  qm_test::write_text(home_ / "albums/empty/01.mp3", "");
  // The flac album is recorded through this link, so its offer also shows that a linked folder
  // works.
  fs::create_directory_symlink(home_ / "albums/flac", home_ / "albums/link");

  // Another peer's node in the same stand-in network, to reach the program
  // the way a listener does.
  const fs::path net = home_ / "net";
  fs::create_directories(net);
  standin_test::StandinNode peer(home_ / "peer");
  {
    auto cfg = nlohmann::json::parse(qm_test::slurp(home_ / "peer/config"));
    // Written before the start, because the node needs stream mounting switched on to accept the
    // p2p/forward call further down.
    cfg["Experimental"]["Libp2pStreamMounting"] = true;
    qm_test::write_text(home_ / "peer/config", cfg.dump());
  }
  ASSERT_TRUE(peer.start({{"QM_STANDIN_NET", net.string()}}));

  // Hosting starts an uplink test when one is due: keep it on this machine.
  LiveHarness h(events_, {{"HOME", home_.path().string()},
                          {"XDG_DATA_HOME", (home_ / "data").string()},
                          {"XDG_CONFIG_HOME", (home_ / "config").string()},
                          {"QM_STANDIN_NET", net.string()},
                          {"QM_STANDIN_KUBO_JOURNAL", journal_.string()},
                          {"QM_WEB_APP_BASE", "http://127.0.0.1:9"}});
  // No host has been started yet, so the status is null and not a count of 0.
  EXPECT_EQ(h.call("preview_host_status"), json({{"ok", nullptr}}));
  ASSERT_TRUE(h.call("kubo_start").contains("ok"));
  EXPECT_EQ(h.call("preview_map_record", {{"contentHash", flac_hash}, {"dir", (home_ / "albums/link").string()}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("preview_map_record",
                   {{"contentHash", mp3_hash}, {"dir", (home_ / "albums/mp3").string()}, {"subdir", "disc 1"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("preview_map_record", {{"contentHash", empty_hash}, {"dir", (home_ / "albums/empty").string()}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("preview_hosting_set", {{"enabled", true}}), json({{"ok", nullptr}}));
  // A reachability word that is not known is refused as a whole. The next call still reports both
  // offers as added, so this one left none behind.
  EXPECT_EQ(h.call("preview_offers_reconcile", {{"published", {flac_hash, mp3_hash}}, {"reachability", "maybe"}})
                .contains("err"),
            true);

  // The first entry is flac_hash with spaces and capitals and must be normalised to match the
  // recorded one. The folder of empty_hash has nothing to play and the last entry is no hash, so
  // four entries give two offers and no error.
  const json published = {" 0X" + std::string(64, 'F') + " ", mp3_hash, empty_hash, "not a hash"};
  EXPECT_EQ(h.call("preview_offers_reconcile", {{"published", published}, {"reachability", "reachable"}}),
            json({{"ok", {{"offers", 2}, {"added", 2}, {"withdrawn", 0}, {"errors", json::array()}}}}));
  EXPECT_EQ(calls("block/put").size(), 2u);
  // The blocks are already stored when the command answers, but the announcements may follow later
  // and are waited for.
  EXPECT_TRUE(daemon_test::eventually([&] { return calls("routing/provide").size() == 2; }, 20s));
  // Collected in a set because the order of the two announcements is not fixed.
  const std::set<std::string> provided = {calls("routing/provide").at(0)["query"]["arg"][0],
                                          calls("routing/provide").at(1)["query"]["arg"][0]};
  EXPECT_EQ(provided,
            (std::set<std::string>{preview_offers::offer_cid(flac_hash), preview_offers::offer_cid(mp3_hash)}));

  // The node now listens for the protocol and hands streams to the host.
  ASSERT_EQ(calls("p2p/listen").size(), 1u);
  const auto listen_args = calls("p2p/listen").at(0)["query"]["arg"];
  ASSERT_EQ(listen_args.size(), 2u);
  EXPECT_EQ(listen_args[0], "/x/quillmarsh-preview/1");
  // The target holds the host's port, chosen at run time, so it is kept to recognise the same
  // listener in the list and in the later close.
  const std::string target = listen_args[1];
  ASSERT_TRUE(target.starts_with("/ip4/127.0.0.1/tcp/")) << target;
  const int port = std::stoi(target.substr(std::string("/ip4/127.0.0.1/tcp/").size()));
  bool listed = false;
  const json ls = node_call("p2p/ls");
  for (const auto& l : ls["Listeners"])
    if (l.value("TargetAddress", "") == target) listed = true;
  EXPECT_TRUE(listed) << ls;

  // The peer connects to the program's node and forwards a local port to its
  // preview protocol; the program's node puts the peer's id line first.
  const json self = node_call("id");
  ASSERT_TRUE(self.contains("ID") && !self["Addresses"].empty()) << self;
  const std::string self_id = self["ID"];
  const std::string self_addr = self["Addresses"][0];  // with its "/p2p/" part
  const json connected = node_call("swarm/connect?arg=" + base::http::percent_encode(self_addr), peer.api());
  EXPECT_TRUE(connected.contains("Strings")) << self << " " << connected;
  const int local = qm_test::free_port();
  // Sent to the peer's API and not to the program's node: the peer opens the local port and
  // carries its connections over to self_id.
  const json forwarded = node_call("p2p/forward?arg=%2Fx%2Fquillmarsh-preview%2F1&arg=" +
                                       base::http::percent_encode("/ip4/127.0.0.1/tcp/" + std::to_string(local)) +
                                       "&arg=" + base::http::percent_encode("/p2p/" + self_id),
                                   peer.api());
  // Only a string means failure here; an empty body would parse to a discarded value and pass.
  EXPECT_FALSE(forwarded.is_string()) << forwarded;
  (void)port;
  const int fd = fixtures::connect_loopback(local);
  fixtures::send_all(fd, preview::listen::request_line(mp3_hash, 0, 1000) + "\n");
  preview::io::FdReader source(fd, 20s);
  preview::io::BufReader reader(source);
  auto answer = preview::listen::read_answer(reader);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->refusal);
  ASSERT_EQ(answer->files.size(), 1u);
  // The name comes without "disc 1", because that folder was recorded as the subdir.
  EXPECT_EQ(answer->files[0].name, "01.mp3");
  // While reading the answer line the reader may have taken in the start of the stream. Those
  // bytes must come before the rest from the socket, or the file would lack its header.
  std::string webm(reader.buffered().begin(), reader.buffered().end());
  webm += fixtures::read_all(fd);
  ::close(fd);
  qm_test::write_text(home_ / "stream.webm", webm);
  const auto probe = qm_test::run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate",
                                           "-of", "csv=p=0", (home_ / "stream.webm").string()});
  // The source was made at 44100 Hz, so Opus at 48000 Hz shows that the audio was really encoded
  // anew.
  EXPECT_EQ(probe.out, "opus,48000\n") << probe.err;

  const json status = h.call("preview_host_status");
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["active"], 0);

  // The same run again has nothing to do.
  EXPECT_EQ(h.call("preview_offers_reconcile", {{"published", published}, {"reachability", "reachable"}}),
            json({{"ok", {{"offers", 2}, {"added", 0}, {"withdrawn", 0}, {"errors", json::array()}}}}));

  // Hosting off: the listener goes (by its target) and every offer is withdrawn.
  EXPECT_EQ(h.call("preview_hosting_set", {{"enabled", false}}), json({{"ok", nullptr}}));
  // The hashes are still listed as published, but with hosting off that no longer counts: both
  // offers go, even while the reachability is unknown.
  EXPECT_EQ(h.call("preview_offers_reconcile", {{"published", published}, {"reachability", "unknown"}}),
            json({{"ok", {{"offers", 0}, {"added", 0}, {"withdrawn", 2}, {"errors", json::array()}}}}));
  ASSERT_EQ(calls("p2p/close").size(), 1u);
  EXPECT_EQ(calls("p2p/close").at(0)["query"]["target-address"][0], target);
  EXPECT_EQ(calls("block/rm").size(), 2u);
  for (const auto& l : node_call("p2p/ls")["Listeners"]) EXPECT_NE(l.value("TargetAddress", ""), target);
  EXPECT_EQ(h.call("preview_hosting_status"), json({{"ok", {{"hosting", false}, {"offers", 0}}}}));
  // Waits for the program to exit, so the events file is complete before it is read below.
  EXPECT_EQ(h.finish(), 0);

  // The front end heard the counts: a first 0, the stream's 1, then 0 again.
  std::vector<int> actives;
  for (const auto& e : events("preview-host")) actives.push_back(e["payload"]["active"]);
  ASSERT_FALSE(actives.empty());
  EXPECT_EQ(actives.front(), 0);
  // Events may repeat a count, so only the first, the last and a 1 somewhere between are asked
  // for, not an exact sequence.
  EXPECT_NE(std::find(actives.begin(), actives.end(), 1), actives.end());
  EXPECT_EQ(actives.back(), 0);
}

}  // namespace
