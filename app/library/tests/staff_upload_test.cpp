// The staff album upload: its rules as tables, and whole uploads to a
// multipart server on 127.0.0.1.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "library/fs_download.hpp"
#include "library/staff_upload.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm_test::EnvGuard;

// With the variable unset, the gateway.quillmarsh.net rows pass the host check, so the table tests
// the built-in host and not one left in the developer's environment.
TEST(StaffUploadRules, EndpointAndFolderName) {
  EnvGuard unset(gateway::kAuthBaseVar, std::nullopt);
  // The last path segment has to match exactly, which is why staff-nocopy-upload2 fails. A
  // trailing slash and extra segments before it, such as /qm/x/, are accepted. An empty second
  // column means the URL passes.
  const std::pair<const char*, const char*> urls[] = {
      {"https://gateway.quillmarsh.net/qm/staff-nocopy-upload", ""},
      {"https://gateway.quillmarsh.net/qm/x/staff-nocopy-upload/", ""},
      {"https://gateway.quillmarsh.net/qm/staff-nocopy-upload2", "URL is not the staff-nocopy-upload endpoint"},
      {"https://evil.example/qm/staff-nocopy-upload", "gateway URL is not the configured gateway-auth host"},
  };
  for (const auto& [url, want] : urls) {
    auto r = gateway::assert_staff_nocopy_upload_url(url);
    EXPECT_EQ(r ? "" : r.error(), std::string(want)) << url;
  }
  // Names are trimmed first, so three spaces become an empty name and are refused. Both kinds of
  // slash are refused, as are "." and "..", but "..." is an ordinary name and passes.
  const std::pair<const char*, const char*> names[] = {
      {"  Album  ", "Album"}, {"   ", ""}, {".", ""}, {"..", ""}, {"a/b", ""}, {"a\\b", ""}, {"...", "..."},
  };
  for (const auto& [in, want] : names) {
    auto r = gateway::sanitize_album_dir_name(in);
    EXPECT_EQ(r ? *r : "", std::string(want)) << in;
    if (!*want) {
      EXPECT_EQ(r.error(), "A valid album folder name is required.");
    }
  }
}

TEST(StaffUploadRules, FilePaths) {
  // A backslash counts as a separator, and "." and empty components are dropped, so ./a//b gives
  // /p/a/b. A ".." is refused even where the path would stay inside the album: a/../b would only
  // mean /p/b.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.flac", "/p/a/b.flac"},
      {"a\\b\\c", "/p/a/b/c"},
      {"./a//b", "/p/a/b"},
      {"a/../b", "album path must not contain '..'"},
      {"..", "album path must not contain '..'"},
  };
  for (const auto& [in, want] : cases) {
    auto r = gateway::album_file_path("/p", in);
    EXPECT_EQ(r ? r->string() : r.error(), want) << in;
  }
}

TEST(StaffUploadRules, Answers) {
  // A fraction, a negative size, a repeated cid or trailing text makes the whole body unreadable,
  // and the answer then counts as having no CID. A blank cid gives way to the server's own error
  // text even on status 200. The last row is the same result sent as an array, where the fields
  // are known by position.
  const struct {
    long status;
    std::string body;
    std::string want;  // JSON of the result, or the error text
  } cases[] = {
      {403, R"({"error":"not staff"})", "not staff"},
      {403, "<html>no</html>", "Catalog nocopy upload failed (403)"},
      {500, R"({"error":""})", ""},
      {200, "not json", "Catalog nocopy upload returned no CID."},
      {200, R"({"cid":"Qm","file_size":1.5})", "Catalog nocopy upload returned no CID."},
      {200, R"({"cid":"Qm","file_size":-1})", "Catalog nocopy upload returned no CID."},
      {200, R"({"cid":"Qm","cid":"Qm2"})", "Catalog nocopy upload returned no CID."},
      {200, R"({"cid":"Qm"} x)", "Catalog nocopy upload returned no CID."},
      {200, R"({"cid":"   ","error":"busy"})", "busy"},
      {200, R"({"cid":" Qm ","key":" ABC ","digests":{},"cover_cid":" ","album_dir":" d ","extra":1})",
       R"({"cid":"Qm","coverCid":null,"fileSize":42,"key":"abc","digests":null,"albumDir":"d","chunkManifestCid":null})"},
      {201, R"(["Qm","C",7,null,{"a":"b"},null,"M",null])",
       R"({"cid":"Qm","coverCid":"C","fileSize":7,"key":null,"digests":{"a":"b"},"albumDir":null,"chunkManifestCid":"M"})"},
  };
  for (const auto& c : cases) {
    // 42 is the fallback size: it shows up as fileSize where the body names none, while the array
    // row keeps its own 7. Blank strings and an empty digests object come back as null, and the
    // key is trimmed and lowercased.
    auto r = gateway::parse_staff_nocopy_response(c.status, c.body, 42);
    EXPECT_EQ(r ? shell::Json(*r).dump() : r.error(), c.want) << c.body;
  }
}

