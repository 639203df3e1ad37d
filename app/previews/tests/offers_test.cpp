// Offers: the folder test, the node's block calls and whole reconcile runs
// against a scripted node and a real state file.
#include "previews/offers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "preview/offer.hpp"
#include "previews/cells.hpp"
#include "previews/host_server.hpp"
#include "previews/preview_map.hpp"
#include "previews_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using previews_test::FakeNode;
using previews_test::NodeCall;
using previews_test::NodeReply;

// Gives a well-formed hash of "0x" plus 64 copies of one digit, so hash_of('a') is 66 characters
// long. Different digits give different hashes that stay recognisable in failure messages. The
// digit is used as given, so pass lower case: the state files and expected sets are compared as
// exact text.
std::string hash_of(char digit) { return "0x" + std::string(64, digit); }

// A node whose block/put reports the CID of the block it was given.
void answer_block_put(FakeNode& node) {
  // The reply is worked out from the bytes that arrive rather than from the hash the test had in
  // mind. A payload with a wrong hash therefore comes back under another key and trips the
  // caller's CID check. The handler captures nothing, so it may outlive this function.
  node.on("block/put", [](const NodeCall& c) {
    // The newline is part of the prefix. What follows it is the bare hash, which is what offer_cid
    // takes, so the whole prefix has to be cut off before the key is computed.
    const std::string prefix = "quillmarsh-preview-v1\n";
    if (!c.data.starts_with(prefix)) return NodeReply{400, "bad block"};
    return NodeReply{200, R"({"Key":")" + preview_offers::offer_cid(c.data.substr(prefix.size())) + R"(","Size":88})"};
  });
}

