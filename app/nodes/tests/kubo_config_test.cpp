// The IPFS node's repository: placement in the library root, the desktop
// settings written into `config`, and the stay-up test. Real runs use the
// stand-in node program built beside the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "nodes/kubo/config.hpp"
#include "testing/cpu_limit.hpp"
#include "testing/library_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kubo::config::Json;
using qm_test::slurp;
using qm_test::TempDir;
using qm_test::write_text;

const fs::path kKubo = fs::path(QM_BIN_DIR) / "kubo";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets a variable for one test and restores it after.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, since the text getenv points to may be changed or
  // freed by it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, since leaving it set to an empty text is
  // a different state.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A config as an older version or a server profile may have left it.
constexpr const char* kOldConfig = R"({
 "Swarm": {"ConnMgr": {"Type": "basic", "HighWater": 900}, "DisableNatPortMap": true, "AddrFilters": ["/ip4/10.0.0.0/ipcidr/8"]},
 "Identity": {"PrivKey": "CAESQLt0ZXN0LWtleQ==", "PeerID": "12D3KooWTestPeer"},
 "Routing": {"Type": "delegated", "DelegatedRouters": ["https://router.example"]},
 "Addresses": {"API": "/ip4/127.0.0.1/tcp/5001", "Announce": [], "NoAnnounce": ["/ip4/192.168.0.0/ipcidr/16"]},
 "Datastore": {"StorageMax": "10GB", "GCPeriod": 3600, "Ratio": 0.5},
 "Peering": {"Peers": null},
 "Zeta": "caf\u00e9 \u2603"
})";

// What the rewrite makes of it with these peers: keys sorted, two-space indent,
// UTF-8 as is, no final line break.
const std::vector<std::string> kPeers = {
    "/ip4/1.2.3.4/tcp/4001/p2p/QmFirst",
    "/dns4/no-id.example/tcp/4001",
    "/ip4/5.6.7.8/tcp/1/p2p/QmRelay/p2p-circuit/p2p/QmLast",
    "/ip4/9.9.9.9/tcp/1/p2p/",
};
// Of the four peers, two get an entry: the second has no /p2p/ part and the fourth has nothing
// after it. The third is split at its last /p2p/, so the relay stays in the address. From the old
// config, ConnMgr loses its Type and HighWater goes from 900 to 40, the delegated routers go,
// AddrFilters and NoAnnounce are emptied, and Datastore, Identity and the unknown Zeta stay.
constexpr const char* kGolden = R"({
  "API": {
    "HTTPHeaders": {
      "Access-Control-Allow-Methods": [
        "GET",
        "POST",
        "PUT"
      ],
      "Access-Control-Allow-Origin": [
        "http://localhost",
        "https://localhost",
        "qm://localhost",
        "http://qm.localhost",
        "https://qm.localhost",
        "http://ipc.localhost",
        "https://ipc.localhost",
        "http://127.0.0.1:1430",
        "http://localhost:1430"
      ]
    }
  },
  "Addresses": {
    "API": "/ip4/127.0.0.1/tcp/15001",
    "Announce": [],
    "Gateway": "/ip4/127.0.0.1/tcp/18080",
    "NoAnnounce": [],
    "Swarm": [
      "/ip4/0.0.0.0/tcp/14001"
    ]
  },
  "AutoConf": {
    "Enabled": true
  },
  "AutoTLS": {
    "Enabled": true
  },
  "Datastore": {
    "GCPeriod": 3600,
    "Ratio": 0.5,
    "StorageMax": "10GB"
  },
  "Discovery": {
    "MDNS": {
      "Enabled": true
    }
  },
  "Experimental": {
    "FilestoreEnabled": true,
    "Libp2pStreamMounting": true
  },
  "HTTPRetrieval": {
    "Enabled": true
  },
  "Identity": {
    "PeerID": "12D3KooWTestPeer",
    "PrivKey": "CAESQLt0ZXN0LWtleQ=="
  },
  "Peering": {
    "Peers": [
      {
        "Addrs": [
          "/ip4/1.2.3.4/tcp/4001"
        ],
        "ID": "QmFirst"
      },
      {
        "Addrs": [
          "/ip4/5.6.7.8/tcp/1/p2p/QmRelay/p2p-circuit"
        ],
        "ID": "QmLast"
      }
    ]
  },
  "Routing": {
    "Type": "auto"
  },
  "Swarm": {
    "AddrFilters": [],
    "ConnMgr": {
      "GracePeriod": "20s",
      "HighWater": 40,
      "LowWater": 20
    },
    "DisableNatPortMap": false,
    "EnableHolePunching": true,
    "RelayClient": {
      "Enabled": true
    },
    "Transports": {
      "Network": {
        "Websocket": true
      }
    }
  },
  "Zeta": "café ☃"
})";

