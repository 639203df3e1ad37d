// The listening session run with fake peers and a clock of the test's own:
// the order in which peers are asked, busy retries, the failure cap and the
// deadlines, resuming after a dropped stream, and exactly one final event.
#include "previews/session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "previews/tests/listen_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using preview::Answer;
using preview::FileEntry;
using preview::Refusal;
using preview_listen::Clock;
using preview_listen::Played;
using preview_listen::PreviewEvent;
using preview_listen::search::CachedPeers;
using preview_listen::search::Provider;
namespace search = preview_listen::search;
using listen_test::hash_of;

// The states that close a session. expect_one_final counts events by this set, so a new closing
// state has to be added here too.
const std::set<std::string> kFinal = {"ended", "stopped", "error", "unavailable"};

// An answer with its refusal left unset. start is where the host's stream begins, which may differ
// from the position asked for.
Answer accepted(std::vector<FileEntry> files, std::uint32_t file, std::uint64_t start) {
  Answer a;
  a.files = std::move(files);
  a.file = file;
  a.start_ms = start;
  return a;
}
// A refusal can still carry the host's file list, as the bad request test needs.
Answer refused(Refusal r, std::vector<FileEntry> files = {}) {
  Answer a;
  a.refusal = r;
  a.files = std::move(files);
  return a;
}

// What one fake peer does when dialed, forwarded, asked and played.
struct PeerScript {
  // Unset means that the dial succeeds.
  std::optional<std::string> dial_error;
  // Time the dial uses up on the test's clock, whether it then succeeds or fails.
  std::chrono::milliseconds dial_takes{0};
  std::optional<std::string> forward_error;
  std::vector<std::expected<Answer, std::string>> answers;  // one per ask; the last repeats
  // How the playback ended, the milliseconds played and the error text, if there is one.
  Played played{Played::Kind::Ended, 0, {}};
  // Playback throws before it reports any progress, and the played value above is then not used.
  bool play_throws = false;
};

// Stands for an open forward and counts itself in the World's open_links, up when made and down
// when destroyed. The count is back at 0 only if the session has let go of every link. It holds a
// reference to the counter, so the World must outlive its links.
class FakeLink : public preview_listen::Link {
 public:
  FakeLink(std::string peer, int& open) : peer(std::move(peer)), open_(open) { ++open_; }
  ~FakeLink() override { --open_; }
  std::string peer;

 private:
  int& open_;
};

// The world a session sees: a clock that moves only when the session waits,
// a scripted search, scripted peers, the real kept-peer map.
struct World {
  // The only time the session sees. It starts at the real now and then moves only through advance.
  Clock::time_point t = Clock::now();
  // Initialised from t, so it must stay declared after it.
  Clock::time_point began = t;
  std::string hash;
  std::map<std::string, PeerScript> peers;
  std::vector<PreviewEvent> events;
  std::vector<std::string> logs;
  std::vector<std::string> dialed;
  std::vector<std::pair<std::string, std::uint64_t>> asked;        // peer, position
  // Runs parallel to asked: entry i is the time of ask i.
  std::vector<std::chrono::milliseconds> asked_at;                 // since the start
  std::map<std::string, int> ask_counts;
  int open_links = 0;
  int searches = 0;
  // The search: providers found at a time after its start, then its end.
  std::vector<std::pair<std::chrono::milliseconds, std::vector<Provider>>> finds;
  // Counted from the start of the search, like the times of the finds. Finds must be listed in
  // rising order, because publish stops at the first one that isn't due yet.
  std::chrono::milliseconds search_ends{0};
  std::optional<std::string> search_error;
  // Null until the session starts a search; publish then has nothing to do.
  std::shared_ptr<search::SearchChannel> channel;
  Clock::time_point search_began;
  // Index of the next find to publish, so each is added once per search.
  std::size_t finds_given = 0;
  bool search_finished = false;
  std::function<void()> on_play;  // runs inside the fake playback
  // The same flag goes into the session, so a test can stop it from inside any of the fake
  // operations.
  preview_listen::Flag stop = std::make_shared<std::atomic<bool>>(false);

  explicit World(unsigned n) : hash(hash_of(n)) {}