// The node answers block/rm with 200 even when a removal failed and names the failure in the body,
// one JSON object per line. The status alone does not settle it, so block_rm_ok has to read the
// text.
TEST(BlockRmOk, Answers) {
  struct Case {
    std::string text;
    // No value means the text must pass as success; otherwise this is the exact error expected.
    std::optional<std::string> error;
  };
  // The first Error that is a non-empty string and does not contain "not found", in whatever case,
  // decides. In the three-line row the first line is tolerated, " disk full " is reported with its
  // own spaces kept (hence two spaces after the colon), and "later" is not reached. Lines that do
  // not parse, are no object or hold a non-string Error count as no error.
  const Case cases[] = {
      {"", std::nullopt},
      {"{\"Hash\":\"bafk\"}\n", std::nullopt},
      {"{\"Hash\":\"bafk\",\"Error\":\"\"}\r\n", std::nullopt},
      {"{\"Hash\":\"bafk\",\"Error\":\"blockstore: block not found\"}", std::nullopt},
      {"{\"Error\":\"Could Not Find block\"}", std::nullopt},
      {"{\"Error\":\"NOT FOUND\"}", std::nullopt},
      {"garbage\n{\"Error\":42}\n[]\n  \n", std::nullopt},
      {"{\"Error\":\"pinned: direct\"}", "offer block rm: pinned: direct"},
      {"{\"Error\":\"not found\"}\n{\"Error\":\" disk full \"}\n{\"Error\":\"later\"}", "offer block rm:  disk full "},
      {"{\"Error\":\"half", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = preview_offers::block_rm_ok(c.text);
    if (c.error) {
      // An ASSERT is needed here because the next line reads error(), which is undefined on an
      // expected that holds a value.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    }
  }
}

// A folder counts when some regular, non-empty file with an .mp3 or .flac extension lies in it at
// some depth, letter case aside. Links, folders and FIFOs do not count, whatever they are called.
TEST(HasAudioFile, WhatCounts) {
  qm_test::TempDir dir("audio");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool expected;
  };
  // Each row fills its own album folder through make, so rows cannot affect one another and a new
  // rule needs just one more row.
  const Case cases[] = {
      {"an empty folder", [](const fs::path&) {}, false},
      {"a deep FLAC", [](const fs::path& d) { qm_test::write_text(d / "a/b/c/01.flac", "x"); }, true},
      {"an upper-case MP3", [](const fs::path& d) { qm_test::write_text(d / "01.MP3", "x"); }, true},
      {"a mixed-case Flac", [](const fs::path& d) { qm_test::write_text(d / "x.y.FlAc", "x"); }, true},
      {"empty audio files only",
       [](const fs::path& d) {
         // Size matters as well as name: a zero-byte track does not qualify, neither on top nor in
         // a subfolder.
         qm_test::write_text(d / "01.mp3", "");
         qm_test::write_text(d / "sub/02.flac", "");
       },
       false},
      {"other formats",
       [](const fs::path& d) {
         // The last three names probe what an extension is. "mp3" has no dot, ".mp3" is a dot
         // file, to which std::filesystem gives no extension, and "03.mp3.txt" has the extension
         // .txt.
         qm_test::write_text(d / "01.ogg", "x");
         qm_test::write_text(d / "02.wav", "x");
         qm_test::write_text(d / "mp3", "x");
         qm_test::write_text(d / ".mp3", "x");
         qm_test::write_text(d / "03.mp3.txt", "x");
       },
       false},
      {"a folder named like a track", [](const fs::path& d) { fs::create_directories(d / "01.mp3"); }, false},
      {"links to audio only",
       [](const fs::path& d) {
         // The real track goes beside the album folder, inside the row's numbered folder. The
         // album itself then holds nothing but the two links, and a walk that followed either of
         // them would find audio.
         qm_test::write_text(d / "../elsewhere/01.mp3", "x");
         fs::create_symlink(d / "../elsewhere/01.mp3", d / "01.mp3");
         fs::create_directory_symlink(d / "../elsewhere", d / "linked");
       },
       false},
      {"a FIFO named .mp3", [](const fs::path& d) { ::mkfifo((d / "01.mp3").c_str(), 0600); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The extra "album" level leaves room for siblings such as "elsewhere" that belong to the same
    // row.
    const fs::path d = dir / std::to_string(n++) / "album";
    // The folder must exist before make runs: the first row adds nothing to it, and neither mkfifo
    // nor the symlink calls create parent folders.
    fs::create_directories(d);
    c.make(d);
    EXPECT_EQ(preview_offers::has_audio_file(d), c.expected) << c.what;
  }
  // A path that does not exist is a plain false; the caller needs no check of its own beforehand.
  EXPECT_FALSE(preview_offers::has_audio_file(dir / "missing"));
}

// The walk is bounded so that a huge recorded folder cannot hold up a run. The price is that a
// track lying past the bound is not found, and the two calls below pin the bound to the exact
// entry.
TEST(HasAudioFile, LooksAtTenThousandEntriesAtMost) {
  qm_test::TempDir dir("audio-many");
  // album/d holds `others` plain files and the folder t, which holds the
  // track. d is listed whole before t is walked, so the track is entry
  // 1 (d) + others + 1 (t) + 1, whatever order the system lists d in.
  auto album = [&](const std::string& name, int others) {
    const fs::path root = dir / name;
    // The filler files are empty and end in .txt, so none of them can qualify. With 9997 of them
    // the track is entry 1 + 9997 + 1 + 1 = 10,000; with 9998 it is entry 10,001.
    for (int i = 0; i < others; ++i) qm_test::write_text(root / "d" / (std::to_string(i) + ".txt"), "");
    qm_test::write_text(root / "d/t/01.mp3", "x");
    return root;
  };
  EXPECT_TRUE(preview_offers::has_audio_file(album("at-limit", 9997))) << "the 10,000th entry is looked at";
  EXPECT_FALSE(preview_offers::has_audio_file(album("past-limit", 9998))) << "the 10,001st is not";
}

// put_offer computes the CID itself before it trusts the node's reply. The steps below go through
// a matching key, a different key, a body without a key and a refused call.
TEST(PutOffer, StoresThePayloadAndChecksTheKey) {
  FakeNode node;
  answer_block_put(node);
  const std::string hash = hash_of('a');
  auto cid = preview_offers::put_offer(hash);
  ASSERT_TRUE(cid) << cid.error();
  EXPECT_EQ(*cid, preview_offers::offer_cid(hash));
  const auto calls = node.calls_of("block/put");
  ASSERT_EQ(calls.size(), 1u);
  // The raw codec and sha2-256 make the CID depend on nothing but the payload bytes, which is why
  // offer_cid can predict it. Changing either parameter would make each put fail the comparison.
  // pin=true pins in the same call, so no separate pin request is expected.
  EXPECT_EQ(calls[0].query, "cid-codec=raw&mhtype=sha2-256&pin=true");
  EXPECT_EQ(calls[0].data, preview::offer::payload(hash));

  // A new answer replaces the earlier handler for the same command, so the calls below meet one
  // scripted reply after another on the same node.
  node.answer("block/put", 200, R"({"Key":"bafkreiother"})");
  auto mismatch = preview_offers::put_offer(hash);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "offer block CID mismatch: expected " + *cid + ", Kubo returned bafkreiother");
  // A 200 reply that is not JSON is treated as an empty key, so the message stops right after
  // "returned ".
  node.answer("block/put", 200, "not json");
  EXPECT_EQ(preview_offers::put_offer(hash).error(), "offer block CID mismatch: expected " + *cid + ", Kubo returned ");
  // A refused call is reported as such, with its status and body, and does not reach the key
  // comparison.
  node.answer("block/put", 500, "repo full");
  EXPECT_EQ(preview_offers::put_offer(hash).error(), "kubo block/put failed: 500 Internal Server Error repo full");
}

// The order is fixed: first the pin goes, then the block. withdraw_offer is meant to be
// repeatable, so an offer that is already unpinned or already gone counts as withdrawn.
TEST(WithdrawOffer, UnpinsThenRemoves) {
  const std::string hash = hash_of('b');
  const std::string cid = preview_offers::offer_cid(hash);
  struct Case {
    const char* what;
    NodeReply pin_rm, block_rm;
    // The commands expected in this order. A row that lists pin/rm alone proves that block/rm was
    // not attempted.
    std::vector<std::string> commands;
    std::optional<std::string> error;
  };
  // "not pinned" is a 500 from the node and yet passes, because the wanted state is already there.
  // Any other pin/rm failure, such as "lock held", ends the withdrawal with the block untouched.
  // For block/rm a 200 can still carry an error in its body, while a 400 is reported from the
  // status.
  const Case cases[] = {
      {"both fine", {200, "{}"}, {200, R"({"Hash":"x"})"}, {"pin/rm", "block/rm"}, std::nullopt},
      {"not pinned",
       {500, R"({"Message":"not pinned or pinned indirectly","Code":0})"},
       {200, ""},
       {"pin/rm", "block/rm"},
       std::nullopt},
      {"pin/rm fails otherwise",
       {500, "lock held"},
       {200, ""},
       {"pin/rm"},
       "kubo pin/rm failed: 500 Internal Server Error lock held"},
      {"block already gone",
       {200, "{}"},
       {200, R"({"Hash":"x","Error":"block not found"})"},
       {"pin/rm", "block/rm"},
       std::nullopt},
      {"block/rm names another error",
       {200, "{}"},
       {200, R"({"Hash":"x","Error":"pinned"})"},
       {"pin/rm", "block/rm"},
       "offer block rm: pinned"},
      {"block/rm refused",
       {200, "{}"},
       {400, "no"},
       {"pin/rm", "block/rm"},
       "kubo block/rm failed: 400 Bad Request no"},
  };
  for (const auto& c : cases) {
    // A fresh node for each row starts with an empty call list, so commands() shows this row's
    // calls alone.
    FakeNode node;
    node.answer("pin/rm", c.pin_rm.status, c.pin_rm.body);
    node.answer("block/rm", c.block_rm.status, c.block_rm.body);
    auto r = preview_offers::withdraw_offer(hash);
    EXPECT_EQ(node.commands(), c.commands) << c.what;
    // Both commands must name the same CID, computed from the hash, so the caller needs no stored
    // record of it.
    for (const auto& call : node.calls()) EXPECT_EQ(call.query, "arg=" + cid) << c.what;
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    }
  }
}

}  // namespace