TEST(KuboConfig, RewriteGivesTheGoldenFile) {
  TempDir repo;
  write_text(repo / "config", kOldConfig);
  // A program that succeeds and changes nothing stands in for the bootstrap runs.
  auto r = kubo::config::configure_desktop_node("/bin/true", repo.path(), kPeers);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(repo / "config"), kGolden);
  // The file holds the node's private key.
  EXPECT_EQ(mode_of(repo / "config"), 0600u);
  EXPECT_FALSE(fs::exists(repo / "config.tmp"));
  // What the rewrite produces must pass the stay-up test, so a change to a setting on one side
  // needs the other side to follow.
  EXPECT_TRUE(kubo::config::repo_ready_to_stay_up(repo.path()));
}

TEST(KuboConfig, NoPeeringEntriesLeavesPeeringAlone) {
  Json c = Json::parse(R"({"Peering":{"Peers":[{"ID":"QmKeep","Addrs":["/ip4/1.1.1.1/tcp/1"]}]}})");
  // With no peers, and below with addresses that give no peer entry (one without an id part, one
  // with an empty id), the list on file stays instead of being replaced by an empty one.
  kubo::config::apply_desktop_settings(c, {});
  EXPECT_EQ(c["Peering"]["Peers"][0]["ID"], "QmKeep");
  kubo::config::apply_desktop_settings(c, {"/dns4/x/tcp/1", "/ip4/1.1.1.1/tcp/1/p2p/"});
  EXPECT_EQ(c["Peering"]["Peers"].size(), 1u);
  // Routing that is not an object: nothing to remove; Routing.Type replaces it.
  Json d = Json::parse(R"({"Routing":"odd"})");
  // A text cannot hold a Type field, so the whole value gives way to an object.
  kubo::config::apply_desktop_settings(d, {});
  EXPECT_EQ(d["Routing"], Json::parse(R"({"Type":"auto"})"));
}

// A config whose one key holds a million objects is read in time linear in
// its size.
TEST(KuboConfig, ConfigOfManyObjectsIsReadInLinearTime) {
  TempDir tmp;
  std::string text = R"({"Identity": {"PeerID": "Qm"}, "Many": [)";
  constexpr std::size_t kItems = 1'000'000;
  for (std::size_t i = 0; i < kItems; ++i) text += i ? ",{}" : "{}";
  text += "]}";
  write_text(tmp / "config", text);
  EXPECT_TRUE(qm_test::within_cpu(20, [&] {
    const auto c = kubo::config::read_repo_config(tmp.path());
    return c && (*c)["Many"].size() == kItems;
  }));
}