  std::chrono::milliseconds since() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t - began); }

  // Moves the clock and then publishes what has become due. The scripted search thus goes on
  // during whatever takes the session's time, dials included, with no second thread.
  void advance(std::chrono::milliseconds d) {
    t += d;
    publish();
  }
  // Finds go in before the end, so a step that passes both still delivers the providers. Once the
  // search is finished nothing more is added, and finish is called only once for each search.
  void publish() {
    if (!channel || search_finished) return;
    while (finds_given < finds.size() && t - search_began >= finds[finds_given].first)
      channel->add(finds[finds_given++].second);
    if (t - search_began >= search_ends) {
      search_finished = true;
      channel->finish(search_error);
    }
  }

  // Builds the session's whole outside world from this object. The lambdas hold this, so the World
  // must stay in place while the Ops are used. Tests may replace single entries in the returned
  // copy, as those that wrap sleep do.
  preview_listen::Ops ops() {
    preview_listen::Ops o;
    o.now = [this] { return t; };
    o.sleep = [this](std::chrono::milliseconds d) { advance(d); };
    o.emit = [this](const PreviewEvent& e) { events.push_back(e); };
    o.log = [this](const std::string& l) { logs.push_back(l); };
    // The real map is read with the fake time, so kept entries age by the test's clock.
    o.cache_get = [this](const std::string& h) { return search::cache_get(h, t); };
    o.cache_update = [this](const std::string& h, const std::function<void(CachedPeers&)>& c) {
      search::cache_update(h, c, t);
    };
    // Resets the script, so a second search would replay the same finds. Publishing at once makes
    // finds and an end due at 0 ms visible before the first wait.
    o.start_search = [this](const std::string&) {
      ++searches;
      channel = std::make_shared<search::SearchChannel>();
      search_began = t;
      finds_given = 0;
      search_finished = false;
      publish();
      return search::Subscription(channel);
    };
    o.wait_search = [this](search::Subscription&, std::chrono::milliseconds at_most) {
      // Up to the next thing the search does, or at_most.
      auto step = at_most;
      // With a find due at 1 s and 400 ms gone, the step is 600 ms, or at_most if that is shorter.
      // At least 1 ms passes, so the clock keeps moving even if a find is already due. The end of
      // the search doesn't shorten the step.
      if (finds_given < finds.size())
        step = std::min(step, std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                finds[finds_given].first - (t - search_began))));
      advance(step);
    };
    // The peer is recorded before its result is known, so failed dials count in dialed. A peer
    // without a script gets a default one: it can be dialed and forwarded, but its ask fails.
    o.dial = [this](const Provider& p) -> std::expected<void, std::string> {
      dialed.push_back(p.id);
      auto& s = peers[p.id];
      advance(s.dial_takes);
      if (s.dial_error) return std::unexpected(*s.dial_error);
      return {};
    };
    // A scripted failure returns before a link is made, so open_links stays as it was.
    o.open_forward = [this](const std::string& peer) -> std::expected<std::unique_ptr<preview_listen::Link>, std::string> {
      if (auto& e = peers[peer].forward_error) return std::unexpected(*e);
      return std::make_unique<FakeLink>(peer, open_links);
    };
    o.ask = [this](preview_listen::Link& l, const std::string& h, std::uint32_t, std::uint64_t pos)
        -> std::expected<Answer, std::string> {
      EXPECT_EQ(h, hash);
      // The cast holds because open_forward makes nothing but FakeLink.
      auto& peer = static_cast<FakeLink&>(l).peer;
      asked.emplace_back(peer, pos);
      asked_at.push_back(since());
      auto& s = peers[peer];
      // Number of earlier asks to this peer, used as the index into its answers and capped at the
      // last one. With a single busy answer, asks 0 to 3 all get that answer.
      const auto n = static_cast<std::size_t>(ask_counts[peer]++);
      if (s.answers.empty()) return std::unexpected("answer: nothing scripted");
      return s.answers[std::min(n, s.answers.size() - 1)];
    };
    // Reports playing at 500 ms and buffering at 700 ms, both counted from the start of the
    // stream, then runs the test's hook. The scripted result is returned whatever was reported, so
    // the played time in it need not match.
    o.play = [this](preview_listen::Link& l, std::uint64_t, const std::function<void(std::uint64_t, bool)>& progress) {
      auto& s = peers[static_cast<FakeLink&>(l).peer];
      if (s.play_throws) throw std::runtime_error("worker gone");
      progress(500, false);
      progress(700, true);
      if (on_play) on_play();
      return s.played;
    };
    return o;
  }

  // Runs a whole session on the calling thread; when it returns, the final event has been
  // recorded. A test that has to change an operation calls preview_listen::run itself, since the
  // Ops are built in here.
  void run(std::uint64_t start_ms = 0, std::optional<std::string> last_peer = {}, std::uint32_t file = 0,
           preview_listen::Flag replaced = nullptr) {
    preview_listen::Session s;
    s.content_hash = hash;
    s.last_peer = std::move(last_peer);
    s.stop = stop;
    s.id = 9;
    s.start_ms = start_ms;
    s.file = file;
    auto o = ops();
    preview_listen::run(std::move(s), replaced, o);
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.state);
    return out;
  }
  long count(const std::string& state) const {
    return std::count_if(events.begin(), events.end(), [&](const PreviewEvent& e) { return e.state == state; });
  }
  // Needs at least one event.
  const PreviewEvent& last() const { return events.back(); }
  std::vector<std::string> asked_peers() const {
    std::vector<std::string> out;
    for (const auto& [p, pos] : asked) out.push_back(p);
    return out;
  }
  // Sets up a fresh kept entry at the current fake time. The files are written in a second step
  // because keep_found takes only providers.
  void keep(std::vector<Provider> ps, std::vector<FileEntry> files = {}) {
    search::keep_found(hash, ps, t);
    search::cache_update(hash, [&](CachedPeers& k) { k.files = files; }, t);
  }
  // Empty both for an album without an entry and for an entry without peers.
  std::vector<std::string> kept_ids() {
    std::vector<std::string> out;
    if (auto k = search::cache_get(hash, t))
      for (auto& p : k->peers) out.push_back(p.id);
    return out;
  }
};