// ---- whole runs --------------------------------------------------------------

namespace {

// Serves both as the command to script and as the expected entry in commands().
const std::string kLs = "p2p/ls";

// Runs reconcile against a scripted node and a state file in a temporary folder. Each test gets a
// new fixture object from gtest, so files, recorded calls and scripted answers do not leak between
// tests. What the process itself keeps, such as the running host, does carry over.
class Reconcile : public testing::Test {
 protected:
  void SetUp() override {
    answer_block_put(node_);
    // A run with hosting on also starts the uplink test, which would reach
    // for the network's web site.
    preview_host::set_uplink_check(nullptr);
    // Mode 0755 on the temporary folder lets another user pass through it. The test that forks a
    // child and drops root needs this to reach the state file at all.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
  // A recorded album folder holding one non-empty track (or the given file).
  std::string album(char digit, const std::string& file = "01.mp3") {
    const fs::path folder = dir_ / ("album-" + std::string(1, digit));
    // The content must not be empty, since a zero-byte file would not make the folder qualify.
    // Calling this twice with one digit adds to the same folder.
    qm_test::write_text(folder / file, "audio");
    return folder.string();
  }
  // ASSERT_TRUE needs a function returning void. On failure it leaves this helper and marks the
  // test failed, but the test body goes on.
  void write(const preview_map::HostingState& s) { ASSERT_TRUE(preview_map::write_state(state_, s)); }
  preview_map::HostingState read() { return preview_map::read_state(state_); }
  std::expected<preview_offers::ReconcileResult, std::string> run(const std::vector<std::string>& published,
                                                                  preview_offers::Reachability r) {
    return preview_offers::reconcile(app_, state_, published, r);
  }

  qm_test::TempDir dir_{"offers"};
  // Members are initialised in the order they are declared, so dir_ has to stand above this line.
  // The "data" folder is not made here; it comes into being with the first write.
  fs::path state_ = dir_ / "data/preview-hosting.json";
  FakeNode node_;
  std::shared_ptr<previews_test::RuntimeHost> host_ = std::make_shared<previews_test::RuntimeHost>();
  // Built from host_, so it must stay declared after it.
  shell::AppHandle app_{host_};
};

using R = preview_offers::Reachability;

// With hosting off, being published and having a folder with audio no longer matters. Hash 1 would
// qualify for an offer if hosting were on, and it still has to go.
TEST_F(Reconcile, HostingOffWithdrawsEverythingAndClosesOnlyTheListener) {
  preview_map::HostingState s;
  s.offers = {hash_of('1'), hash_of('2')};
  s.dirs[hash_of('1')] = album('1');
  write(s);
  // The node lists this side's forward of a running preview under the same
  // protocol: it must stay open.
  node_.answer(kLs, 200, R"({"Listeners":[
      {"Protocol":"/x/quillmarsh-preview/1","ListenAddress":"/p2p/12D3KooWself","TargetAddress":"/ip4/127.0.0.1/tcp/4001"},
      {"Protocol":"/x/quillmarsh-preview/1","ListenAddress":"/ip4/127.0.0.1/tcp/5555","TargetAddress":"/p2p/12D3KooWpeer"}]})");
  // Both values must behave alike: hosting off is decided before reachability is looked at, so
  // even Unknown withdraws.
  for (R r : {R::Reachable, R::Unknown}) {
    // Forgets the recorded calls but keeps the scripted answers, which is why the p2p/ls reply set
    // above still works in the second pass.
    node_.clear();
    // The first pass empties the offers on file, so they have to be put back for the second.
    write(s);
    auto result = run({hash_of('1'), hash_of('2')}, r);
    ASSERT_TRUE(result) << result.error();
    // The fields are offers left, added, withdrawn and errors, in that order. Here nothing is left
    // and two were withdrawn.
    EXPECT_EQ(*result, (preview_offers::ReconcileResult{0, 0, 2, {}}));
    const auto closes = node_.calls_of("p2p/close");
    ASSERT_EQ(closes.size(), 1u);
    // The close names the target address as well as the protocol. With the protocol alone the
    // forward on port 5555 would match too.
    EXPECT_EQ(closes[0].query, "protocol=%2Fx%2Fquillmarsh-preview%2F1&target-address=%2Fip4%2F127.0.0.1%2Ftcp%2F4001");
    EXPECT_EQ(node_.calls_of("block/rm").size(), 2u);
    EXPECT_TRUE(node_.calls_of("p2p/listen").empty());
    EXPECT_TRUE(read().offers.empty());
  }
}

