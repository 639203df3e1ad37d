// The node's content commands through the real dispatch in qm-invoke against
// the stand-in node: forwarding, peering review, adds, manifests, a CAR import
// from a second stand-in's gateway, the pinner-bind payload and a library
// root change, in one run of the harness.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kubo_daemon_support.hpp"
#include "nodes/kubo/forward.hpp"
#include "standin_node.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string b58_to_hex(const std::string& text) {
  static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<std::uint8_t> num;  // big-endian
  for (char ch : text) {
    unsigned carry = static_cast<unsigned>(alphabet.find(ch));
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      carry += *it * 58u;
      *it = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      num.insert(num.begin(), static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  std::string out;
  for (char ch : text) {
    if (ch != '1') break;
    out += "00";
  }
  for (auto b : num) out += fmt::format("{:02x}", b);
  return out;
}

std::string body_text(const json& result) {
  std::string out;
  for (const auto& b : result["body"]) out += static_cast<char>(b.get<int>());
  return out;
}

class KuboContentInvoke : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }
  void TearDown() override { EXPECT_TRUE(daemon_test::eventually(daemon_test::ports_silent, 30s)); }

  std::vector<json> run_script(const std::vector<json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    const auto r = qm_test::run_harness({"--script"}, text,
                                        {{"HOME", home_.path().string()},
                                         {"XDG_DATA_HOME", (home_ / "data").string()},
                                         {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                         {"TMPDIR", tmp_.string()},
                                         {"QM_STANDIN_JOURNAL", journal_.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> answers;
    std::istringstream s(r.out);
    for (std::string line; std::getline(s, line);) answers.push_back(json::parse(line));
    return answers;
  }
  std::vector<nlohmann::json> records(const std::string& event, const std::string& path = "") {
    std::vector<nlohmann::json> out;
    for (auto& r : daemon_test::journal(journal_))
      if (r["event"] == event && (path.empty() || r.value("path", "") == path)) out.push_back(r);
    return out;
  }

  daemon_test::PortsLock ports_;
  qm_test::TempDir home_{"content"};
  fs::path tmp_ = home_ / "tmp";
  fs::path journal_ = home_ / "journal";
};

TEST_F(KuboContentInvoke, ContentCommandsThroughTheHarness) {
  fs::create_directories(tmp_);
  // A release on another node, served by its gateway on a free port.
  const fs::path release = home_ / "release";
  qm_test::write_text(release / "01.flac", std::string(300 * 1024, 'r'));
  qm_test::write_text(release / "cover.jpg", "jpeg");
  standin_test::StandinNode source(home_ / "source");
  ASSERT_TRUE(source.start());
  const std::string cid = source.add(release);
  // An album in the library root, one name not UTF-8.
  const fs::path album = home_ / "Quillmarsh/My Album";
  qm_test::write_text(album / "01.flac", "track");
  qm_test::write_text(album / "caf\xe9.flac", "latin-1 name");
  library_test::TempDir shm("/dev/shm");

  const std::string api = "http://127.0.0.1:15001/api/v0";
  auto a = run_script({
      {{"cmd", "pinner_bind_payload"}, {"args", {{"wallet", "0xAB"}, {"chainId", 1}}}},
      {{"cmd", "kubo_add_chunk_manifest"}, {"args", {{"manifestJson", "{}"}}}},
      {{"cmd", "kubo_start"}, {"args", json::object()}},
      {{"cmd", "kubo_http_post"},
       {"args",
        {{"url", api + "/id"},
         {"headers", {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}}},
         {"body", {1, 2, 3}}}}},
      {{"cmd", "kubo_http_post"}, {"args", {{"url", "http://localhost:15001/api/v0/nope"}, {"body", json::array()}}}},
      {{"cmd", "kubo_http_post"}, {"args", {{"url", "http://127.0.0.1:15002/api/v0/id"}}}},
      {{"cmd", "kubo_review_peering"}, {"args", {{"on", true}}}},
      {{"cmd", "kubo_review_peering"}, {"args", {{"on", false}}}},
      {{"cmd", "kubo_add_path"}, {"args", {{"path", album.string()}}}},
      {{"cmd", "kubo_add_path"}, {"args", {{"path", album.string() + "/"}, {"nocopy", false}}}},
      {{"cmd", "kubo_add_path"}, {"args", {{"path", "/etc"}}}},
      {{"cmd", "kubo_add_chunk_manifest"},
       {"args", {{"manifestJson", R"({"tracks":[]})"}, {"pinName", " Chunk\tmanifest "}}}},
      {{"cmd", "kubo_add_chunk_manifest"}, {"args", {{"manifestJson", "  "}}}},
      {{"cmd", "kubo_import_gateway_car"},
       {"args", {{"gatewayUrl", source.gateway() + "/ipfs/" + cid}, {"cid", cid}, {"pinName", "Release"}}}},
      {{"cmd", "kubo_import_gateway_car"}, {"args", {{"gatewayUrl", "x"}, {"cid", cid}, {"pinName", "Release"}}}},
      {{"cmd", "kubo_http_post"}, {"args", {{"url", api + "/pin/ls?arg=" + cid + "&names=true"}}}},
      {{"cmd", "pinner_bind_payload"}, {"args", {{"wallet", "0xAB"}, {"chainId", 1}}}},
      {{"cmd", "write_ctr_keymap_entry"}, {"args", {{"albumDir", "My Album"}, {"keyHex", std::string(64, 'a')}}}},
      {{"cmd", "set_library_root"}, {"args", {{"path", (shm / "lib").string()}}}},
      {{"cmd", "kubo_status"}},
      // A synchronous last command: the harness can abort at exit when a task's
      // captured application handle is the last one (its runtime then joins
      // its own thread); this keeps the test clear of that outside fault.
      {{"cmd", "get_library_root"}},
  });
  ASSERT_EQ(a.size(), 21u);
  EXPECT_EQ(a[0]["err"], "Kubo repo is not ready.");
  EXPECT_EQ(a[1]["err"], "Local Kubo sidecar is not running.");
  ASSERT_EQ(a[2]["ok"]["live"], true) << a[2];
  const std::string peer_id = a[2]["ok"]["peerId"];

  // Forwarding: status, filtered headers, the body both ways.
  EXPECT_EQ(a[3]["ok"]["status"], 200) << a[3];
  EXPECT_EQ(a[3]["ok"]["contentType"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(body_text(a[3]["ok"]))["ID"], peer_id);
  auto ids = records("http", "/api/v0/id");
  ASSERT_FALSE(ids.empty());
  bool forwarded = false;
  for (auto& r : ids) {
    if (r["body_size"] != 3) continue;
    forwarded = true;
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_FALSE(r["headers"].contains("authorization"));
  }
  EXPECT_TRUE(forwarded);
  EXPECT_EQ(a[4]["ok"]["status"], 404);
  EXPECT_EQ(a[4]["ok"]["contentType"], "text/plain; charset=utf-8");
  EXPECT_EQ(body_text(a[4]["ok"]), "404 page not found\n");
  EXPECT_EQ(a[5]["err"], "Kubo URL must use sidecar port 15001");

  // Peering review: the whole address to add, the peer id to remove.
  EXPECT_EQ(a[6]["ok"], true) << a[6];
  EXPECT_EQ(a[7]["ok"], false) << a[7];
  const std::string addr(kubo::api::kReviewPeerAddr);
  EXPECT_EQ(records("http", "/api/v0/swarm/peering/add").at(0)["query"]["arg"][0], addr);
  EXPECT_EQ(records("http", "/api/v0/swarm/peering/rm").at(0)["query"]["arg"][0], addr.substr(addr.rfind('/') + 1));

  // Adds of the picked album: repaired names, with and without nocopy.
  ASSERT_TRUE(a[8]["ok"].is_object()) << a[8];
  const std::string album_cid = a[8]["ok"]["cid"];
  EXPECT_TRUE(album_cid.starts_with("bafybei")) << album_cid;
  EXPECT_EQ(a[9]["ok"]["cid"], album_cid);
  EXPECT_TRUE(fs::exists(album / "caf\xc3\xa9.flac"));
  EXPECT_FALSE(fs::exists(album / "caf\xe9.flac"));
  auto adds = records("add");
  ASSERT_EQ(adds.size(), 3u);
  const fs::path repo = home_ / "Quillmarsh/.quillmarsh-ipfs";
  EXPECT_EQ(adds[0]["args"],
            nlohmann::json({"--cid-version=1", "--pin=false", "-Q", "--nocopy", "-r", album.string()}));
  EXPECT_EQ(adds[1]["args"], nlohmann::json({"--cid-version=1", "--pin=false", "-Q", "-r", album.string()}));
  EXPECT_EQ(adds[0]["env"]["IPFS_PATH"], repo.string());
  EXPECT_EQ(adds[0]["env"]["IPFS_CTR_KEYMAP"], (repo / "quillmarsh-ctr-keymap.json").string());
  EXPECT_TRUE(a[10]["err"].is_string());

  // The manifest: pinned under its cleaned name; its scratch folder is gone.
  EXPECT_TRUE(a[11]["ok"]["cid"].get<std::string>().starts_with("bafkrei")) << a[11];
  EXPECT_EQ(adds[2]["options"]["pin-name"], "Chunk manifest");
  EXPECT_FALSE(adds[2]["env"].contains("IPFS_PATH"));
  EXPECT_EQ(a[12]["err"], "chunk manifest json is empty");

  // The CAR import from the other node's gateway, then the pin already there.
  EXPECT_EQ(a[13]["ok"]["cid"], cid) << a[13];
  EXPECT_GT(a[13]["ok"]["bytes"].get<std::uint64_t>(), 300u * 1024);
  EXPECT_EQ(a[13]["ok"]["alreadyPinned"], false);
  EXPECT_EQ(a[14]["ok"]["bytes"], 0) << a[14];
  EXPECT_EQ(a[14]["ok"]["alreadyPinned"], true);
  EXPECT_EQ(nlohmann::json::parse(body_text(a[15]["ok"]))["Keys"][cid]["Name"], "Release");

  // The pinner-bind payload names this node.
  EXPECT_EQ(a[16]["ok"]["peerId"], "0x" + b58_to_hex(peer_id)) << a[16];
  EXPECT_TRUE(a[16]["ok"]["message"].get<std::string>().starts_with("quillmarsh-pinner-bind|1|ab|"));

  // The root change keeps the identity and the release key map.
  EXPECT_TRUE(a[17].contains("ok")) << a[17];
  const std::string keymap = R"({"albumDirToKey":{"My Album":")" + std::string(64, 'a') + R"("}})";
  EXPECT_EQ(a[18]["ok"], (shm / "lib").string()) << a[18];
  EXPECT_EQ(a[19]["ok"]["peerId"], peer_id);
  EXPECT_EQ(a[19]["ok"]["dataPath"], (shm / "lib/.quillmarsh-ipfs").string());
  EXPECT_FALSE(fs::exists(repo));
  struct stat st {};
  ASSERT_EQ(::stat((shm / "lib/.quillmarsh-ipfs/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(qm_test::slurp(shm / "lib/.quillmarsh-ipfs/quillmarsh-ctr-keymap.json"), keymap);
  // Neither the CAR nor the manifest's folder is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