// Exactly one final event, and it is the last; every forward closed.
void expect_one_final(const World& w) {
  int finals = 0;
  for (const auto& e : w.events) finals += kFinal.contains(e.state);
  EXPECT_EQ(finals, 1);
  // Leaves only this helper when it fails, which keeps last() from reading an empty list.
  ASSERT_FALSE(w.events.empty());
  EXPECT_TRUE(kFinal.contains(w.last().state)) << w.last().state;
  EXPECT_EQ(w.open_links, 0);
}

// Names with durations in milliseconds: 100 s and 200 s.
const std::vector<FileEntry> kFiles{{"one.flac", 100000}, {"two.mp3", 200000}};

// Without kept peers the session can only search. If the search found nobody, its own error
// becomes the final text; a search that ended normally gives unavailable without a message.
// Nothing was played, so the position stays at the 5000 ms asked for.
TEST(Session, ASearchThatFindsNobodyEndsInItsErrorOrUnavailable) {
  for (auto error : {std::optional<std::string>("findprovs: connection refused"), std::optional<std::string>()}) {
    World w(1000 + error.has_value());
    w.search_ends = 2s;
    w.search_error = error;
    w.run(5000);
    expect_one_final(w);
    EXPECT_EQ(w.states().front(), "finding");
    EXPECT_EQ(w.searches, 1);
    if (error) {
      EXPECT_EQ(w.last().state, "error");
      EXPECT_EQ(w.last().message, error);
    } else {
      EXPECT_EQ(w.last().state, "unavailable");
      EXPECT_EQ(w.last().message, std::nullopt);
    }
    EXPECT_EQ(w.last().position_ms, 5000u);
  }
}

// A and the last peer L are found together at 1 s. A is dialed first and fails, yet L has to wait
// until 3 s have passed. The search runs until 20 s, so an ask before then shows that the grace
// time ended the wait, not the end of the search.
TEST(Session, WithoutKeptPeersTheLastPeerWaitsForTheGraceTime) {
  World w(1010);
  w.finds = {{1s, {{"A", {}}, {"L", {"/ip4/7.7.7.7/tcp/1"}}}}};
  w.search_ends = 20s;
  w.search_error = "findprovs: never mind";
  w.peers["A"].dial_error = "no direct address";
  w.peers["L"].answers = {refused(Refusal::Unavailable)};
  w.run(0, "L");
  EXPECT_EQ(w.dialed, (std::vector<std::string>{"A", "L"}));
  ASSERT_EQ(w.asked_at.size(), 1u);
  EXPECT_GE(w.asked_at[0], 3s) << "the last peer is held back while the search is young";
  EXPECT_LT(w.asked_at[0], 20s);
  // The last peer was tried, so the search's error is not the final text.
  EXPECT_EQ(w.last().state, "unavailable");
  expect_one_final(w);
}