TEST_F(Reconcile, HostingOffWithoutListenerAsksOnlyForTheList) {
  // The node reports an empty list as null, not as []. It must read as no listener, so neither a
  // close nor an error follows.
  node_.answer(kLs, 200, R"({"Listeners":null})");
  auto result = run({}, R::Reachable);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(node_.commands(), std::vector<std::string>{kLs});
}

// Offer 3 has no folder and would be withdrawn if the host were reachable, and album 4 would be
// added. While reachability is unknown neither may happen, as a passing doubt would otherwise cost
// good offers.
TEST_F(Reconcile, UnknownReachabilityChangesNothing) {
  preview_map::HostingState s;
  s.hosting = true;
  s.offers = {hash_of('3')};
  s.dirs[hash_of('4')] = album('4');
  write(s);
  // A failing p2p/ls does not fail the run: it comes back as one entry in errors, while the count
  // of one offer still reflects the file.
  node_.answer(kLs, 500, "node busy");
  auto result = run({hash_of('4')}, R::Unknown);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result,
            (preview_offers::ReconcileResult{1, 0, 0, {"kubo p2p/ls failed: 500 Internal Server Error node busy"}}));
  EXPECT_EQ(node_.commands(), std::vector<std::string>{kLs});
  EXPECT_EQ(read().offers, std::set<std::string>{hash_of('3')});
}

