// The provider search: reading the node's streamed answer, sharing one search
// between followers, and the kept peers of each album.
#include "previews/search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "previews/cells.hpp"
#include "previews/tests/listen_test_support.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using preview_listen::search::CachedPeers;
using preview_listen::search::Clock;
using preview_listen::search::Provider;
namespace search = preview_listen::search;
using listen_test::hash_of;

// Reduces providers to their ids, for checks where the order matters and the addresses don't.
std::vector<std::string> ids(const std::vector<Provider>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.id);
  return out;
}

// Runs parse_providers over one text per case. Each line stands alone, so a line that isn't a
// provider event costs only itself. Inside a good event a malformed entry likewise costs only
// itself. The result keeps the order of first appearance.
TEST(ParseProviders, KeepsOnlyFoundProviderEventsInOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::string own;
    std::vector<Provider> want;
  };
  // In the noise case five lines go in and only the fourth gives a peer; the lone brace after it
  // doesn't undo A. In the duplicate case A arrives with /1 and, on the next line, with /2: the
  // list keeps A with /1, and B follows. That text also ends its first line with a carriage return
  // and a line feed, which must not spoil the JSON.
  const std::vector<Case> cases = {
      {"empty text", "", "", {}},
      {"one event, two peers",
       R"({"Type":4,"Responses":[{"ID":"A","Addrs":["/ip4/1.2.3.4/tcp/1"]},{"ID":"B","Addrs":[]}]})",
       "",
       {{"A", {"/ip4/1.2.3.4/tcp/1"}}, {"B", {}}}},
      {"noise and bad lines are skipped",
       "not json\n{\"Type\":1,\"Responses\":[{\"ID\":\"N\"}]}\n[1,2]\n{\"Type\":4,\"Responses\":[{\"ID\":\"A\"}]}\n{",
       "",
       {{"A", {}}}},
      {"Type 4 written as a string adds nothing", R"({"Type":"4","Responses":[{"ID":"A"}]})", "", {}},
      {"Type 4.0 is not the unsigned 4", R"({"Type":4.5,"Responses":[{"ID":"A"}]})", "", {}},
      {"Responses not an array", R"({"Type":4,"Responses":{"ID":"A"}})", "", {}},
      {"malformed entries skipped",
       R"({"Type":4,"Responses":[{"ID":7},"x",{"Addrs":["/a"]},{"ID":"C","Addrs":["/c",5,null,"/d"]}]})",
       "",
       {{"C", {"/c", "/d"}}}},
      {"own id left out", R"({"Type":4,"Responses":[{"ID":"ME"},{"ID":"B"}]})", "ME", {{"B", {}}}},
      {"empty own id leaves nobody out", R"({"Type":4,"Responses":[{"ID":""}]})", "", {}},
      {"duplicate keeps its first addresses",
       "{\"Type\":4,\"Responses\":[{\"ID\":\"A\",\"Addrs\":[\"/1\"]}]}\r\n{\"Type\":4,\"Responses\":[{\"ID\":\"A\","
       "\"Addrs\":[\"/2\"]},{\"ID\":\"B\"}]}",
       "",
       {{"A", {"/1"}}, {"B", {}}}},
      {"last line without a line feed", "\n\n{\"Type\":4,\"Responses\":[{\"ID\":\"Z\"}]}", "", {{"Z", {}}}},
  };
  // EXPECT lets the remaining cases run after a failure, so the case's text is needed to tell
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(search::parse_providers(c.text, c.own), c.want) << c.what;
}

TEST(ParseProviders, EmptyIdIsSkippedOnlyWhenItIsTheOwnId) {
  // The own id is "" when it could not be read: then an entry with ID ""
  // matches it, which is harmless (no peer has an empty id).
  EXPECT_TRUE(search::parse_providers(R"({"Type":4,"Responses":[{"ID":""}]})", "").empty());
  // With another own id the same entry is kept: an empty id drops out only by being equal to the
  // own id, not through a rule of its own.
  EXPECT_EQ(ids(search::parse_providers(R"({"Type":4,"Responses":[{"ID":""}]})", "X")), std::vector<std::string>{""});
}