// L heads the kept list, so it isn't held back but asked first, and being first it gets the busy
// retries. Only after the last retry does B get its turn.
TEST(Session, KeptPeersWithTheLastPeerAtTheHeadGetBusyRetries) {
  World w(1020);
  w.keep({{"L", {}}, {"B", {}}}, kFiles);
  w.peers["L"].answers = {refused(Refusal::Busy)};
  w.peers["B"].answers = {accepted(kFiles, 0, 0)};
  w.run(0, "L");
  // 1 ask and 3 retries, 700 ms apart, through the same forward.
  EXPECT_EQ(w.ask_counts["L"], 4);
  EXPECT_EQ(std::count(w.dialed.begin(), w.dialed.end(), "L"), 1);
  ASSERT_GE(w.asked_at.size(), 4u);
  // Three pauses of 700 ms. The fake dial and ask take no time here, so the sum is exact.
  EXPECT_EQ(w.asked_at[3] - w.asked_at[0], 2100ms);
  EXPECT_EQ(w.asked_peers().back(), "B");
  EXPECT_EQ(w.last().state, "ended");
  EXPECT_EQ(w.kept_ids(), (std::vector<std::string>{"B", "L"})) << "B promoted; L demoted";
  // Events carry the kept file list from the start.
  EXPECT_EQ(w.events.front().files, kFiles);
  expect_one_final(w);
}

// A fails at the dial, which makes B the second peer: its busy answer is final after one ask.
TEST(Session, OnlyTheFirstPeerOfAKeptSessionGetsRetries) {
  World w(1025);
  w.keep({{"A", {}}, {"B", {}}});
  w.peers["A"].dial_error = "relay-only or unreachable";
  w.peers["B"].answers = {refused(Refusal::Busy)};
  w.run();
  EXPECT_EQ(w.ask_counts["B"], 1);
  EXPECT_EQ(w.last().state, "unavailable");
}

// L stands between A and C in the kept list, so it is taken out of the queue and held. Every dial
// fails so that the full order shows.
TEST(Session, ALastPeerElsewhereInTheKeptListIsAskedLast) {
  World w(1030);
  w.keep({{"A", {}}, {"L", {"/l"}}, {"C", {}}});
  for (auto p : {"A", "L", "C"}) w.peers[p].dial_error = "relay-only or unreachable";
  w.search_ends = 1s;
  w.run(0, "L");
  EXPECT_EQ(w.dialed, (std::vector<std::string>{"A", "C", "L"}));
}

// A misses, so the session falls back to a search, which finds A again together with the new B.
// The peers already tried are remembered across the change from kept peers to searched ones.
TEST(Session, WhenEveryKeptPeerMissesItSearchesOnceAndSkipsPeersAlreadyTried) {
  World w(1040);
  w.keep({{"A", {}}});
  w.peers["A"].dial_error = "no direct address";
  w.finds = {{500ms, {{"A", {}}, {"B", {}}}}};
  w.search_ends = 1s;
  w.peers["B"].answers = {refused(Refusal::Unavailable)};
  w.run();
  EXPECT_EQ(w.dialed, (std::vector<std::string>{"A", "B"})) << "A, found again, is not asked twice";
  EXPECT_EQ(w.searches, 1);
  EXPECT_EQ(w.count("finding"), 2);
  EXPECT_NE(std::find(w.logs.begin(), w.logs.end(),
                      "preview " + w.hash + ": every kept peer missed, searching"),
            w.logs.end());
  EXPECT_EQ(w.last().state, "unavailable");
  // B said unavailable and is not kept; A missed and stays, demoted.
  EXPECT_EQ(w.kept_ids(), std::vector<std::string>{"A"});
  expect_one_final(w);
}