// An offer needs three things at once: a published hash, a recorded folder, and a track in that
// folder. Each album here except a and 9 lacks one of them.
TEST_F(Reconcile, ReachableOffersPublishedAlbumsWithAudioAndWithdrawsTheRest) {
  preview_map::HostingState s;
  s.hosting = true;
  s.dirs[hash_of('a')] = album('a');                // published in another form: offered
  s.dirs[hash_of('b')] = album('b', "01.ogg");      // no MP3 or FLAC
  s.dirs[hash_of('c')] = album('c');                // not published
  s.dirs[hash_of('d')] = (dir_ / "gone").string();  // folder missing
  qm_test::write_text(dir_ / "a-file", "x");
  s.dirs[hash_of('f')] = (dir_ / "a-file").string();  // turned into a file
  // The recorded folder may itself be a link, unlike links found inside a folder, which
  // has_audio_file does not follow.
  fs::create_directory_symlink(album('9'), dir_ / "a-link");
  s.dirs[hash_of('9')] = (dir_ / "a-link").string();  // a link to a folder with a track: followed
  s.offers = {hash_of('e')};                          // stale
  write(s);
  // This is hash a with blanks around it, an upper-case X and upper-case digits. It must be
  // trimmed and lower-cased before it is compared with the recorded hashes. The malformed "0x12"
  // is passed over without an error entry.
  const std::vector<std::string> published = {"  0X" + std::string(64, 'A') + "\t",
                                              hash_of('b'),
                                              hash_of('d'),
                                              "0x12",
                                              hash_of('e'),
                                              hash_of('f'),
                                              hash_of('9')};
  auto result = run(published, R::Reachable);
  ASSERT_TRUE(result) << result.error();
  // Two offers stand (a and 9), both new, and one was withdrawn: e, which is published but has no
  // recorded folder.
  EXPECT_EQ(*result, (preview_offers::ReconcileResult{2, 2, 1, {}}));
  EXPECT_EQ(read().offers, (std::set<std::string>{hash_of('9'), hash_of('a')}));
  EXPECT_EQ(node_.calls_of("block/put").size(), 2u);
  EXPECT_EQ(node_.calls_of("block/rm").at(0).query, "arg=" + preview_offers::offer_cid(hash_of('e')));
  // The announcement runs in the background.
  EXPECT_TRUE(qm_test::eventually([&] { return node_.calls_of("routing/provide").size() == 2; }, 10s));
  // A set, because the background announcements may arrive in either order.
  std::set<std::string> provided;
  for (const auto& c : node_.calls_of("routing/provide")) provided.insert(c.query);
  EXPECT_EQ(provided, (std::set<std::string>{"arg=" + preview_offers::offer_cid(hash_of('a')),
                                             "arg=" + preview_offers::offer_cid(hash_of('9'))}));
  // The node's listener now points at the host.
  ASSERT_EQ(node_.calls_of("p2p/listen").size(), 1u);

  // Nothing changed in between: nothing to do the second time.
  auto again = run(published, R::Reachable);
  ASSERT_TRUE(again) << again.error();
  // Two offers stand with nothing added, so albums already on file are not put into the node
  // again.
  EXPECT_EQ(*again, (preview_offers::ReconcileResult{2, 0, 0, {}}));

  // Not reachable: every offer goes, the host keeps running.
  auto unreachable = run(published, R::NotReachable);
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_EQ(*unreachable, (preview_offers::ReconcileResult{0, 0, 2, {}}));
  EXPECT_NE(preview_host::RUNNING.get(), nullptr);
}

// One put and one withdrawal fail in the same run. Neither stops the other album from being
// offered, and the file must match what really happened in the node.
TEST_F(Reconcile, FailedStepsAreListedAndTheRunGoesOn) {
  preview_map::HostingState s;
  s.hosting = true;
  s.dirs[hash_of('5')] = album('5');
  s.dirs[hash_of('6')] = album('6', "x.flac");
  // Hash 7 is neither published nor recorded with a folder, so the run tries to withdraw it, which
  // fails at pin/rm below.
  s.offers = {hash_of('7')};
  write(s);
  node_.on("block/put", [](const NodeCall& c) {
    // The first album's block comes back under another key.
    if (c.data.ends_with(std::string(64, '5'))) return NodeReply{200, R"({"Key":"bafkreiwrong"})"};
    return NodeReply{200, R"({"Key":")" + preview_offers::offer_cid(hash_of('6')) + "\"}"};
  });
  node_.answer("pin/rm", 500, "repo locked");
  auto result = run({hash_of('5'), hash_of('6')}, R::Reachable);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->added, 1u);
  EXPECT_EQ(result->withdrawn, 0u);
  // Album 6 was added and offer 7 could not be withdrawn, so both stand. Keeping 7 on file lets a
  // later run try again; dropping it would leave a pinned block that no record mentions.
  EXPECT_EQ(result->offers, 2u);
  EXPECT_EQ(result->errors,
            (std::vector<std::string>{"offer block CID mismatch: expected " + preview_offers::offer_cid(hash_of('5')) +
                                          ", Kubo returned bafkreiwrong",
                                      "kubo pin/rm failed: 500 Internal Server Error repo locked"}));
  EXPECT_EQ(read().offers, (std::set<std::string>{hash_of('6'), hash_of('7')}));
  EXPECT_TRUE(node_.calls_of("block/rm").empty());
}