TEST(KuboConfig, FreshRepositoryWithTheNodeProgram) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo);
  ScopedEnv journal("QM_STANDIN_KUBO_JOURNAL", (tmp / "journal").string());
  // The folder exists but holds no config, which is what makes this call run init first.
  auto r = kubo::config::configure_desktop_node(kKubo, repo, {"/ip4/1.2.3.4/tcp/4001/p2p/QmPeer"});
  ASSERT_TRUE(r) << r.error().text();
  auto c = kubo::config::read_repo_config(repo);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["Addresses"]["API"], "/ip4/127.0.0.1/tcp/15001");
  EXPECT_EQ((*c)["Peering"]["Peers"][0]["ID"], "QmPeer");
  EXPECT_EQ((*c)["Experimental"]["Libp2pStreamMounting"], true);
  const std::string key = (*c)["Identity"]["PrivKey"];
  EXPECT_FALSE(key.empty());
  auto bootstrap = (*c)["Bootstrap"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(bootstrap.begin(), bootstrap.end(), "/ip4/1.2.3.4/tcp/4001/p2p/QmPeer"), bootstrap.end());
  EXPECT_TRUE(kubo::config::repo_ready_to_stay_up(repo));

  // A second configuration keeps the identity and runs no second init.
  ASSERT_TRUE(kubo::config::configure_desktop_node(kKubo, repo, {}));
  EXPECT_EQ((*kubo::config::read_repo_config(repo))["Identity"]["PrivKey"], key);
  const std::string journal_text = slurp(tmp / "journal");
  std::size_t inits = 0;
  // find starts at pos, so without the step by one after a match it would find the same event for
  // ever.
  for (std::size_t pos = 0; (pos = journal_text.find("\"event\": \"init\"", pos)) != std::string::npos; ++pos) ++inits;
  EXPECT_EQ(inits, 1u);
  // init, then the default bootstrap list, then each peer.
  const auto init_at = journal_text.find(R"("argv": ["init"])");
  const auto default_at = journal_text.find(R"("argv": ["bootstrap", "add", "--default"])");
  const auto peer_at = journal_text.find(R"("argv": ["bootstrap", "add", "/ip4/1.2.3.4/tcp/4001/p2p/QmPeer"])");
  // npos is the largest value, so a missing search text does not fail each compare: without the
  // default run the first holds and the second fails; without the peer run both hold, and the
  // check against npos catches it.
  EXPECT_LT(init_at, default_at) << journal_text;
  EXPECT_LT(default_at, peer_at) << journal_text;
  EXPECT_NE(peer_at, std::string::npos) << journal_text;
}