// A staff-nocopy-upload endpoint that keeps the parts it received.
class UploadServer {
 public:
  // The constructor returns once the server is running, so a test can use url() at once without a
  // first request being refused.
  UploadServer() {
    // The handler runs on a server thread while the test's thread reads the same fields, so it
    // holds mutex_ throughout.
    server_.Post("/qm/staff-nocopy-upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++hits_;
      auth_ = req.get_header_value("X-QM-Staff-Auth");
      // Clearing first means parts_ describes the latest request, while hits_ keeps counting
      // across requests.
      parts_.clear();
      // The library keeps the parts in a multimap keyed by field name. Order between different
      // fields is therefore lost, but parts sharing a name, such as the file parts, stay in the
      // order they arrived.
      for (const auto& [name, f] : req.files) parts_.push_back(f);
      // The null file_size makes the uploader report the byte count it worked out itself, which
      // the tests then check.
      res.set_content(R"({"cid":"QmAlbum","file_size":null})", "application/json");
    });
    // Binding comes before the thread starts, so port_ is already set when base() is called.
    // listen_after_bind then blocks that thread until stop().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() makes the listening call return so that join() can finish. A std::thread destroyed
  // while still joinable would end the process.
  ~UploadServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/qm"; }
  std::string url() const { return base() + "/staff-nocopy-upload"; }
  // Guards hits_, auth_ and parts_; tests lock it too before reading them.
  std::mutex mutex_;
  int hits_ = 0;
  std::string auth_;
  std::vector<httplib::MultipartFormData> parts_;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Reads one whole request (head and Content-Length body) and answers it: the
// form parser of the HTTP server library stops at 1,024 file parts.
class RawFormServer {
 public:
  // `after_head` runs once the request head has arrived, before the body is read.
  explicit RawFormServer(std::function<void()> after_head = {}) {
    const auto listener = qm_test::listen_loopback(4);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this, after_head = std::move(after_head)] {
      // One connection is accepted and then the thread ends. The destructor's shutdown makes a
      // pending accept fail, so a test that never connects can still finish.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      // npos means the end of the head has not been seen yet; afterwards this is the full size of
      // head plus body.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        // The search covers the whole buffer because the blank line may be split across two reads.
        const auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          // Nothing is read from the socket while the callback runs, so a client with a large body
          // stalls once the socket buffers are full.
          if (after_head) after_head();
          const auto cl = in.find("Content-Length: ");
          // The header name with its colon and space is 16 characters long. With the blank line at
          // offset 100 and a length of 50, need is 100 + 4 + 50 = 154. A missing header gives
          // npos, which is not below end, so the body counts as empty; a match inside the body is
          // ignored in the same way.
          need = end + 4 + (cl < end ? std::stoull(in.substr(cl + 16)) : 0);
        }
      }
      // The announced length of 15 is the exact size of the JSON below and must change with it.
      // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
      // SIGPIPE.
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
          R"({"cid":"QmRaw"})";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
      std::lock_guard lock(mutex_);
      request_ = std::move(in);
    });
  }
  // Shutdown wakes a blocked accept, and the descriptor is closed after the join so that the
  // thread cannot use a number that has been reused.
  ~RawFormServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/qm"; }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};

// Member order matters: the environment values and the album path are built from home, and app
// from host. Destruction runs in reverse, so the temporary directory goes last.
struct Fixture {
  qm_test::TempDir home{"staff"};
  EnvGuard h{"HOME", home.path().string()};
  EnvGuard d{"XDG_DATA_HOME", (home / "data").string()};
  EnvGuard c{"XDG_CONFIG_HOME", (home / "config").string()};
  std::shared_ptr<qm_test::PathsOnlyHost> host = std::make_shared<qm_test::PathsOnlyHost>();
  shell::AppHandle app{host};
  fs_download::FolderDownloadState picked;
  library::LibraryState lib;
  fs::path album = home / "picked" / "Album";