// Providers are matched by id alone. The first batch holds only the known A, so the answer is
// false and /other is dropped. The second mixes A with two new ids: the answer is true, and B and
// C are appended in the batch's order.
TEST(AddFound, AppendsNewIdsOnlyAndSaysWhetherTheListGrew) {
  std::vector<Provider> list{{"A", {"/a"}}};
  EXPECT_FALSE(search::add_found(list, {{"A", {"/other"}}}));
  EXPECT_TRUE(search::add_found(list, {{"B", {}}, {"A", {}}, {"C", {}}}));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(list[0].addrs, std::vector<std::string>{"/a"});
}

// feed returns the lines that this piece completes, each with its line feed, and holds the
// unfinished rest for the next call.
TEST(LineSplitter, GivesCompleteLinesAndTheRestAtTheEnd) {
  search::LineSplitter s;
  EXPECT_TRUE(s.feed("ab").empty());
  // The held "ab" joins the new "c", two lines come out, and "f" waits for the next piece.
  EXPECT_EQ(s.feed("c\nde\nf"), (std::vector<std::string>{"abc\n", "de\n"}));
  EXPECT_EQ(s.feed("g\n"), std::vector<std::string>{"fg\n"});
  EXPECT_EQ(s.feed("tail"), std::vector<std::string>{});
  // finish hands over the held text and clears it, so a second call gives nothing. Without this
  // call a last line that has no line feed would be lost.
  EXPECT_EQ(s.finish(), "tail");
  EXPECT_EQ(s.finish(), "");
}

// A node whose findprovs streams the given pieces, with a pause between them.
void stream_providers(listen_test::FakeNode& node, std::vector<std::string> pieces, std::string own_id = "ME") {
  // The id is captured by value because the handler runs after this function has returned.
  node.on("id", [own_id](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ID":")" + own_id + R"("})", "application/json");
  });
  node.on("routing/findprovs", [pieces](const httplib::Request&, httplib::Response& res) {
    // The position is made afresh for each request, so each answer starts at the first piece. It
    // sits behind a shared_ptr because the provider is called repeatedly after this handler has
    // returned, and a lambda that isn't mutable can't change what it captured by value.
    auto at = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("application/x-ndjson", [pieces, at](std::size_t, httplib::DataSink& sink) {
      // done() ends the chunked body. Returning true without it would only have the provider
      // called again.
      if (*at == pieces.size()) {
        sink.done();
        return true;
      }
      // The pause makes it likely that the client receives the pieces in separate reads, so lines
      // really arrive in parts.
      std::this_thread::sleep_for(20ms);
      const auto& p = pieces[(*at)++];
      return sink.write(p.data(), p.size());
    });
  });
}

// The first piece breaks off inside A's entry, so A can be read only once the second has arrived.
// The third ends without a line feed and counts only if the rest is parsed when the stream ends.
// ME is the node's own id and is dropped, and the second A adds nothing to the list.
TEST(FindProviders, ReadsTheStreamLineByLineWithoutTheOwnId) {
  listen_test::FakeNode node;
  stream_providers(node, {"noise\n{\"Type\":4,\"Responses\":[{\"ID\":\"ME\"},{\"ID\":\"A\",",
                          "\"Addrs\":[\"/ip4/1.1.1.1/tcp/4001\"]}]}\n{\"Type\":1}\n",
                          "{\"Type\":4,\"Responses\":[{\"ID\":\"B\"},{\"ID\":\"A\"}]}"});
  node.start();
  search::SearchChannel ch;
  const auto h = hash_of(101);
  ASSERT_TRUE(search::find_providers(h, ch).has_value());
  EXPECT_EQ(ch.snapshot().providers,
            (std::vector<Provider>{{"A", {"/ip4/1.1.1.1/tcp/4001"}}, {"B", {}}}));
  auto calls = node.calls_of("routing/findprovs");
  ASSERT_EQ(calls.size(), 1u);
  // The parameters are compared as a sequence: the content id made from the hash first, then the
  // limit of 20 providers.
  EXPECT_EQ(calls[0].pairs, (std::vector<std::pair<std::string, std::string>>{
                                {"arg", preview_offers::offer_cid(h)}, {"num-providers", "20"}}));
}