// A plays 12,000 ms from 30,000, so B is asked for 42,000. B refuses, and because something had
// already been played, the session ends with the dropped text instead of unavailable.
TEST(Session, ADroppedStreamGoesOnFromThePositionReached) {
  World w(1050);
  w.keep({{"A", {}}, {"B", {}}});
  w.peers["A"].answers = {accepted(kFiles, 0, 30000)};
  w.peers["A"].played = {Played::Kind::Dropped, 12000, "stream ended early"};
  w.peers["B"].answers = {refused(Refusal::Busy)};
  w.search_ends = 1s;
  w.run(30000);
  ASSERT_EQ(w.asked.size(), 2u);
  EXPECT_EQ(w.asked[1], (std::pair<std::string, std::uint64_t>{"B", 42000}));
  EXPECT_EQ(w.last().state, "error");
  EXPECT_EQ(w.last().message, preview_listen::kDroppedText);
  EXPECT_EQ(w.last().position_ms, 42000u);
  // Progress from the playback: playing and buffering at start + played.
  std::vector<std::pair<std::string, std::uint64_t>> progress;
  for (const auto& e : w.events)
    if (e.state == "playing" || e.state == "buffering") progress.emplace_back(e.state, e.position_ms);
  // The first event is the start of the stream itself; the other two are the fake playback's
  // reports at 500 and 700 ms added to 30,000.
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"playing", 30000}, {"playing", 30500}, {"buffering", 30700}}));
  expect_one_final(w);
}

// The session asks for 30,000 ms but A starts at 29,500. All positions must count from the
// answer's start, or the next peer would be asked for 31,000 and 500 ms would be skipped. B then
// starts at 30,500 and plays 4,000, which ends at 34,500.
TEST(Session, TheAnswersStartIsWhereTheStreamReallyBegins) {
  World w(1060);
  w.keep({{"A", {}}, {"B", {}}});
  w.peers["A"].answers = {accepted(kFiles, 1, 29500)};
  w.peers["A"].played = {Played::Kind::Dropped, 1000, "sent too slowly; the buffer ran empty"};
  w.peers["B"].answers = {accepted(kFiles, 1, 30500)};
  w.peers["B"].played = {Played::Kind::Ended, 4000, {}};
  w.run(30000, {}, 1);
  ASSERT_EQ(w.asked.size(), 2u);
  EXPECT_EQ(w.asked[1].second, 30500u) << "29,500 + 1,000 played";
  const auto playing = std::find_if(w.events.begin(), w.events.end(), [](auto& e) { return e.state == "playing"; });
  EXPECT_EQ(playing->start_ms, 29500u);
  EXPECT_EQ(playing->position_ms, 29500u);
  EXPECT_EQ(w.last().state, "ended");
  EXPECT_EQ(w.last().start_ms, 30500u);
  EXPECT_EQ(w.last().position_ms, 34500u);
  expect_one_final(w);
}

// Seven peers are kept and all fail to connect. A to E use up the five failures, so F and G are
// never dialed.
TEST(Session, NoNewPeerAfterFiveFailures) {
  World w(1070);
  std::vector<Provider> many;
  for (char c = 'A'; c <= 'G'; ++c) {
    many.push_back({std::string(1, c), {}});
    w.peers[std::string(1, c)].dial_error = "relay-only or unreachable";
  }
  w.keep(many);
  w.run();
  EXPECT_EQ(w.dialed.size(), 5u);
  EXPECT_EQ(w.last().state, "unavailable");
  expect_one_final(w);
}

// Four dials of 25 s each would start at 0, 25, 50 and 75 s. The limit is checked before a new
// peer: the third dial may run past 60 s, but no fourth begins.
TEST(Session, SixtySecondsWithoutPlayEndTheSession) {
  World w(1080);
  std::vector<Provider> many{{"A", {}}, {"B", {}}, {"C", {}}, {"D", {}}};
  for (auto& p : many) {
    w.peers[p.id].dial_takes = 25s;
    w.peers[p.id].dial_error = "relay-only or unreachable";
  }
  w.keep(many);
  w.run();
  EXPECT_EQ(w.dialed.size(), 3u) << "the third dial starts at 50 s; the fourth would start at 75 s";
  expect_one_final(w);
}