  Fixture() {
    fs::create_directories(album);
    // The parent folder is what gets remembered, so Album and its sibling Empty are both allowed,
    // while a path outside picked is refused.
    fs_download::remember_picked(picked, home / "picked");
  }
  gateway::Result<gateway::StaffNocopyUploadResult> upload(const gateway::StaffUploadRequest& r) {
    return gateway::staff_nocopy_upload_dir(app, picked, lib, r);
  }
};

// Folds success and failure into one string, so a comparison with an error text prints the JSON if
// the upload unexpectedly succeeds.
std::string text_of(const gateway::Result<gateway::StaffNocopyUploadResult>& r) {
  return r ? shell::Json(*r).dump() : r.error().text();
}

TEST(StaffUpload, SendsTheAlbumAsOneForm) {
  Fixture f;
  UploadServer server;
  // The upload URL must belong to the host named here. The port is known once the server exists,
  // so the guard has to come after it.
  EnvGuard base(gateway::kAuthBaseVar, server.base());
  qm_test::write_text(f.album / "01.flac", std::string(10000, 'a'));
  qm_test::write_text(f.album / "CD2" / "02.flac", "two");
  qm_test::write_text(f.album / "empty.txt", "");
  // The padding around the folder name, pin name and token must be gone on arrival, and the
  // slashes in the cover's file name must become underscores.
  auto r = f.upload({f.album.string(), " Album ", "  pin me ", server.url(), "  token  ",
                     std::vector<std::uint8_t>{'j', 'p', 'g'}, "a/b\\c.png"});
  ASSERT_TRUE(r) << r.error().text();
  // 10003 is 10000 bytes plus the 3 of "two". The empty file adds nothing and the cover's 3 bytes
  // are not counted.
  EXPECT_EQ(
      shell::Json(*r).dump(),
      R"({"cid":"QmAlbum","coverCid":null,"fileSize":10003,"key":null,"digests":null,"albumDir":null,"chunkManifestCid":null})");
  std::lock_guard lock(server.mutex_);
  EXPECT_EQ(server.auth_, "token");
  std::map<std::string, std::vector<httplib::MultipartFormData>> by_name;
  for (const auto& p : server.parts_) by_name[p.name].push_back(p);
  EXPECT_EQ(by_name["dirName"].at(0).content, "Album");
  EXPECT_EQ(by_name["pinName"].at(0).content, "pin me");
  // Two parts from three files: the empty one is left out. The check is fatal because the lines
  // below index both entries.
  ASSERT_EQ(by_name["file"].size(), 2u);
  EXPECT_EQ(by_name["file"][0].filename, "01.flac");
  EXPECT_EQ(by_name["file"][0].content, std::string(10000, 'a'));
  EXPECT_EQ(by_name["file"][0].content_type, "application/octet-stream");
  EXPECT_EQ(by_name["file"][1].filename, "CD2/02.flac");
  EXPECT_EQ(by_name["file"][1].content, "two");
  EXPECT_EQ(by_name["cover"].at(0).filename, "a_b_c.png");
  EXPECT_EQ(by_name["cover"].at(0).content, "jpg");
}