// A state file that can be read but not written: the run happens in a child
// that dropped root, over a folder only root may write.
TEST_F(Reconcile, AFailedRecordTakesTheStoredBlockOutAgain) {
  preview_map::HostingState s;
  s.hosting = true;
  s.dirs[hash_of('8')] = album('8');
  write(s);
  // Mode 0755: other users can enter and list the folder, but creating or replacing a file in it
  // is left to the owner.
  fs::permissions(state_.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(state_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // The first pass lets the clean-up succeed, the second makes its pin/rm fail, so that both forms
  // of the error text are seen.
  for (bool undo_fails : {false, true}) {
    node_.clear();
    node_.answer("pin/rm", undo_fails ? 500 : 200, undo_fails ? "busy" : "{}");
    // The child has its own copy of memory, so a failed expectation there would not reach this
    // process. It sends the result as text through the pipe and the parent does the checking.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: once the user ID is dropped the process no longer has the right to
      // change its group. Exit code 3 marks a failure here.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      // Fork copies the calling thread alone, so threads behind the fixture's host_ do not exist
      // in the child. It builds a host of its own.
      auto child_host = std::make_shared<previews_test::RuntimeHost>();
      auto r = preview_offers::reconcile(shell::AppHandle(child_host), state_, {hash_of('8')}, R::Reachable);
      // The child leaves through _exit, which runs no destructors, so it does not delete the
      // temporary folder the parent still uses. Code 0 means the whole text was written, 4 that it
      // was not.
      const std::string text = r ? "ok" : r.error();
      ::_exit(::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buf[512];
    // Reading ends when the last write end is closed, which is why the parent closes its own copy
    // first; otherwise this loop would wait for ever. The pipe is emptied before waitpid so that
    // the child cannot block on a full one.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string cid = preview_offers::offer_cid(hash_of('8'));
    EXPECT_TRUE(answer.starts_with("preview hosting write: ")) << answer;
    // The block goes into the node before the record is written, so a failed write leaves
    // something to undo. The undo follows withdraw_offer's path: one pin/rm, then block/rm if that
    // succeeded.
    EXPECT_EQ(node_.calls_of("block/put").size(), 1u);
    EXPECT_EQ(node_.calls_of("pin/rm").size(), 1u);
    if (undo_fails) {
      // When the undo fails too, the message names the CID, as nothing on file would tell which
      // block was left behind.
      EXPECT_NE(answer.find("offer block " + cid + " left in the node: kubo pin/rm failed"), std::string::npos)
          << answer;
      EXPECT_TRUE(node_.calls_of("block/rm").empty());
    } else {
      EXPECT_EQ(answer.find("left in the node"), std::string::npos) << answer;
      EXPECT_EQ(node_.calls_of("block/rm").size(), 1u);
    }
    // An offer that could not be recorded must not be announced, whether or not its block could be
    // taken out again.
    EXPECT_TRUE(node_.calls_of("routing/provide").empty());
    EXPECT_TRUE(read().offers.empty());
  }
}

// However the run batches its records, the node is asked to announce an
// offer only once the offer is on file, where the host looks before serving.
TEST_F(Reconcile, AnOfferIsOnFileBeforeItIsAnnounced) {
  preview_map::HostingState s;
  s.hosting = true;
  std::vector<std::string> published;
  for (int i = 1; i <= 40; ++i) {
    // Pads the number to 64 hex digits, so 10 becomes 62 zeros followed by "0a". That gives forty
    // different valid hashes, more than hash_of has digits for.
    const std::string hash = fmt::format("0x{:064x}", i);
    const fs::path folder = dir_ / "many" / std::to_string(i);
    qm_test::write_text(folder / "01.flac", "audio");
    s.dirs[hash] = folder.string();
    published.push_back(hash);
  }
  write(s);
  // The handler runs while the background announcements come in, not on the test's own thread, so
  // the list it shares with the test needs a lock.
  std::mutex mutex;
  std::vector<std::string> early;  // announced while not on file
  node_.on("routing/provide", [&](const NodeCall& c) {
    bool on_file = false;
    // The file is read afresh for each announcement, so the check sees what was on disk at that
    // moment. Looking after the run would miss an offer that was announced first and recorded a
    // little later.
    for (const auto& hash : preview_map::read_state(state_).offers)
      on_file = on_file || c.query == "arg=" + preview_offers::offer_cid(hash);
    if (!on_file) {
      std::lock_guard lock(mutex);
      early.push_back(c.query);
    }
    return NodeReply{200, ""};
  });
  auto result = run(published, R::Reachable);
  ASSERT_TRUE(result) << result.error();
  // Forty offers stand, all added by this run. The announcements are waited for separately because
  // reconcile may return before they are done.
  EXPECT_EQ(*result, (preview_offers::ReconcileResult{40, 40, 0, {}}));
  EXPECT_TRUE(qm_test::eventually([&] { return node_.calls_of("routing/provide").size() == 40; }, 20s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(early, std::vector<std::string>{});
}

// A slow node does not hold every record back to the end of the run: offers
// put a while ago are on file while later ones are still being put.
TEST_F(Reconcile, OffersAreOnFileWhileTheRunGoesOn) {
  preview_map::HostingState s;
  s.hosting = true;
  std::vector<std::string> published;
  for (char d : {'1', '2', '3', '4', '5', '6'}) {
    s.dirs[hash_of(d)] = album(d);
    published.push_back(hash_of(d));
  }
  write(s);
  std::size_t on_file_at_last_put = 0;
  node_.on("block/put", [&](const NodeCall& c) {
    // Makes the run long enough for records to be due before its end: five puts sent one after
    // another take 1.5 s before the sixth arrives.
    std::this_thread::sleep_for(300ms);
    // The payload is a version line followed by the hash, so the text after the first newline
    // identifies the album.
    const std::string hash = c.data.substr(c.data.find('\n') + 1);
    if (hash == hash_of('6')) on_file_at_last_put = read().offers.size();
    return NodeReply{200, R"({"Key":")" + preview_offers::offer_cid(hash) + "\"}"};
  });
  auto result = run(published, R::Reachable);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->added, 6u);
  // Two is a loose lower bound. It proves that records were written during the run without fixing
  // how many puts share one write.
  EXPECT_GE(on_file_at_last_put, 2u);
  EXPECT_EQ(read().offers.size(), 6u);
}

// Offering one more album among many offered ones looks into that album's
// folder alone, and goes to the file twice: the run's own read, and the
// record's read under the lock.
TEST_F(Reconcile, AnAddLooksIntoTheNewFolderAlone) {
  // The host, started by a process's first run with hosting on, reads the
  // file it was started with: another one than this test's.
  const fs::path other = dir_ / "other/preview-hosting.json";
  ASSERT_TRUE(preview_map::write_state(other, preview_map::HostingState{.hosting = true}));
  // Nothing is published or recorded here, so this run does little but start the host on the other
  // file. Reads are counted by path, and the host's reads of that file stay out of the count for
  // state_.
  ASSERT_TRUE(preview_offers::reconcile(app_, other, {}, R::Reachable));

  preview_map::HostingState s;
  s.hosting = true;
  std::vector<std::string> published;
  // All 31 hashes are published from the start, but number 31 gets no folder yet, so the first run
  // can offer just 30.
  for (int i = 1; i <= 31; ++i) published.push_back(fmt::format("0x{:064x}", i));
  auto folder = [&](int i) {
    const fs::path f = dir_ / "many" / std::to_string(i);
    // Odd numbers get a track on top, even ones a track in cd1. Among 1 to 30 that makes fifteen
    // of each kind, which the walk count below relies on.
    qm_test::write_text(f / (i % 2 ? "01.flac" : "cd1/01.mp3"), "audio");  // a track on top, or deeper
    return f.string();
  };
  for (int i = 1; i <= 30; ++i) s.dirs[published[i - 1]] = folder(i);
  write(s);
  auto first = run(published, R::Reachable);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->added, 30u);

  // Adds the folder of hash 31, which sits at index 30. It has to happen before the counters are
  // read, or its own file access would be counted.
  ASSERT_TRUE(preview_map::update_state(state_, [&](preview_map::HostingState& st) { st.dirs[published[30]] = folder(31); }));
  // The counters run for the whole process, so the differences from here on are compared, not the
  // totals.
  const auto walks = preview_offers::folder_walks();
  const auto reads = preview_map::state_file_reads(state_);
  auto added = run(published, R::Reachable);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (preview_offers::ReconcileResult{31, 1, 0, {}}));
  // The new folder, and the fifteen whose track lies deeper than their top.
  EXPECT_EQ(preview_offers::folder_walks() - walks, 16u);
  // Fewer reads would mean that the record no longer re-reads the file under the lock and could
  // overwrite another writer's change.
  EXPECT_EQ(preview_map::state_file_reads(state_) - reads, 2u);
  EXPECT_EQ(read().offers.size(), 31u);
}

// What a run remembers of the folders it looked into never keeps an offer
// whose folder no longer qualifies, nor drops one that still does: after
// each change the next run withdraws or keeps the offer as a first look
// would.
TEST_F(Reconcile, AChangedFolderIsJudgedAsAtFirstLook) {
  // Each row gives a folder that qualifies at first, a change to it, and whether the offer must
  // survive the next run.
  struct Case {
    const char* what;
    const char* track;  // the qualifying track at the first run
    std::function<void(const fs::path& album)> change;
    bool kept;
  };
  // remove_all takes a single file as well as a whole tree, so one helper serves both kinds of
  // row.
  const auto remove = [](const fs::path& p) { fs::remove_all(p); };
  const Case cases[] = {
      {"nothing changed", "01.mp3", [](const fs::path&) {}, true},
      {"the track removed", "01.mp3", [&](const fs::path& a) { remove(a / "01.mp3"); }, false},
      {"the track emptied", "01.mp3", [](const fs::path& a) { qm_test::write_text(a / "01.mp3", ""); }, false},
      {"the track now a folder", "01.mp3",
       [&](const fs::path& a) {
         remove(a / "01.mp3");
         fs::create_directories(a / "01.mp3");
       },
       false},
      {"the track now a link to a track", "01.mp3",
       [&](const fs::path& a) {
         // The target lies outside the album, so the link is the album's sole entry. A check that
         // followed links when it looked at the remembered path again would wrongly keep the
         // offer.
         qm_test::write_text(a.parent_path() / "elsewhere.mp3", "audio");
         remove(a / "01.mp3");
         fs::create_symlink(a.parent_path() / "elsewhere.mp3", a / "01.mp3");
       },
       false},
      {"the track moved deeper", "01.mp3",
       [](const fs::path& a) {
         // The remembered path is gone although the folder still qualifies, so a failed quick look
         // must lead to a new walk and not straight to a withdrawal.
         fs::create_directories(a / "cd1");
         fs::rename(a / "01.mp3", a / "cd1/01.mp3");
       },
       true},
      {"the track removed, another left", "01.mp3",
       [&](const fs::path& a) {
         // The second track is there before the first goes. The offer must move over to it without
         // being withdrawn and added again.
         qm_test::write_text(a / "02.flac", "audio");
         remove(a / "01.mp3");
       },
       true},
      {"the folder removed", "01.mp3", [&](const fs::path& a) { remove(a); }, false},
      {"the folder now a file", "01.mp3",
       [&](const fs::path& a) {
         remove(a);
         qm_test::write_text(a, "x");
       },
       false},
      {"the folder now a link to a folder with that track", "01.mp3",
       [&](const fs::path& a) {
         // The replacement folder holds a track under the same relative name. The album path is
         // now a link, and a link in that place is followed.
         qm_test::write_text(a.parent_path() / "other/01.mp3", "audio");
         remove(a);
         fs::create_directory_symlink(a.parent_path() / "other", a);
       },
       true},
      {"a deeper track removed", "cd1/01.mp3", [&](const fs::path& a) { remove(a / "cd1/01.mp3"); }, false},
      {"a deeper track emptied", "cd1/01.mp3", [](const fs::path& a) { qm_test::write_text(a / "cd1/01.mp3", ""); },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row has its own folder and its own state file, so nothing remembered about an earlier
    // row's paths can apply, even though they all use the same hash.
    const fs::path root = dir_ / "changes" / std::to_string(n++);
    const fs::path album = root / "album", state = root / "preview-hosting.json";
    qm_test::write_text(album / c.track, "audio");
    preview_map::HostingState s;
    s.hosting = true;
    s.dirs[hash_of('a')] = album.string();
    ASSERT_TRUE(preview_map::write_state(state, s));
    auto first = preview_offers::reconcile(app_, state, {hash_of('a')}, R::Reachable);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(*first, (preview_offers::ReconcileResult{1, 1, 0, {}}));

    c.change(album);
    auto second = preview_offers::reconcile(app_, state, {hash_of('a')}, R::Reachable);
    ASSERT_TRUE(second) << second.error();
    // A kept offer gives {1, 0, 0}: it stands and was not put again. A lost one gives {0, 0, 1}.
    EXPECT_EQ(*second, (preview_offers::ReconcileResult{c.kept ? 1u : 0u, 0, c.kept ? 0u : 1u, {}}));
    EXPECT_EQ(preview_map::read_state(state).offers,
              c.kept ? std::set<std::string>{hash_of('a')} : std::set<std::string>{});
  }
}

}  // namespace