// Other refusals move on to the next peer, but a bad request closes the session, so B is never
// dialed. The file list sent with the refusal reaches the final event.
TEST(Session, ABadRequestEndsAtOnceWithTheHostsList) {
  World w(1090);
  w.keep({{"A", {}}, {"B", {}}});
  w.peers["A"].answers = {refused(Refusal::BadRequest, kFiles)};
  w.run(999999);
  EXPECT_EQ(w.dialed, std::vector<std::string>{"A"});
  EXPECT_EQ(w.last().state, "error");
  EXPECT_EQ(w.last().message, preview_listen::kRefusedText);
  EXPECT_EQ(w.last().files, kFiles);
  expect_one_final(w);
}

// The answer is accepted but lists a single file, so index 3 lies outside it. The session must
// check this before using the index; it counts A as a miss, reports no playing and goes on to B.
TEST(Session, AnAnswerWithoutTheRequestedFileIsAMissNotARead) {
  World w(1100);
  w.keep({{"A", {}}, {"B", {}}});
  w.peers["A"].answers = {accepted({{"only.flac", 5000}}, 0, 0)};  // asked for file 3
  w.peers["B"].answers = {refused(Refusal::Unavailable)};
  w.run(0, {}, 3);
  EXPECT_EQ(w.dialed, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(w.last().state, "unavailable");
  EXPECT_EQ(w.count("playing"), 0);
  expect_one_final(w);
}

// A says it doesn't have the album and is removed from the kept peers, not just demoted. B keeps
// its stored address, and the files from its answer are stored with the album.
TEST(Session, UnavailableForgetsAndAcceptedPromotesWithTheFiles) {
  World w(1110);
  w.keep({{"A", {}}, {"B", {"/b"}}});
  w.peers["A"].answers = {refused(Refusal::Unavailable)};
  w.peers["B"].answers = {accepted(kFiles, 0, 0)};
  w.run();
  auto kept = search::cache_get(w.hash, w.t);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->peers, (std::vector<Provider>{{"B", {"/b"}}}));
  EXPECT_EQ(kept->files, kFiles);
}

TEST(Session, StoppingEndsWithStoppedAtThePositionReached) {
  {
    World w(1120);
    // Set before the run, so the session must notice it before the first dial.
    w.stop->store(true);
    w.keep({{"A", {}}});
    w.run(7000);
    EXPECT_TRUE(w.dialed.empty());
    EXPECT_EQ(w.last().state, "stopped");
    EXPECT_EQ(w.last().position_ms, 7000u);
    expect_one_final(w);
  }
  {
    World w(1121);
    w.keep({{"A", {}}});
    w.peers["A"].answers = {accepted(kFiles, 0, 7000)};
    w.peers["A"].played = {Played::Kind::Stopped, 2500, {}};
    // Sets the flag while the fake playback runs, which then reports 2,500 ms played: 7,000 +
    // 2,500 = 9,500.
    w.on_play = [&] { w.stop->store(true); };
    w.run(7000);
    EXPECT_EQ(w.last().state, "stopped");
    EXPECT_EQ(w.last().position_ms, 9500u);
    expect_one_final(w);
  }
  {
    // A stop during the pause between busy retries: the retry that follows
    // is the last, and no other peer is dialed.
    World v(1123);
    v.keep({{"A", {}}, {"B", {}}});
    v.peers["A"].answers = {refused(Refusal::Busy)};
    auto o = v.ops();
    auto inner = o.sleep;
    // The wrapper recognises the busy pause by its length of 700 ms and then calls the original
    // sleep; without that call the clock would stand still.
    o.sleep = [&](std::chrono::milliseconds d) {
      if (d == 700ms) v.stop->store(true);
      inner(d);
    };
    preview_listen::Session s;
    s.content_hash = v.hash;
    s.stop = v.stop;
    preview_listen::run(std::move(s), nullptr, o);
    // The first ask and the one retry after the pause. Without the stop there would be four.
    EXPECT_EQ(v.ask_counts["A"], 2);
    EXPECT_EQ(v.dialed, std::vector<std::string>{"A"});
    EXPECT_EQ(v.last().state, "stopped");
    expect_one_final(v);
  }
}