// Two failures with different texts: the node answers with an error status, or it can't be reached
// at all.
TEST(FindProviders, FailuresCarryTheirTexts) {
  {
    listen_test::FakeNode node;
    node.on("routing/findprovs", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("boom", "text/plain");
    });
    node.start();  // "id" answers 404: the own id is then empty, not an error
    search::SearchChannel ch;
    auto r = search::find_providers(hash_of(102), ch);
    ASSERT_FALSE(r);
    // The text holds the status and its reason phrase; the body "boom" isn't part of it.
    EXPECT_EQ(r.error(), "findprovs failed: 500 Internal Server Error");
  }
  {
    // Nothing is started on this port, so the request fails before there is a status. Only the
    // prefix is compared, since the rest depends on how the connection failed.
    const auto port = qm_test::free_port();
    preview_node::set_api_base("http://127.0.0.1:" + std::to_string(port));
    search::SearchChannel ch;
    auto r = search::find_providers(hash_of(103), ch);
    // Reset before the assertion below, which leaves the test when it fails and would otherwise
    // keep later tests pointed at the dead port.
    preview_node::set_api_base("");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("findprovs: ")) << r.error();
  }
}

// start_search passes its work to spawn and returns a subscription. While a search for the hash is
// running, another call must only join it. The test sees this in two counts: jobs spawned and
// requests that reach the node.
TEST(StartSearch, FollowersShareOneRunningSearchAndALaterCallStartsANewOne) {
  listen_test::FakeNode node;
  // The node holds its answer until this is set, so the first search can't have finished when the
  // second call comes.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> searches{0};
  node.on("id", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // A shared_future stays ready once set, so the request of the later search passes the wait at
  // once.
  node.on("routing/findprovs", [&, released](const httplib::Request&, httplib::Response& res) {
    ++searches;
    released.wait();
    res.set_content("{\"Type\":4,\"Responses\":[{\"ID\":\"P\"}]}\n", "application/x-ndjson");
  });
  node.start();
  std::vector<std::thread> jobs;
  auto spawn = [&](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
  const auto h = hash_of(104);
  auto first = search::start_search(h, spawn);
  auto second = search::start_search(h, spawn);
  EXPECT_EQ(jobs.size(), 1u);
  release.set_value();
  // At most 100 waits of up to 100 ms, about 10 s in all. Taking the news of the first follower
  // takes nothing from the second, which has its own mark of what it has seen.
  for (int i = 0; i < 100; ++i) {
    if (first.take_new().done) break;
    first.wait_change(100ms);
  }
  auto news = second.take_new();
  EXPECT_TRUE(news.done);
  EXPECT_FALSE(news.error);
  EXPECT_EQ(ids(news.fresh), std::vector<std::string>{"P"});
  EXPECT_TRUE(second.take_new().fresh.empty()) << "a follower takes each provider once";
  // The search stored what it found among the kept peers.
  auto kept = search::cache_get(h, Clock::now());
  ASSERT_TRUE(kept);
  EXPECT_EQ(ids(kept->peers), std::vector<std::string>{"P"});
  // Ended: the next call starts another search.
  auto third = search::start_search(h, spawn);
  // The third search must have asked the node before its request can be counted. A std::thread
  // destroyed while still joinable would also end the program.
  for (auto& j : jobs) j.join();
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(searches.load(), 2);
}

TEST(Subscription, WaitReturnsOnChangeAndTakeNewMarksSeen) {
  auto ch = std::make_shared<search::SearchChannel>();
  search::Subscription sub(ch);
  ch->add({{"A", {}}});
  sub.wait_change(10s);  // a change not yet taken: at once
  EXPECT_EQ(ids(sub.take_new().fresh), std::vector<std::string>{"A"});
  ch->add({{"A", {}}});  // nothing new: no change for followers
  // finish comes from another thread while the test waits. Had the repeated A counted as a change,
  // the wait below would return before it, and the news would not be done yet.
  std::thread t([ch] {
    std::this_thread::sleep_for(50ms);
    ch->finish("findprovs: gone");
  });
  sub.wait_change(10s);
  t.join();
  auto news = sub.take_new();
  EXPECT_TRUE(news.fresh.empty());
  EXPECT_TRUE(news.done);
  EXPECT_EQ(news.error, "findprovs: gone");
}

// The time is an argument of these calls, so entries age without any waiting. After 1 h the found
// C and B are merged in: A, B, C, with B in its old place and with its old address. After 25 h the
// new find replaces the list in its own order: C, B. The files survive both.
TEST(KeptPeers, AFreshEntryAppendsAndAStaleOneIsReplacedKeepingItsFiles) {
  const auto t0 = Clock::now();
  const std::vector<preview::FileEntry> files{{"a.flac", 1000}};
  for (auto [age, want] : std::initializer_list<std::pair<std::chrono::hours, std::vector<std::string>>>{
           {1h, {"A", "B", "C"}}, {25h, {"C", "B"}}}) {
    // Hashes 201 and 225: the kept peers outlive a single call, so each case needs an album of its
    // own.
    const auto h = hash_of(200 + static_cast<unsigned>(age.count()));
    search::keep_found(h, {{"A", {}}, {"B", {"/b"}}}, t0);
    search::cache_update(h, [&](CachedPeers& k) { k.files = files; }, t0);
    search::keep_found(h, {{"C", {}}, {"B", {"/other"}}}, t0 + age);
    auto kept = search::cache_get(h, t0 + age);
    ASSERT_TRUE(kept) << age.count();
    EXPECT_EQ(ids(kept->peers), want) << age.count();
    EXPECT_EQ(kept->files, files) << age.count();
    EXPECT_EQ(kept->at, t0 + age);
  }
  // A stale entry with nothing found becomes an empty list (which callers count as none).
  const auto h = hash_of(230);
  search::keep_found(h, {{"A", {}}}, t0);
  search::keep_found(h, {}, t0 + 25h);
  EXPECT_TRUE(search::cache_get(h, t0 + 25h)->peers.empty());
}

TEST(KeptPeers, LastFor86400SecondsAfterTheSearchEnd) {
  const auto t0 = Clock::now();
  const auto h = hash_of(240);
  search::keep_found(h, {{"A", {}}}, t0);
  // Promoting does not refresh the entry's time.
  search::cache_update(h, [](CachedPeers& k) { k.promote({"B", {}}, {}); }, t0 + 10h);
  // An entry counts while its age is below 86400 s. Had the promotion at 10 h moved its time, it
  // would last until 34 h and the read at 86400 s would still succeed.
  EXPECT_TRUE(search::cache_get(h, t0 + 86399s));
  EXPECT_FALSE(search::cache_get(h, t0 + 86400s));
  EXPECT_FALSE(search::cache_get(h, t0 + 86399s)) << "a stale entry is removed, not only hidden";
}

TEST(KeptPeers, PromoteDemoteAndForget) {
  const auto t0 = Clock::now();
  struct Case {
    const char* what;
    std::function<void(CachedPeers&)> change;
    std::vector<Provider> want;
  };
  // Each case starts from A, B, C. Promoting C moves it to the front with its stored /c; the
  // offered /new is used only for a peer not yet in the list.
  const std::vector<Case> cases = {
      {"promote a kept peer keeps its stored addresses",
       [](CachedPeers& k) { k.promote({"C", {"/new"}}, {}); },
       {{"C", {"/c"}}, {"A", {"/a"}}, {"B", {}}}},
      {"promote an unknown peer inserts it at the front",
       [](CachedPeers& k) { k.promote({"N", {"/n"}}, {}); },
       {{"N", {"/n"}}, {"A", {"/a"}}, {"B", {}}, {"C", {"/c"}}}},
      {"demote moves to the end", [](CachedPeers& k) { k.demote("A"); }, {{"B", {}}, {"C", {"/c"}}, {"A", {"/a"}}}},
      {"demote unknown changes nothing", [](CachedPeers& k) { k.demote("X"); },
       {{"A", {"/a"}}, {"B", {}}, {"C", {"/c"}}}},
      {"forget removes", [](CachedPeers& k) { k.forget("B"); }, {{"A", {"/a"}}, {"C", {"/c"}}}},
  };
  // Gives hashes 301 to 305, one for each case, so no change builds on the one before.
  unsigned n = 300;
  for (const auto& c : cases) {
    const auto h = hash_of(++n);
    search::keep_found(h, {{"A", {"/a"}}, {"B", {}}, {"C", {"/c"}}}, t0);
    search::cache_update(h, c.change, t0);
    EXPECT_EQ(search::cache_get(h, t0)->peers, c.want) << c.what;
  }
  // Promoting sets the files; a change on an album without an entry makes an empty one.
  const auto h = hash_of(320);
  // The new entry is stamped with the time passed in, so it can still be read at an age of 86399
  // s.
  search::cache_update(h, [](CachedPeers& k) { k.forget("A"); }, t0);
  auto made = search::cache_get(h, t0 + 86399s);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->peers.empty());
  search::cache_update(h, [](CachedPeers& k) { k.promote({"P", {}}, {{"x.mp3", 5}}); }, t0);
  EXPECT_EQ(search::cache_get(h, t0)->files, (std::vector<preview::FileEntry>{{"x.mp3", 5}}));
}

// kept_order splits the kept peers into a queue, asked in order, and a held peer set aside for
// later.
TEST(KeptOrder, TheLastPeerIsAskedFirstOnlyWhenItHeadsTheList) {
  const std::vector<Provider> kept{{"A", {"/a"}}, {"B", {"/b"}}, {"C", {}}};
  struct Case {
    std::optional<std::string> last;
    std::vector<std::string> queue;
    std::optional<Provider> held;
  };
  // A heads the list and simply stays there. B is taken out of the queue and held with its known
  // address. Z isn't kept, so the queue stays whole and Z is held without addresses.
  for (const auto& c : std::vector<Case>{{std::nullopt, {"A", "B", "C"}, std::nullopt},
                                         {"A", {"A", "B", "C"}, std::nullopt},
                                         {"B", {"A", "C"}, Provider{"B", {"/b"}}},
                                         {"Z", {"A", "B", "C"}, Provider{"Z", {}}}}) {
    auto order = search::kept_order(kept, c.last);
    EXPECT_EQ(ids({order.queue.begin(), order.queue.end()}), c.queue) << c.last.value_or("none");
    EXPECT_EQ(order.held, c.held) << c.last.value_or("none");
  }
}

TEST(KuboCalls, TextAndJsonAnswersAndTheirFailures) {
  listen_test::FakeNode node;
  node.on("empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  node.on("json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(" {\"ID\":\"x\"}\n", "application/json");
  });
  node.on("bad", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("  no such peer \n", "text/plain");
  });
  node.start();
  // An empty body is a success and gives JSON null, not a parse error.
  EXPECT_EQ(preview_node::kubo_post("empty", {}, 5s), search::Json(nullptr));
  EXPECT_EQ(preview_node::kubo_post("json", {}, 5s), search::Json({{"ID", "x"}}));
  // The text joins the command, the status with its reason phrase, and the body without the blanks
  // around it.
  EXPECT_EQ(preview_node::kubo_text("bad", {}, 5s), std::unexpected(std::string("kubo bad failed: 500 Internal Server Error no such peer")));
  // No handler is set for this command, so the node answers 404.
  auto missing = preview_node::kubo_text("missing", {}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("kubo missing failed: 404")) << missing.error();
}

}  // namespace