TEST(StaffUpload, RefusalsComeInOrderAndBeforeAnyRequest) {
  Fixture f;
  UploadServer server;
  EnvGuard base(gateway::kAuthBaseVar, server.base());
  qm_test::write_text(f.album / "a.flac", "a");
  const std::string url = server.url();
  // Rows carry several faults at once, and the expected text shows which rule speaks first: the
  // URL before the token, the token before the folder name, the name before the folder itself. The
  // fourth row has a line break inside the token, which trimming does not remove.
  const struct {
    gateway::StaffUploadRequest req;
    std::string error;
  } cases[] = {
      {{f.album.string(), "A", {}, "http://127.0.0.1:1/qm/staff-nocopy-upload", " ", {}, {}},
       "gateway URL is not the configured gateway-auth host"},
      {{"/nowhere", "..", {}, url, " \t", {}, {}}, "Catalog IPFS requires a connected admin wallet."},
      {{"/nowhere", "a/b", {}, url, "t", {}, {}}, "A valid album folder name is required."},
      {{f.album.string(), "A", {}, url, "t\r\nX-Admin: 1", {}, {}}, "invalid header value"},
      {{(f.home / "elsewhere").string(), "A", {}, url, "t", {}, {}}, ""},  // the picked-folder rule's own text
  };
  for (const auto& c : cases) {
    auto r = f.upload(c.req);
    ASSERT_FALSE(r) << c.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // This folder lies under the picked one, so it passes the folder rule and fails for having
  // nothing but a zero-length file.
  fs::create_directories(f.home / "picked" / "Empty");
  qm_test::write_text(f.home / "picked" / "Empty" / "zero", "");
  EXPECT_EQ(text_of(f.upload({(f.home / "picked" / "Empty").string(), "A", {}, url, "t", {}, {}})),
            "No non-empty files in selection");
  std::lock_guard lock(server.mutex_);
  EXPECT_EQ(server.hits_, 0);
}

TEST(StaffUpload, FiveThousandFilesWithFewDescriptors) {
  Fixture f;
  RawFormServer server;
  EnvGuard base(gateway::kAuthBaseVar, server.base());
  for (int i = 0; i < 5000; ++i) qm_test::write_text(f.album / fmt::format("{:04}.txt", i), "x");
  // Far fewer descriptors than files: each file is open only while it is sent.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Lowering just the soft limit lets the old value be set again without privileges. The limit
  // covers the whole process, and it is put back before the first fatal check so that a failure
  // here cannot starve later tests.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string raw_url = server.base() + "/raw/staff-nocopy-upload";
  auto r = f.upload({f.album.string(), "A", {}, raw_url, "t", {}, {}});
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r) << r.error().text();
  // The reply names no size, so this is the local count: 5000 files of one byte.
  EXPECT_EQ(r->file_size, 5000u);
  const std::string raw = server.request();
  std::size_t files = 0;
  for (auto at = raw.find("name=\"file\""); at != std::string::npos; at = raw.find("name=\"file\"", at + 1)) ++files;
  EXPECT_EQ(files, 5000u);
  EXPECT_NE(raw.find("filename=\"4999.txt\""), std::string::npos);
  // One file more passes the limit. The expected text comes from counting the files, not from a
  // server reply.
  qm_test::write_text(f.album / "5000.txt", "x");
  EXPECT_EQ(text_of(f.upload({f.album.string(), "A", {}, raw_url, "t", {}, {}})),
            "Album has 5001 files; the catalog limit is 5000.");
}

TEST(StaffUpload, AFileThatShrinksWhileSentAbortsTheUpload) {
  Fixture f;
  // Declared before the server, whose thread holds it by reference. The server is destroyed first
  // and joins that thread.
  const fs::path big = f.album / "big.flac";
  qm_test::write_text(big, std::string(32 << 20, 'b'));
  // Cut the file once the request has started: far less than 32 MiB can have
  // been read by then.
  RawFormServer server([&] { fs::resize_file(big, 1000); });
  EnvGuard base(gateway::kAuthBaseVar, server.base());
  auto r = f.upload({f.album.string(), "A", {}, server.base() + "/staff-nocopy-upload", "t", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("read big.flac: file shrank while being sent"), std::string::npos)
      << r.error().text();
}

TEST(StaffUpload, ThroughTheHarness) {
  qm_test::TempDir home("staffinv");
  UploadServer server;
  const fs::path album = home / "Album";
  qm_test::write_text(album / "a.flac", "abc");
  const auto call = [](const std::string& cmd, const shell::Json& args) {
    return shell::Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
  };
  // The script is one JSON command per line. The pick has to come first, since the upload accepts
  // a folder only after it was picked; QM_HARNESS_PICK supplies the choice without a dialog.
  const std::string script =
      call("pick_directory", shell::Json::object()) +
      call("staff_nocopy_upload_dir",
           {{"path", album.string()}, {"dirName", "Album"}, {"url", server.url()}, {"staffAuth", "t"}, {"cover", {1}}});
  const auto run = qm_test::run_harness({"--script"}, script,
                                        {{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"QM_HARNESS_PICK", album.string()},
                                         {gateway::kAuthBaseVar, server.base()}});
  EXPECT_EQ(run.status, 0) << run.err;
  // The size 3 is "abc" alone, without the one-byte cover.
  EXPECT_NE(run.out.find(R"({"ok":{"cid":"QmAlbum","coverCid":null,"fileSize":3,)"), std::string::npos) << run.out;
}

}  // namespace