// A config that cannot be taken is left alone, and the error says what is
// wrong with it after the fixed text.
TEST(KuboConfig, BadConfigIsRefusedAndLeftAlone) {
  // Nested past the bound: refused unread rather than built and copied.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const std::string syntax = "kubo repo config missing or invalid: [json.exception.parse_error.101] parse error at ";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the byte at which reading stopped. In the first syntax row six
  // bytes stand before FF, so column 7; in {not json the literal null is expected after n, so the
  // o in column 3 is the misfit; the object without its last brace is 29 bytes long, so its end is
  // column 30. Values that parse but are no object have their own text.
  for (const Case& c : std::initializer_list<Case>{
           {deep, "kubo repo config missing or invalid: JSON nested deeper than 256 levels"},
           {"{\"a\":\"\xff\"}",
            syntax + "line 1, column 7: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
           // Cut short inside the private key: the parser's text would quote it.
           {R"({"Identity": {"PrivKey": "CAESQGsecretkeybytes)",
            syntax + "line 1, column 47: syntax error while parsing value - invalid string: missing closing quote"},
           {"{not json", syntax + "line 1, column 3: syntax error while parsing object key - invalid literal"},
           {R"({"Identity": {"PeerID": "Qm"})", syntax + "line 1, column 30: syntax error while parsing object - "
                                                        "unexpected end of input; expected '}'"},
           {"", syntax + "line 1, column 1: syntax error while parsing value - unexpected end of input; "
                         "expected '[', '{', or a literal"},
           {"[1,2]", "kubo repo config missing or invalid: not a JSON object"},
           {"42", "kubo repo config missing or invalid: not a JSON object"},
           {"\"text\"", "kubo repo config missing or invalid: not a JSON object"},
       }) {
    TempDir tmp;
    write_text(tmp / "config", c.text);
    ScopedEnv journal("QM_STANDIN_KUBO_JOURNAL", (tmp / "journal").string());
    // A peer is passed so that a bootstrap run would be made, and noted, if the call went on after
    // the bad config.
    auto r = kubo::config::configure_desktop_node(kKubo, tmp.path(), {"/ip4/1.2.3.4/tcp/4001/p2p/QmPeer"});
    // Just the start of the text is printed, as the deeply nested one is 400006 bytes long.
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(slurp(tmp / "config"), c.text);
    EXPECT_FALSE(fs::exists(tmp / "journal")) << "no init and no bootstrap run for " << c.text.substr(0, 40);
  }
  // A folder in its place: the reason as well.
  TempDir tmp;
  fs::create_directory(tmp / "config");
  auto r = kubo::config::configure_desktop_node("/bin/true", tmp.path(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kubo repo config missing or invalid: Is a directory");
}

TEST(KuboConfig, InitFailureShowsAsMissingConfig) {
  TempDir tmp;
  auto r = kubo::config::configure_desktop_node("/bin/false", tmp.path(), {});
  ASSERT_FALSE(r);
  // The failed init is not reported by itself: what the caller sees is the config that is still
  // missing, as the fixed text without a reason.
  EXPECT_EQ(r.error().text(), "kubo repo config missing or invalid");
}

TEST(KuboConfig, SwarmKeyIsRemovedAndAFolderOfThatNameFails) {
  TempDir tmp;
  write_text(tmp / "config", "{}");
  // A swarm.key limits the node to a private network of peers with the same key, so a repository
  // with one cannot reach public peers.
  write_text(tmp / "swarm.key", "/key/swarm/psk/1.0.0/\n");
  EXPECT_FALSE(kubo::config::repo_ready_to_stay_up(tmp.path()));
  ASSERT_TRUE(kubo::config::configure_desktop_node("/bin/true", tmp.path(), {}));
  EXPECT_FALSE(fs::exists(tmp / "swarm.key"));
  EXPECT_TRUE(kubo::config::repo_ready_to_stay_up(tmp.path()));

  fs::create_directory(tmp / "swarm.key");
  // A folder of that name is not taken for a key, so the stay-up test still passes, but
  // configuring tries to remove it and stops with an error.
  EXPECT_TRUE(kubo::config::repo_ready_to_stay_up(tmp.path()));
  const std::string before = slurp(tmp / "config");
  auto r = kubo::config::configure_desktop_node("/bin/true", tmp.path(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("remove swarm.key: ")) << r.error().text();
  EXPECT_EQ(slurp(tmp / "config"), before);
}

TEST(KuboConfig, RunIpfsReportsAFailedRun) {
  TempDir tmp;
  ASSERT_TRUE(kubo::config::run_ipfs(kKubo, tmp.path(), {"init"}));
  auto r = kubo::config::run_ipfs(kKubo, tmp.path(), {"bootstrap", "add", "/dns4/no-id"});
  ASSERT_FALSE(r);
  // The text holds the arguments joined by spaces, then what the program wrote to its error
  // output.
  EXPECT_TRUE(r.error().text().starts_with("ipfs bootstrap add /dns4/no-id failed: Error: invalid bootstrap address"))
      << r.error().text();
  // Its error output reaches the text trimmed and as UTF-8, each invalid
  // sequence (a cut-short one included) one U+FFFD.
  const fs::path noisy = tmp / "noisy";
  // Octal 342 202 is E2 82, two bytes of a three-byte sequence, and 377 is FF, which UTF-8 does
  // not use.
  write_text(noisy, "#!/bin/sh\nprintf ' \\tbad \\342\\202 \\377 \\n' >&2\nexit 3\n");
  fs::permissions(noisy, fs::perms::owner_all);
  auto bad = kubo::config::run_ipfs(noisy, tmp.path(), {"x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ipfs x failed: bad \uFFFD \uFFFD");
  auto missing = kubo::config::run_ipfs(tmp / "no-such-program", tmp.path(), {"init"});
  ASSERT_FALSE(missing);
  // A program that cannot be started gives another kind of error than the text about a failed run.
  EXPECT_FALSE(missing.error().is_message());
}

// The node program's runs (init, bootstrap, add) get the standard streams and
// nothing else this process holds open.
TEST(KuboConfig, RunsGetOnlyTheStandardStreams) {
  int held[2];
  ASSERT_EQ(::pipe(held), 0);  // deliberately without O_CLOEXEC
  // "; true" keeps the shell from replacing itself with ls, so $$ is the shell.
  auto r = kubo::config::run_captured("/bin/sh", {"-c", "ls /proc/$$/fd; true"}, {});
  ::close(held[0]);
  ::close(held[1]);
  ASSERT_TRUE(r) << r.error().text();
  // The listing shows the shell's descriptors, one per line, not those of ls. An inherited pipe
  // end would add a line, as its number is above 2.
  EXPECT_EQ(r->out, "0\n1\n2\n") << r->err;
}

TEST(KuboConfig, StayUpTest) {
  // These three settings are enough for a config to pass; each row changes one thing.
  const std::string good = R"({"Experimental":{"FilestoreEnabled":true,"Libp2pStreamMounting":true},
                               "Addresses":{"API":"/ip4/127.0.0.1/tcp/15001"}})";
  struct Case {
    const char* name;
    std::string patch;  // merge patch applied to `good`
    bool ready;
  };
  // The Experimental flags must be true and the API address must match exactly. The other settings
  // may be missing, and an odd type for Routing.Type or AutoConf.Enabled passes. For
  // DelegatedRouters an empty list or one without text passes, while a list with a text in it, or
  // an object or a text in place of the list, is refused. Routing types compare without regard to
  // case.
  const std::vector<Case> cases = {
      {"plain", "{}", true},
      {"routing DHT upper case", R"({"Routing":{"Type":"DHT"}})", true},
      {"routing autoclient", R"({"Routing":{"Type":"autoclient"}})", true},
      {"routing delegated", R"({"Routing":{"Type":"delegated"}})", false},
      {"routing none", R"({"Routing":{"Type":"none"}})", false},
      {"routing type not text", R"({"Routing":{"Type":5}})", true},
      {"autoconf off", R"({"AutoConf":{"Enabled":false}})", false},
      {"autoconf odd type", R"({"AutoConf":{"Enabled":"no"}})", true},
      {"filestore off", R"({"Experimental":{"FilestoreEnabled":false}})", false},
      {"filestore missing", R"({"Experimental":{"FilestoreEnabled":null}})", false},
      {"stream mounting text", R"({"Experimental":{"Libp2pStreamMounting":"true"}})", false},
      {"api other port", R"({"Addresses":{"API":"/ip4/127.0.0.1/tcp/5001"}})", false},
      {"api as list", R"({"Addresses":{"API":["/ip4/127.0.0.1/tcp/15001"]}})", false},
      {"no announce private range", R"({"Addresses":{"NoAnnounce":["/ip4/10.0.0.0/ipcidr/8"]}})", false},
      {"no announce public", R"({"Addresses":{"NoAnnounce":["/ip4/8.8.8.8/ipcidr/32", 4]}})", true},
      {"addr filters private", R"({"Swarm":{"AddrFilters":["/ip4/172.16.0.0/ipcidr/12"]}})", false},
      {"mdns off", R"({"Discovery":{"MDNS":{"Enabled":false}}})", false},
      {"delegated empty list", R"({"Routing":{"DelegatedRouters":[]}})", true},
      {"delegated null", R"({"Routing":{"DelegatedRouters":null}})", true},
      {"delegated list of numbers", R"({"Routing":{"DelegatedRouters":[1]}})", true},
      {"delegated one text", R"({"Routing":{"DelegatedRouters":["https://r"]}})", false},
      {"delegated empty object", R"({"Routing":{"DelegatedRouters":{}}})", false},
      {"delegated text", R"({"Routing":{"DelegatedRouters":"x"}})", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Json cfg = Json::parse(good);
    // In a merge patch null removes a field, so "filestore missing" runs without the flag, and
    // "delegated null" runs without the field rather than with a null in it.
    cfg.merge_patch(Json::parse(c.patch));
    write_text(tmp / "config", cfg.dump());
    EXPECT_EQ(kubo::config::repo_ready_to_stay_up(tmp.path()), c.ready) << c.name;
  }
  TempDir empty;
  // No config at all, and below one that does not parse, count as not ready; the answer is a plain
  // yes or no, so the reason is not told.
  EXPECT_FALSE(kubo::config::repo_ready_to_stay_up(empty.path()));
  write_text(empty / "config", "{broken");
  EXPECT_FALSE(kubo::config::repo_ready_to_stay_up(empty.path()));
}

TEST(KuboConfig, SetJsonMakesObjectsOnTheWay) {
  Json v;  // null
  kubo::config::set_json(v, {"A", "B", "C"}, 1);
  EXPECT_EQ(v, Json::parse(R"({"A":{"B":{"C":1}}})"));
  v = Json::parse(R"({"A":{"B":[1,2],"K":true}})");
  // The list at B is in the way of the path and is replaced by an object, while K beside it stays.
  kubo::config::set_json(v, {"A", "B", "C"}, "x");
  EXPECT_EQ(v, Json::parse(R"({"A":{"B":{"C":"x"},"K":true}})"));
  // A path of one key replaces the value whole, without merging into the object there.
  kubo::config::set_json(v, {"A"}, 2);
  EXPECT_EQ(v, Json::parse(R"({"A":2})"));
}

TEST(KuboConfig, PeeringFromBootstrap) {
  // Each text is split at its last /p2p/ and dropped if either side is empty or the mark is
  // missing, which leaves the second and the fifth. Blanks are kept as they are, so QmB has one on
  // both sides.
  auto p = kubo::config::peering_from_bootstrap(
      {"/p2p/QmOnly", "/ip4/1.1.1.1/tcp/1/p2p/QmA", "/ip4/1.1.1.1/tcp/1", "/x/p2p/", " /ip4/2.2.2.2/p2p/ QmB "});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].addr, "/ip4/1.1.1.1/tcp/1");
  EXPECT_EQ(p[0].id, "QmA");
  EXPECT_EQ(p[1].addr, " /ip4/2.2.2.2");
  EXPECT_EQ(p[1].id, " QmB ");
}

TEST(KuboConfig, RepositoryPlacement) {
  // Fresh: created in the library root and cached.
  {
    library_test::TempHome home;
    library_test::App app;
    std::optional<fs::path> cached;
    auto r = kubo::config::ensure_data_dir(app.handle, *app.states.library, cached);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, home.default_root() / ".quillmarsh-ipfs");
    EXPECT_TRUE(fs::is_directory(*r));
    EXPECT_EQ(cached, *r);
    // The cached path comes back even when the folder is gone.
    fs::remove_all(*r);
    // Once cached, the path is given back without a look at the disk and without making the folder
    // again.
    EXPECT_EQ(*kubo::config::ensure_data_dir(app.handle, *app.states.library, cached), *r);
    EXPECT_FALSE(fs::exists(*r));
  }
  // A legacy repository moves into the library root, once.
  {
    library_test::TempHome home;
    library_test::App app;
    const fs::path legacy = home.home() / "data/org.quillmarsh.desktop/kubo";
    write_text(legacy / "config", R"({"Identity":{"PeerID":"legacy"}})");
    std::optional<fs::path> cached;
    auto r = kubo::config::ensure_data_dir(app.handle, *app.states.library, cached);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(*r / "config"), R"({"Identity":{"PeerID":"legacy"}})");
    // Moved, not copied, so the node's identity does not end up in two repositories.
    EXPECT_FALSE(fs::exists(legacy));
  }
  // Both present: the legacy folder is left alone.
  {
    library_test::TempHome home;
    library_test::App app;
    const fs::path legacy = home.home() / "data/org.quillmarsh.desktop/kubo";
    write_text(legacy / "config", "legacy");
    // The two configs hold different texts, so an overwrite in either direction would show in the
    // compares below.
    write_text(home.default_root() / ".quillmarsh-ipfs/config", "current");
    std::optional<fs::path> cached;
    auto r = kubo::config::ensure_data_dir(app.handle, *app.states.library, cached);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(*r / "config"), "current");
    EXPECT_EQ(slurp(legacy / "config"), "legacy");
  }
}

TEST(KuboConfig, SameComponents) {
  // The paths are compared part by part: doubled and closing slashes make no part and do not
  // count. A dot is a part, so /a/./b has one more than /a/b and differs.
  EXPECT_TRUE(kubo::config::same_components("/a//b/", "/a/b"));
  EXPECT_FALSE(kubo::config::same_components("/a/b", "/a/c"));
  EXPECT_FALSE(kubo::config::same_components("/a/./b", "/a/b"));
}

}  // namespace
