// Release file downloads against real HTTP servers on 127.0.0.1: cpp-httplib as
// a gateway, and a scripted socket server for answers a gateway should not give.
// Encrypted fixtures are enciphered by the openssl command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "library/fs_download_save.hpp"
#include "library/release_crypto.hpp"
#include "shell/json.hpp"
#include "testing/http_server.hpp"
#include "testing/library_test_support.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using fs_download::FolderDownloadState;
using fs_download::SaveUrlRequest;
using fs_download::SaveUrlResult;
using Bytes = std::vector<std::uint8_t>;

// 64 digits behind a "0x", so each use also goes through the prefix handling of the key parser.
constexpr const char* kKeyHex = "0x1f2e3d4c5b6a79880123456789abcdef0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so the
// data is flushed and the file closed when the statement ends.
void spit(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The same seed gives the same bytes on each run. They include NULs and bytes that are not text,
// so where a test compares with EXPECT_TRUE(a == b), a failure does not print the whole file.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative, and x >> 4 would then
  // index before the table.
  for (unsigned char x : b) out += {d[x >> 4], d[x & 15]};
  return out;
}

// The file as the network stores it, enciphered by the openssl command line.
std::string openssl_encrypt(const fs::path& dir, std::string_view info, const std::string& plain) {
  // The key is used below without a check, so kKeyHex has to stay valid key text.
  const auto key = release_crypto::parse_release_key(kKeyHex);
  const fs::path key_out = dir / "k.txt", in = dir / "p.bin", out = dir / "c.bin";
  EXPECT_EQ(qm_test::run_to_file({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                  "hexkey:" + hex({reinterpret_cast<const char*>(key->data()), key->size()}), "-kdfopt",
                                  "hexsalt:" + std::string(64, '0'), "-kdfopt", "hexinfo:" + hex(info), "HKDF"},
                                 key_out),
            0);
  std::string file_key;
  for (char c : qm_test::slurp(key_out))
    if (std::isxdigit(static_cast<unsigned char>(c))) file_key += static_cast<char>(std::tolower(c));
  spit(in, plain);
  EXPECT_EQ(qm_test::run_to_file({"openssl", "enc", "-aes-256-ctr", "-K", file_key, "-iv", std::string(32, '0'),
                                  "-nosalt", "-in", in.string(), "-out", out.string()},
                                 dir / "enc.log"),
            0);
  std::string cipher = qm_test::slurp(out);
  // The key text and the log stay behind in dir, so callers pass the temp folder around the picked
  // one. Tests that look for an empty picked folder are then not disturbed.
  fs::remove(in);
  fs::remove(out);
  return cipher;
}

// A gateway that serves files by path, with cpp-httplib's own Range handling.
class Gateway {
 public:
  // The handler runs on the server's threads while the test calls put() and ranges(), so files_
  // and ranges_ are touched under mutex_. The Range header is recorded before any branch, so
  // redirects, 500s and 404s count as requests too. A test can thus prove from ranges() how many
  // requests were made.
  Gateway() {
    server_.Get(R"(/ipfs/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "(none)");
      if (req.path == "/ipfs/Moved/a.flac") return res.set_redirect("/ipfs/Qm/a.flac", 302);
      if (req.path == "/ipfs/Broken/a.flac") {
        res.status = 500;
        return;
      }
      // httplib has already percent-decoded the path, so the keys of files_ are plain text: a
      // request for "CD%201" finds the entry "CD 1".
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // The whole file is set as content; httplib cuts it down to a requested range, answers 206
      // with Content-Range, or 416 when the range starts at or past the end.
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding comes before the thread starts, so port_ is known and fixed by the time url() is
    // used. The wait at the end keeps the constructor from returning before the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Gateway() {
    // stop() makes the listening call return. Joining first would wait forever, and the members
    // the handler uses must outlive the thread.
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, std::string data) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(data);
  }
  // The path goes in as it is, without escaping, so the code under test gets spaces and brackets
  // raw and has to encode them itself.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> ranges_;  // Range header of each request
};

using Scripted = qm_test::ScriptedServer;
using library_test::TempDir;

// Gives the same "(none)" marker as Gateway, so expected range lists read alike for both servers.
std::string range_of(const std::string& head) { return Scripted::header(head, "Range").value_or("(none)"); }

// A picked folder in a temp dir; each call goes through fs_download::save_url.
SaveUrlRequest req(std::string dest, std::string rel, std::string url, std::optional<std::uint64_t> size = {},
                   std::optional<std::string> key = {}, std::optional<std::string> path = {},
                   std::optional<Bytes> bytes = {}) {
  // The values are given by position, so their order has to match the fields of SaveUrlRequest.
  return {std::move(dest), std::move(rel), std::move(url), size, std::move(key), std::move(path), std::move(bytes)};
}

// A picked folder already remembered in state, as after the user's choice. tmp is declared first
// because the initializer of picked uses it; being destroyed last, it also outlives the other
// members.
struct Fixture {
  TempDir tmp;
  fs::path picked = tmp.path() / "picked";
  FolderDownloadState state;
  Fixture() {
    fs::create_directories(picked);
    fs_download::remember_picked(state, picked);
  }
  fs_download::Result<SaveUrlResult> save(SaveUrlRequest r) {
    // An empty dest_dir stands for the picked folder. The nullopt passed on is the library root,
    // so a save through here is allowed by the picked folder alone.
    if (r.dest_dir.empty()) r.dest_dir = picked.string();
    return fs_download::save_url(state, std::nullopt, r);
  }
  fs::path target(const std::string& rel = "a.flac") const { return picked / "Album" / rel; }
};