// A playback failure isn't counted as a miss of the peer, so B is not tried. An exception from
// play is caught and becomes the message, with "player: " in front. The final position stays at
// the requested 100 ms, although the answer started at 0.
TEST(Session, PlaybackErrorsEndTheSession) {
  for (bool throws : {false, true}) {
    World w(1130 + throws);
    w.keep({{"A", {}}, {"B", {}}});
    w.peers["A"].answers = {accepted(kFiles, 0, 0)};
    w.peers["A"].played = {Played::Kind::Error, 0, "no output device"};
    w.peers["A"].play_throws = throws;
    w.run(100);
    EXPECT_EQ(w.dialed, std::vector<std::string>{"A"});
    EXPECT_EQ(w.last().state, "error");
    EXPECT_EQ(w.last().message, throws ? "player: worker gone" : "no output device");
    EXPECT_EQ(w.last().position_ms, 100u);
    expect_one_final(w);
  }
}

// The flag stands for the earlier session having ended. If it is set at 200 ms the new session
// goes on right then; if it never is, the new one starts anyway after 3 s.
TEST(Session, WaitsAtMostThreeSecondsForTheSessionItReplaced) {
  for (bool finishes : {false, true}) {
    World w(1140 + finishes);
    // The search ends as it starts and finds nobody, so the clock shows nothing but the wait for
    // the earlier session.
    w.search_ends = 0ms;
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    auto o = w.ops();
    auto inner = o.sleep;
    o.sleep = [&](std::chrono::milliseconds d) {
      inner(d);
      // Checked after the clock has moved, so the flag is set in the very sleep that reaches 200
      // ms.
      if (finishes && w.since() >= 200ms) replaced->store(true);
    };
    preview_listen::Session s;
    s.content_hash = w.hash;
    s.stop = w.stop;
    preview_listen::run(std::move(s), replaced, o);
    EXPECT_EQ(w.since(), finishes ? 200ms : 3000ms);
    EXPECT_EQ(w.states().front(), "finding");
  }
}

// The name comes from a peer and holds quotes, a backslash, markup, a line feed and a line
// separator. It must stay one JSON string and come back unchanged when parsed.
TEST(PreviewEvent, KeysInOrderAndPeerFileNamesStayData) {
  const std::string odd = "a\"b\\c</script><img src=x onerror=alert(1)>\n\u2028.flac";
  PreviewEvent e{3, "playing", hash_of(1), {{odd, 5}}, 0, 10, 20, std::nullopt};
  const auto text = preview_listen::to_json(e).dump();
  // Compared as text, because parsing would hide the order of the keys.
  EXPECT_TRUE(text.starts_with(R"({"session":3,"state":"playing","contentHash":")")) << text;
  // A missing message is written as null; the key isn't left out.
  EXPECT_NE(text.find(R"(,"file":0,"startMs":10,"positionMs":20,"message":null})"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << "a peer's line feed cannot split the event line";
  const auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["files"][0]["name"], odd);
  EXPECT_EQ(back["files"][0]["duration_ms"], 5);
}

TEST(Current, ReplacingUnderOneLockLeavesNoSessionUnstoppable) {
  // Many plays at once: afterwards exactly the current session may still run.
  for (int round = 0; round < 20; ++round) {
    (void)preview_listen::stop_current();
    std::mutex m;
    std::vector<preview_listen::Current> made;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        // Called outside the lock on m, so the eight calls really compete with each other; m
        // protects only the list of results.
        auto in = preview_listen::replace_current();
        std::lock_guard lock(m);
        made.push_back(in.current);
      });
    for (auto& t : ts) t.join();
    std::optional<std::uint64_t> current;
    {
      std::lock_guard lock(preview_listen::CURRENT.mutex);
      if (preview_listen::CURRENT.value) current = preview_listen::CURRENT.value->session_id;
    }
    ASSERT_TRUE(current);
    std::set<std::uint64_t> ids;
    for (const auto& c : made) {
      ids.insert(c.session_id);
      // Each replaced session must have its stop flag set and the current one must not. If reading
      // the old session and storing the new one were two separate steps, two calls could replace
      // the same session, and one of the new ones would run on with nobody left to stop it.
      EXPECT_EQ(c.stop->load(), c.session_id != *current) << "session " << c.session_id;
    }
    EXPECT_EQ(ids.size(), made.size()) << "ids never repeat";
  }
  // The last round leaves a current session, so the first call has one to stop and the second
  // finds none.
  auto done = preview_listen::stop_current();
  EXPECT_TRUE(done);
  EXPECT_FALSE(preview_listen::stop_current()) << "nothing current any more";
}

}  // namespace