// Success becomes "ok", so one EXPECT_EQ against an error text also fails readably when a call
// succeeds that should have been refused.
std::string text_of(const fs_download::Result<SaveUrlResult>& r) {
  return r ? "ok" : fs_download::error_text(r.error());
}

TEST(DownloadUrl, Rule) {
  const std::string gw = std::string("https://") + std::string(fs_download::kIpfsGatewayHost);
  const std::string path_msg = "download URL path must be /ipfs/<cid>\u2026";
  const std::string gw_msg = "download URL is not an allowed IPFS gateway";
  const std::pair<std::string, std::string> table[] = {
      {gw + "/ipfs/bafyabc/CD1/01.flac?x=1#f", ""},
      {"http://localhost:18080/ipfs/Qm123/sub/a.flac", ""},
      {"HTTP://LOCALHOST/ipfs/Qm", ""},
      {"http://0x7f.0.0.1:99/ipfs/Qm", ""},  // the web reads it as 127.0.0.1
      {"http://127.0.0.1:9\\ipfs\\Qm", ""},  // backslashes are slashes here
      {"https://user@" + std::string(fs_download::kIpfsGatewayHost) + "/ipfs/Qm",
       "download URL must not include credentials"},
      {"http://:pw@127.0.0.1/ipfs/Qm", "download URL must not include credentials"},
      {"http://evil.example\\@127.0.0.1/ipfs/Qm", path_msg},  // host evil.example, path /@127.0.0.1/...
      {gw + "\\@evil.example/ipfs/Qm", path_msg},
      {"http://example.com/ipfs/Qm", gw_msg},
      {"http://127.0.0.2/ipfs/Qm", gw_msg},
      {"http://[::1]/ipfs/Qm", gw_msg},
      {"http://" + std::string(fs_download::kIpfsGatewayHost) + "/ipfs/Qm", gw_msg},
      {"https://localhost/ipfs/Qm", gw_msg},
      {"https://evil.example/ipfs/Qm", gw_msg},
      {"ftp://127.0.0.1/ipfs/Qm", gw_msg},
      {"file:///ipfs/Qm", gw_msg},
      {"http://127.0.0.1/ipns/Qm", path_msg},
      {"http://127.0.0.1/ipfs/", path_msg},
      {"http://127.0.0.1/ipfs//a", path_msg},
      {"http://127.0.0.1/ipfs/Qm-1/a", path_msg},
      {"http://127.0.0.1/ipfs/Q%6D", path_msg},
      {"http://127.0.0.1/ipfs/Qm\xFF", path_msg},
      {"http://127.0.0.1/IPFS/Qm", path_msg},
      {"http://127.0.0.1/x/../ipfs/Qm", ""},
      {"mailto:/ipfs/Qm", gw_msg},
      {"/ipfs/Qm", "invalid download URL: relative URL without a base"},
      {"http://127.0.0.1:99999/ipfs/Qm", "invalid download URL: invalid port number"},
  };
  for (const auto& [url, error] : table) {
    const auto r = fs_download::assert_download_url(url);
    EXPECT_EQ(r ? std::string() : r.error(), error) << url;
  }
  // The returned URL is the normalized one, so later steps work on the same host and path that
  // were checked, not on the raw text.
  EXPECT_EQ(fs_download::assert_download_url("http://127.0.0.1:9\\ipfs\\Qm")->href(), "http://127.0.0.1:9/ipfs/Qm");
  EXPECT_EQ(fs_download::part_path("/m/a.flac"), fs::path("/m/a.flac.part"));
}

TEST(ResumeDecision, Table) {
  using fs_download::ResumeAction;
  using fs_download::ResumeDecision;
  const std::string rel = "Album/a.flac";
  // FromZero takes the body at hand as the whole file. Append adds it to the part file. Restart
  // gives this answer up and asks again without a range. Fail carries the message for the user,
  // which names the release path.
  const auto from_zero = ResumeDecision{ResumeAction::FromZero, {}};
  const auto append = ResumeDecision{ResumeAction::Append, {}};
  const auto restart = ResumeDecision{ResumeAction::Restart, {}};
  auto fail = [](std::string text) { return ResumeDecision{ResumeAction::Fail, std::move(text)}; };
  const std::optional<std::string> none;
  struct Case {
    long status;
    std::optional<std::string> content_range;
    std::uint64_t offset;
    ResumeDecision decision;
  };
  // A 206 is appended only if its range starts exactly at the offset: with 1000 bytes held, starts
  // at 0 and 1001 both restart. The twenty nines exceed the 64-bit maximum of 18446744073709551615
  // and count as unreadable. A 416 restarts when a range was asked for but fails at offset 0,
  // where asking again would change nothing. 203 and 204 serve as a whole file, yet fail a resume.
  const Case cases[] = {
      {200, none, 0, from_zero},
      {200, none, 1000, from_zero},  // the server ignored the range
      {200, "bytes 1000-1999/2000", 1000, from_zero},
      {203, none, 0, from_zero},
      {204, none, 0, from_zero},
      {206, none, 0, from_zero},  // asked for the whole file, any 2xx is it
      {206, "bytes 1000-1999/2000", 1000, append},
      {206, "Bytes  1000-1999/2000", 1000, append},
      {206, "bytes 1000-", 1000, append},
      {206, "bytes 0-1999/2000", 1000, restart},
      {206, "bytes 1001-1999/2000", 1000, restart},
      {206, none, 1000, restart},
      {206, "bytes */2000", 1000, restart},
      {206, "bytes 1000", 1000, restart},
      {206, "items 1000-1999/2000", 1000, restart},
      {206, "bytes 99999999999999999999-1/2", 1000, restart},
      {416, none, 1000, restart},
      {416, none, 0, fail("failed to fetch Album/a.flac (416 Range Not Satisfiable)")},
      {203, none, 1000, fail("failed to resume Album/a.flac (203 Non Authoritative Information)")},
      {204, none, 1000, fail("failed to resume Album/a.flac (204 No Content)")},
      {302, none, 1000, fail("failed to resume Album/a.flac (302 Found)")},
      {404, none, 1000, fail("failed to resume Album/a.flac (404 Not Found)")},
      {500, none, 1000, fail("failed to resume Album/a.flac (500 Internal Server Error)")},
      {404, none, 0, fail("failed to fetch Album/a.flac (404 Not Found)")},
      {500, none, 0, fail("failed to fetch Album/a.flac (500 Internal Server Error)")},
      {302, none, 0, fail("failed to fetch Album/a.flac (302 Found)")},
      {199, none, 0, fail("failed to fetch Album/a.flac (199 )")},
      {300, none, 0, fail("failed to fetch Album/a.flac (300 Multiple Choices)")},
  };
  for (const auto& c : cases) {
    const auto d = fs_download::decide_resume(c.status, c.content_range, c.offset, rel);
    EXPECT_EQ(d, c.decision) << c.status << " " << c.content_range.value_or("(none)") << " at " << c.offset << ": "
                             << d.error;
  }
}

TEST(SaveUrl, RefusesBadInputBeforeAnythingIsWritten) {
  Fixture f;
  // The gateway really serves this file, so a request that got past the checks would succeed. An
  // error therefore has to come from the checks themselves.
  Gateway gw;
  gw.put("/ipfs/Qm/a.flac", "data");
  const std::string url = gw.url("/ipfs/Qm/a.flac");
  const std::string picked = f.picked.string();
  struct Case {
    SaveUrlRequest req;
    std::string error;
  };
  // "picked-2" shares the picked folder's text as a prefix but is another folder, so a plain
  // prefix comparison would not do. The sidecar folder lies inside the picked one and is refused
  // by name. A path of just dots, slashes and backslashes counts as empty. The last key is 64
  // characters but 65 bytes long.
  const Case cases[] = {
      {req((f.tmp.path() / "other").string(), "Album/a.flac", url), "destination is not the folder you picked"},
      {req(picked + "-2", "Album/a.flac", url), "destination is not the folder you picked"},
      {req(picked + "/../other", "Album/a.flac", url), "destination is not the folder you picked"},
      {req(picked + "/.quillmarsh-ipfs", "Album/a.flac", url),
       "path must not include the sidecar repo (.quillmarsh-ipfs)"},
      {req("relative/dir", "Album/a.flac", url), "destination is not the folder you picked"},
      {req(picked, "Album/../../x.flac", url), "release path must not contain '..'"},
      {req(picked, "Album/.../a.flac", url), "invalid path segment: ..."},
      {req(picked, "/./\\//", url), "release path is empty"},
      {req(picked, "Album/ . /a.flac", url), "invalid path segment:  . "},
      {req(picked, "", url), "release path is empty"},
      {req(picked, "Album/a.flac", "http://example.com/ipfs/Qm/a.flac"), "download URL is not an allowed IPFS gateway"},
      {req(picked, "Album/a.flac", "https://u:p@127.0.0.1/ipfs/Qm/a.flac"),
       "download URL must not include credentials"},
      {req(picked, "Album/a.flac", "gopher://127.0.0.1/ipfs/Qm/a.flac"), "download URL is not an allowed IPFS gateway"},
      {req(picked, "Album/a.flac", "http://127.0.0.1\\..\\etc"), "download URL path must be /ipfs/<cid>\u2026"},
      {req(picked, "Album/a.flac", url, {}, "abc"), "release key must be 32 bytes hex"},
      {req(picked, "Album/a.flac", url, {}, std::string(66, 'a')), "release key must be 32 bytes hex"},
      {req(picked, "Album/a.flac", url, {}, std::string(63, 'a') + "z"), "release key must be 32 bytes hex"},
      {req(picked, "Album/a.flac", url, {}, std::string(63, 'a') + "\xC3\xA9"), "release key must be 32 bytes hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dest_dir + " | " + c.req.relative_path + " | " + c.req.url);
    EXPECT_EQ(text_of(f.save(c.req)), c.error);
    // Not even the Album folder may exist, so the checks have to run before any directory is made.
    EXPECT_TRUE(fs::is_empty(f.picked));
  }
  EXPECT_TRUE(gw.ranges().empty()) << "no request may be made";
  EXPECT_FALSE(fs::exists(f.tmp.path() / "other"));

  // A file name longer than the file system allows is refused; nothing is left.
  auto r = f.save(req(picked, "Album/" + std::string(300, 'n') + ".flac", url));
  ASSERT_FALSE(r);
  for (const auto& e : fs::recursive_directory_iterator(f.picked)) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST(SaveUrl, PlainDownloadReplacesTargetAndSkipsCompleteFile) {
  Fixture f;
  Gateway gw;
  const std::string data = random_text(300'000, 1);
  gw.put("/ipfs/Qm/CD 1/01.flac", data);
  spit(f.picked / "Album/CD 1/01.flac", "old and longer than nothing");
  spit(f.picked / "Album/CD 1/01.flac.part", "left over from a call without a key, longer than the new file");

  // Backslash-separated, percent-encoded on the way out; no Range without a key.
  auto r = f.save(req("", "Album\\CD 1\\01.flac", gw.url("/ipfs/Qm/CD 1/01.flac")));
  ASSERT_TRUE(r) << text_of(r);
  // The fields are written, skipped and bytes. Exactly one of the first two is true in the results
  // this test compares.
  EXPECT_EQ(*r, (SaveUrlResult{true, false, data.size()}));
  EXPECT_EQ(qm_test::slurp(f.picked / "Album/CD 1/01.flac"), data);
  EXPECT_FALSE(fs::exists(f.picked / "Album/CD 1/01.flac.part"));
  EXPECT_EQ(gw.ranges(), std::vector<std::string>{"(none)"});

  // Complete by the expected size: nothing is fetched.
  r = f.save(req("", "Album/CD 1/01.flac", gw.url("/ipfs/Qm/CD%201/01.flac"), data.size()));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(*r, (SaveUrlResult{false, true, data.size()}));
  EXPECT_EQ(gw.ranges().size(), 1u);

  // Expected size 0 means unknown: fetched again.
  r = f.save(req("", "Album/CD 1/01.flac", gw.url("/ipfs/Qm/CD%201/01.flac"), 0));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_TRUE(r->written);
  EXPECT_EQ(gw.ranges().size(), 2u);

  // Characters the web leaves as they are in a path still reach the server.
  gw.put("/ipfs/Qm/a[1]^|{x}!.flac", "odd name");
  r = f.save(req("", "Album/odd.flac", gw.url("/ipfs/Qm/a[1]^|{x}!.flac")));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(qm_test::slurp(f.picked / "Album/odd.flac"), "odd name");

  // A folder under the library root passes with nothing picked.
  FolderDownloadState empty;
  // The same request is tried twice with nothing picked. It is refused without a library root and
  // accepted with one, so it is the root alone that lets it through.
  const SaveUrlRequest in_root =
      req((f.tmp.path() / "lib").string(), "Album/x.flac", gw.url("/ipfs/Qm/CD%201/01.flac"));
  EXPECT_EQ(text_of(fs_download::save_url(empty, std::nullopt, in_root)), "destination is not the folder you picked");
  r = fs_download::save_url(empty, f.tmp.path() / "lib", in_root);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(qm_test::slurp(f.tmp.path() / "lib/Album/x.flac"), data);
}

TEST(SaveUrl, StatusesThatAreRefused) {
  Fixture f;
  Gateway gw;
  spit(f.target(), "good old file");
  struct Case {
    std::string path;
    bool with_part;
    std::string error;
  };
  // With a part file of 10 bytes and a key the call resumes, and the message says "resume" where
  // it otherwise says "fetch". The key is passed just in those cases, because a part file is no
  // resume point without it.
  const Case cases[] = {
      {"/ipfs/Missing/a.flac", false, "failed to fetch Album/a.flac (404 Not Found)"},
      {"/ipfs/Moved/a.flac", false, "failed to fetch Album/a.flac (302 Found)"},
      {"/ipfs/Broken/a.flac", false, "failed to fetch Album/a.flac (500 Internal Server Error)"},
      {"/ipfs/Missing/a.flac", true, "failed to resume Album/a.flac (404 Not Found)"},
      {"/ipfs/Moved/a.flac", true, "failed to resume Album/a.flac (302 Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.with_part) spit(fs_download::part_path(f.target()), "0123456789");
    EXPECT_EQ(text_of(f.save(
                  req("", "Album/a.flac", gw.url(c.path), {}, c.with_part ? kKeyHex : std::optional<std::string>()))),
              c.error);
    EXPECT_EQ(qm_test::slurp(f.target()), "good old file");
    if (c.with_part) {
      // A refused resume leaves the part file as it was, so a later call can still go on from byte
      // 10.
      EXPECT_EQ(qm_test::slurp(fs_download::part_path(f.target())), "0123456789");
    }
  }
  // Five calls make five requests. Following either redirect would have added another entry, so
  // this also shows that a 302 is reported and not followed.
  EXPECT_EQ(gw.ranges(), (std::vector<std::string>{"(none)", "(none)", "(none)", "bytes=10-", "bytes=10-"}));
}

TEST(SaveUrl, EncryptedResumeAtAnUnalignedOffsetEqualsThePlainFile) {
  Fixture f;
  Gateway gw;
  const std::string plain = random_text(200'003, 2);
  // The info is the release path without its first folder: "Album/CD 1/01 Intro.flac" is
  // enciphered under "CD 1/01 Intro.flac". When the request names no other path, the save has to
  // derive the same text, or it would decipher to noise.
  const std::string cipher = openssl_encrypt(f.tmp.path(), "CD 1/01 Intro.flac", plain);
  ASSERT_EQ(cipher.size(), plain.size());
  ASSERT_NE(cipher, plain);
  gw.put("/ipfs/Qm/01.flac", cipher);
  const fs::path target = f.target("CD 1/01 Intro.flac");
  // The part file holds deciphered bytes, so it is filled from plain and not from cipher. 1000 is
  // 62 * 16 + 8, so the keystream has to go on in the middle of block 62.
  spit(fs_download::part_path(target), plain.substr(0, 1000));

  auto r = f.save(
      req("", "Album/CD 1/01 Intro.flac", gw.url("/ipfs/Qm/01.flac"), plain.size(), std::string(" ") + kKeyHex + "\n"));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(*r, (SaveUrlResult{true, false, plain.size()}));
  EXPECT_EQ(gw.ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_TRUE(qm_test::slurp(target) == plain) << "deciphered file differs";
  EXPECT_FALSE(fs::exists(fs_download::part_path(target)));

  // The part file already holds the whole file: 416, then a fresh start.
  spit(fs_download::part_path(target), plain);
  fs::remove(target);
  r = f.save(req("", "Album/CD 1/01 Intro.flac", gw.url("/ipfs/Qm/01.flac"), plain.size(), kKeyHex));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->bytes, plain.size());
  EXPECT_TRUE(qm_test::slurp(target) == plain);
  EXPECT_EQ(gw.ranges(), (std::vector<std::string>{"bytes=1000-", "bytes=200003-", "(none)"}));

  // Key-derivation info from decryptRelativePath, or from the exact bytes when given.
  const std::string under_other_name = openssl_encrypt(f.tmp.path(), "disc1/\xE9t\xE9.flac", plain);
  gw.put("/ipfs/Qm/02.flac", under_other_name);
  r = f.save(req("", "Album/02.flac", gw.url("/ipfs/Qm/02.flac"), {}, kKeyHex, {},
                 Bytes{'d', 'i', 's', 'c', '1', '/', 0xE9, 't', 0xE9, '.', 'f', 'l', 'a', 'c'}));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_TRUE(qm_test::slurp(f.target("02.flac")) == plain);
  const std::string by_text = openssl_encrypt(f.tmp.path(), "disc1/x.flac", plain);
  gw.put("/ipfs/Qm/03.flac", by_text);
  // An empty byte list counts as not given, so the text path is used, with the space around it
  // trimmed: the key comes from "disc1/x.flac".
  r = f.save(req("", "Album/03.flac", gw.url("/ipfs/Qm/03.flac"), {}, kKeyHex, "  disc1/x.flac ", Bytes{}));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_TRUE(qm_test::slurp(f.target("03.flac")) == plain);
}

// Bodies of several write buffers (1 MiB each), fresh or resumed at a point
// that is neither buffer- nor block-aligned: every byte lands deciphered at
// its place, across the buffer and write-behind boundaries.
TEST(SaveUrl, LargeBodiesEqualThePlainFileWhereverTheyResume) {
  Fixture f;
  Gateway gw;
  // 3670016 + 13 = 3670029 bytes: three full 1 MiB buffers and a partly filled fourth, whose
  // length is no multiple of 16.
  const std::string plain = random_text((7 << 20) / 2 + 13, 5);  // 3.5 MiB and a bit
  const std::string cipher = openssl_encrypt(f.tmp.path(), "big.flac", plain);
  gw.put("/ipfs/Qm/big.flac", cipher);
  gw.put("/ipfs/Qm/plain.flac", plain);
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> key;
    std::size_t resume_at;  // bytes already in the part file
  };
  // The resumed case starts at 1048576 + 5 = 1048581, which is 5 bytes into block 65536 and also 5
  // bytes past a buffer's length.
  for (const Case& c : std::initializer_list<Case>{
           {"encrypted", "/ipfs/Qm/big.flac", kKeyHex, 0},
           {"encrypted, resumed", "/ipfs/Qm/big.flac", kKeyHex, (1 << 20) + 5},
           {"not encrypted", "/ipfs/Qm/plain.flac", std::nullopt, 0},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path target = f.target("big.flac");
    // The target left by the case before has exactly the expected size, so without this removal
    // the next save would be skipped and nothing fetched.
    fs::remove(target);
    if (c.resume_at > 0) spit(fs_download::part_path(target), plain.substr(0, c.resume_at));
    auto r = f.save(req("", "Album/big.flac", gw.url(c.url), plain.size(), c.key));
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->bytes, plain.size());
    EXPECT_TRUE(qm_test::slurp(target) == plain) << "saved file differs";
    EXPECT_FALSE(fs::exists(fs_download::part_path(target)));
  }
  EXPECT_EQ(gw.ranges(), (std::vector<std::string>{"(none)", "bytes=1048581-", "(none)"}));
}

TEST(SaveUrl, ResumeRepairsAnswersFromTheWrongPlace) {
  Fixture f;
  const std::string plain = random_text(50'000, 3);
  const std::string cipher = openssl_encrypt(f.tmp.path(), "01.flac", plain);
  const fs::path part = fs_download::part_path(f.target("01.flac"));
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::vector<std::string> ranges;
  };
  // Each case lists the answers in the order they are served and the ranges the client should ask
  // for. A 206 without Content-Range carries the right tail here, but nothing in it tells where it
  // starts, so it is dropped and the whole file fetched.
  const Case cases[] = {
      // The server ignores the range: the whole body is deciphered from 0.
      {"200 to a range", {Scripted::answer("200 OK", cipher)}, {"bytes=1000-"}},
      // A range from elsewhere: restart from zero.
      {"206 from 0",
       {Scripted::answer("206 Partial Content", cipher, "Content-Range: bytes 0-49999/50000\r\n"),
        Scripted::answer("200 OK", cipher)},
       {"bytes=1000-", "(none)"}},
      {"206 without Content-Range",
       {Scripted::answer("206 Partial Content", cipher.substr(1000)), Scripted::answer("200 OK", cipher)},
       {"bytes=1000-", "(none)"}},
      {"206 at the right place",
       {Scripted::answer("206 Partial Content", cipher.substr(1000), "Content-Range: bytes 1000-49999/50000\r\n")},
       {"bytes=1000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted server(c.replies);
    // Each case starts from the same 1000 deciphered bytes and no target. A finished target of the
    // expected size would end the call before the server is asked.
    spit(part, plain.substr(0, 1000));
    fs::remove(f.target("01.flac"));
    auto r = f.save(req("", "Album/01.flac", server.url("/ipfs/Qm/01.flac"), plain.size(), kKeyHex));
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->bytes, plain.size());
    EXPECT_TRUE(qm_test::slurp(f.target("01.flac")) == plain);
    std::vector<std::string> ranges;
    // The number of ranges is also the number of requests, so a needless second request fails here
    // even if the saved file is right.
    for (const auto& h : server.heads()) ranges.push_back(range_of(h));
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST(SaveUrl, StartsOverOnlyOnce) {
  Fixture f;
  const fs::path part = fs_download::part_path(f.target());
  spit(part, "0123456789");
  // The first 416 answers a range from byte 10 and leads to a restart. The second answers a
  // request without a range, so it is final, and the message says "fetch". Without that limit, a
  // server that keeps sending 416 would be asked again and again.
  Scripted server(
      {Scripted::answer("416 Range Not Satisfiable", ""), Scripted::answer("416 Range Not Satisfiable", "")});
  EXPECT_EQ(text_of(f.save(req("", "Album/a.flac", server.url("/ipfs/Qm/a.flac"), {}, kKeyHex))),
            "failed to fetch Album/a.flac (416 Range Not Satisfiable)");
  std::vector<std::string> ranges;
  for (const auto& h : server.heads()) ranges.push_back(range_of(h));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=10-", "(none)"}));
  // The restart gives up the ten old bytes, and the failed second request puts nothing in their
  // place, so neither file is left.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(f.target()));
}

TEST(SaveUrl, BodyCutShortKeepsThePartFileAndTheOldTarget) {
  Fixture f;
  const std::string plain = random_text(40'000, 4);
  const std::string cipher = openssl_encrypt(f.tmp.path(), "01.flac", plain);
  const fs::path target = f.target("01.flac"), part = fs_download::part_path(target);
  spit(target, "the good file from before");
  {
    // The last argument announces the full 40000 bytes while 5001 are sent, so the HTTP client
    // itself notices the cut. No expected size is passed, which leaves the announced length as the
    // only sign of it.
    Scripted cut({Scripted::answer("200 OK", cipher.substr(0, 5001), "", cipher.size())});
    auto r = f.save(req("", "Album/01.flac", cut.url("/ipfs/Qm/01.flac"), {}, kKeyHex));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_http()) << text_of(r);
    EXPECT_EQ(qm_test::slurp(target), "the good file from before");
    // The bytes that did arrive are kept, already deciphered. 5001 is 312 * 16 + 9, so the next
    // call resumes inside a block.
    EXPECT_TRUE(qm_test::slurp(part) == plain.substr(0, 5001));
  }
  {
    // The next call resumes from the part file.
    Scripted rest(
        {Scripted::answer("206 Partial Content", cipher.substr(5001), "Content-Range: bytes 5001-39999/40000\r\n")});
    auto r = f.save(req("", "Album/01.flac", rest.url("/ipfs/Qm/01.flac"), {}, kKeyHex));
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(range_of(rest.heads().at(0)), "bytes=5001-");
    EXPECT_TRUE(qm_test::slurp(target) == plain);
  }
  {
    // Without a length the cut cannot be seen by HTTP, but the expected size can.
    spit(target, "the good file from before");
    Scripted short_body({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + cipher.substr(0, 100)});
    auto r = f.save(req("", "Album/01.flac", short_body.url("/ipfs/Qm/01.flac"), plain.size(), kKeyHex));
    // The end of the connection is the end of this body, so 100 bytes look complete to HTTP. The
    // size is compared before the target is replaced, which is why the old file survives and the
    // part file stays for a resume.
    EXPECT_EQ(text_of(r), "size mismatch for Album/01.flac: got 100 bytes, expected 40000");
    EXPECT_EQ(qm_test::slurp(target), "the good file from before");
    EXPECT_TRUE(qm_test::slurp(part) == plain.substr(0, 100));
  }
}

TEST(SaveUrl, PartFileWithoutKeyAndCoverImages) {
  Fixture f;
  Gateway gw;
  const std::string data = random_text(20'000, 5);
  gw.put("/ipfs/Qm/x", data);

  // Without a key a part file is no resume point: no Range, overwritten.
  spit(fs_download::part_path(f.target()), random_text(30'000, 6));
  auto r = f.save(req("", "Album/a.flac", gw.url("/ipfs/Qm/x"), {}, std::string(" \t")));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_TRUE(qm_test::slurp(f.target()) == data);

  // A top-level cover of an encrypted release is stored in the clear; its key is not looked at.
  r = f.save(req("", "Album/Cover.JPG", gw.url("/ipfs/Qm/x"), {}, "not hex at all"));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_TRUE(qm_test::slurp(f.target("Cover.JPG")) == data);

  // A resumed cover keeps its first bytes and gets the tail.
  spit(fs_download::part_path(f.target("front.png")), data.substr(0, 777));
  r = f.save(req("", "Album/front.png", gw.url("/ipfs/Qm/x"), data.size(), "not hex at all"));
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->bytes, data.size());
  EXPECT_TRUE(qm_test::slurp(f.target("front.png")) == data);
  EXPECT_EQ(gw.ranges(), (std::vector<std::string>{"(none)", "(none)", "bytes=777-"}));
}

TEST(SaveUrl, APartFilePlantedAsALinkIsNeverWrittenThrough) {
  const std::string plain = random_text(30'000, 8);
  struct Case {
    const char* name;
    std::string rel;
    std::optional<std::string> key;
    std::string status_line;  // of a scripted answer; empty: the gateway, which honours Range
  };
  // The cases differ in the status and in whether the body is deciphered, so more than one way of
  // writing the file meets the link. The last one has a key and would resume from an ordinary part
  // file.
  const Case cases[] = {
      {"200", "Album/a.flac", {}, "200 OK"},
      {"203", "Album/a.flac", {}, "203 Non-Authoritative Information"},
      {"206 to a request for the whole file", "Album/a.flac", {}, "206 Partial Content"},
      {"203, a cover kept in memory", "Album/cover.jpg", kKeyHex, "203 Non-Authoritative Information"},
      {"encrypted, would resume", "Album/a.flac", kKeyHex, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path outside = f.tmp.path() / "outside.bin";
    spit(outside, "precious bytes outside the picked folder");
    const fs::path target = f.picked / c.rel;
    fs::create_directories(target.parent_path());
    // Opening this path for writing in the ordinary way would follow the link and change
    // outside.bin. The save has to replace the link itself.
    fs::create_symlink(outside, fs_download::part_path(target));

    const bool cipher = c.key && c.rel.ends_with(".flac");
    const std::string served = cipher ? openssl_encrypt(f.tmp.path(), "a.flac", plain) : plain;
    // Just one of the two servers is made for each case. The optionals outlive the branches below,
    // so the server is still running when save() connects, and emplace builds the gateway in
    // place, since its mutex cannot be moved.
    std::optional<Scripted> scripted;
    std::optional<Gateway> gw;
    std::string url;
    if (c.status_line.empty()) {
      gw.emplace();
      gw->put("/ipfs/Qm/a", served);
      url = gw->url("/ipfs/Qm/a");
    } else {
      scripted.emplace(std::vector<std::string>{Scripted::answer(c.status_line, served)});
      url = scripted->url("/ipfs/Qm/a");
    }
    auto r = f.save(req("", c.rel, url, plain.size(), c.key));
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_TRUE(qm_test::slurp(outside) == "precious bytes outside the picked folder") << "written through the link";
    EXPECT_TRUE(qm_test::slurp(target) == plain);
    // Renaming the link to the target name would also show the right path, but the target would
    // then still lead outside the picked folder.
    EXPECT_FALSE(fs::is_symlink(target));
    // exists() on the path would follow a link; symlink_status looks at the entry itself, so a
    // leftover link is found whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs_download::part_path(target))));
    if (gw) {
      // The file behind the link is 40 bytes long, so treating it as a part file would have asked
      // for "bytes=40-".
      EXPECT_EQ(gw->ranges(), std::vector<std::string>{"(none)"}) << "a link is no resume point";
    }
  }
}

TEST(SaveUrl, EveryArgumentIsCheckedBeforeTheRequest) {
  Fixture f;
  Gateway gw;
  gw.put("/ipfs/Qm/a.flac", "data");
  const std::string url = gw.url("/ipfs/Qm/a.flac");
  // The length is given because a plain "\0" literal would end at once and make an empty string.
  const std::string nul("\0", 1);
  // What the key derivation says (it used to say so after the request was sent).
  const std::string hkdf = "release crypto: HKDF failed";
  struct Case {
    SaveUrlRequest req;
    std::string error;
  };
  // The URL is valid and served in each case, so the bad argument alone is to blame. The NUL is
  // tried in the decrypt path, the release path and the destination, and is refused in all three.
  const Case cases[] = {
      // Key-derivation info longer than HKDF takes, as bytes or as text.
      {req("", "Album/a.flac", url, {}, kKeyHex, {}, Bytes(1 << 20, 'x')), hkdf},
      {req("", "Album/a.flac", url, {}, kKeyHex, std::string(100'000, 'x')), hkdf},
      {req("", "Album/a.flac", url, {}, kKeyHex, "CD1/a" + nul + ".flac"), "path contains a NUL character"},
      {req("", "Album/a" + nul + ".flac", url), "path contains a NUL character"},
      {req(f.picked.string() + nul, "Album/a.flac", url), "path contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.relative_path.size());
    EXPECT_EQ(text_of(f.save(c.req)), c.error);
    EXPECT_TRUE(fs::is_empty(f.picked));
  }
  EXPECT_TRUE(gw.ranges().empty()) << "no request may be made";
  // Long info that HKDF still takes is no reason to refuse.
  auto r = f.save(req("", "Album/a.flac", url, {}, kKeyHex, {}, Bytes(2000, 'x')));
  EXPECT_TRUE(r) << text_of(r);
}

}  // namespace

namespace {

// Runs qm-invoke --script with its folders in `home`; one answer per line.
std::vector<shell::Json> invoke_script(const fs::path& home, const fs::path& pick, const std::string& script) {
  // The child process gets its home, data and config folders inside the temp dir, so it does not
  // touch the user's own. QM_HARNESS_PICK stands in for the folder dialog: pick_directory answers
  // with that path.
  const auto run = qm_test::run_harness({"--script"}, script,
                                        {{"HOME", home.string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"QM_HARNESS_PICK", pick.string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<shell::Json> lines;
  std::istringstream text(run.out);
  // A line that is not JSON makes the parse throw and fails the test, so the child's output must
  // hold answers and nothing else.
  for (std::string line; std::getline(text, line);) lines.push_back(shell::Json::parse(line));
  return lines;
}

TEST(SaveUrlInvoke, ThroughTheCommandTable) {
  TempDir home;
  const fs::path picked = home.path() / "music";
  fs::create_directories(picked);
  Gateway gw;
  const std::string plain = random_text(70'001, 7);
  gw.put("/ipfs/Qm/01.flac", openssl_encrypt(home.path(), "CD1/01.flac", plain));
  gw.put("/ipfs/Qm/cover.jpg", "cover bytes");

  // Builds one command as a single line of JSON. dump() without an indent puts no line break in
  // it, which matters because a line is one command.
  auto call = [](const std::string& cmd, const shell::Json& args) {
    return shell::Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  const std::string url = gw.url("/ipfs/Qm/01.flac");
  // The pick comes first because the saves run in the same process and depend on the folder it
  // remembers.
  std::string script = call("pick_directory", shell::Json::object());
  script += call("save_url_to_file", {{"destDir", picked.string() + "/"},
                                      {"relativePath", "Album/CD1/01.flac"},
                                      {"url", url},
                                      {"expectedSize", plain.size()},
                                      {"decryptKey", kKeyHex}});
  // The same file again, now without the slash at the end of destDir. It is already complete by
  // its expected size, so it should be skipped.
  script += call("save_url_to_file", {{"destDir", picked.string()},
                                      {"relativePath", "Album/CD1/01.flac"},
                                      {"url", url},
                                      {"expectedSize", plain.size()},
                                      {"decryptKey", kKeyHex}});
  // This folder was not picked; it passes because it lies under the library root in the child's
  // home. The null values and the empty array count as not given, and the bad key does not matter
  // for a top-level cover.
  script += call("save_url_to_file", {{"destDir", (home.path() / "Quillmarsh/Other").string()},
                                      {"relativePath", "Other/cover.jpg"},
                                      {"url", gw.url("/ipfs/Qm/cover.jpg")},
                                      {"expectedSize", nullptr},
                                      {"decryptKey", "zz"},
                                      {"decryptRelativePath", nullptr},
                                      {"decryptRelativePathBytes", shell::Json::array()}});
  // The home folder contains the picked one but is not inside it, so it is refused.
  script += call("save_url_to_file", {{"destDir", home.path().string()}, {"relativePath", "a.flac"}, {"url", url}});
  script +=
      call("save_url_to_file", {{"destDir", picked.string()},
                                {"relativePath", "Album/a.flac"},
                                {"url", "https://user@" + std::string(fs_download::kIpfsGatewayHost) + "/ipfs/Qm"}});
  script +=
      call("save_url_to_file",
           {{"destDir", picked.string()}, {"relativePath", "Album/a.flac"}, {"url", url}, {"decryptKey", "0x1234"}});
  // A size given as text is not converted; the call is refused as ill-typed. The one after it
  // lacks relativePath.
  script +=
      call("save_url_to_file",
           {{"destDir", picked.string()}, {"relativePath", "Album/a.flac"}, {"url", url}, {"expectedSize", "12"}});
  script += call("save_url_to_file", {{"destDir", picked.string()}, {"url", url}});

  const auto r = invoke_script(home.path(), picked, script);
  // One answer for the pick and eight for the saves, in the order of the script, so the indexes
  // below stand for the calls above.
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0], shell::Json({{"ok", picked.string()}}));
  // Comparing the dumped text also fixes the names and the order of the fields in the answer.
  EXPECT_EQ(r[1].dump(), R"({"ok":{"written":true,"skipped":false,"bytes":70001}})");
  EXPECT_EQ(r[2].dump(), R"({"ok":{"written":false,"skipped":true,"bytes":70001}})");
  EXPECT_EQ(r[3].dump(), R"({"ok":{"written":true,"skipped":false,"bytes":11}})");
  EXPECT_EQ(r[4].dump(), R"({"err":"destination is not the folder you picked"})");
  EXPECT_EQ(r[5].dump(), R"({"err":"download URL must not include credentials"})");
  EXPECT_EQ(r[6].dump(), R"({"err":"release key must be 32 bytes hex"})");
  // Ill-typed or missing arguments are the shell's refusal, before the body runs.
  for (int i : {7, 8}) {
    ASSERT_TRUE(r[i].contains("err")) << r[i].dump();
    EXPECT_NE(std::string(r[i]["err"]).find("save_url_to_file"), std::string::npos) << r[i].dump();
  }
  EXPECT_TRUE(qm_test::slurp(picked / "Album/CD1/01.flac") == plain);
  // "Other" appears twice because relativePath is added whole to destDir, which already ends in a
  // folder of that name.
  EXPECT_EQ(qm_test::slurp(home.path() / "Quillmarsh/Other/Other/cover.jpg"), "cover bytes");
  // The first save and the cover made one request each. The skipped save and the refused calls
  // made none.
  EXPECT_EQ(gw.ranges().size(), 2u);
  EXPECT_FALSE(fs::exists(picked / "Album/a.flac"));
}

}  // namespace
