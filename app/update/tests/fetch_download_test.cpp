// The version list fetch and the AppImage download against an HTTPS server on
// loopback that a test CA vouches for: limits, statuses, redirects inside and
// outside "/downloads/", bodies one byte off, cancels, progress events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update_test_support.hpp"

namespace {

using namespace desktop_update;
using update_test::RecordingHost;
using update_test::ReleaseSite;
namespace fs = std::filesystem;

// Gives "ok" for success, so a table can hold successes and error texts in one column.
std::string message_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

class SiteTest : public ::testing::Test {
 protected:
  // A client that refuses a body closes its connection early; without this the server's next write
  // could raise SIGPIPE and end the whole test program.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  qm_test::TempDir dir{"update-site"};
  ReleaseSite site{dir.path()};
  // Any 64 hex digits will do as the key here, because fetch_manifest verifies no signature.
  Settings settings() const { return site.settings(std::string(64, 'a')); }
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  shell::AppHandle app{host};
};

TEST_F(SiteTest, FetchReadsTheListAndItsLimits) {
  // "z" stands before "a" so that a parser that sorts members would be noticed.
  std::string body = R"({"version":"4.8.0","linux":{"url":"/downloads/a"},"z":1,"a":2})";
  long status = 200;
  std::atomic<int> hits{0};
  std::string accept;
  // The handler reads body and status by reference, so one running server can serve every case
  // below. They are changed only between requests.
  site.server.Get("/downloads/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    accept = req.get_header_value("Accept");
    res.status = static_cast<int>(status);
    res.set_content(body, "application/json");
  });
  site.start();
  const auto client = shared_client(settings());

  auto r = manifest::fetch_manifest(client, "localhost");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), body);  // unchanged, members in their order
  EXPECT_EQ(accept, "application/json");

  // The first two cases sit on either side of the limit: two brackets and 65534 spaces make 65536
  // bytes, one more space makes 65537. The body of spaces alone is no JSON either, so its message
  // shows that the size is judged first.
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string expect;
  } cases[] = {
      {"exactly the limit", "[" + std::string(65534, ' ') + "]", 200, "ok"},
      {"one byte over", "[" + std::string(65535, ' ') + "]", 200, "Published version list is too large."},
      {"far over", std::string(1 << 20, ' '), 200, "Published version list is too large."},
      {"not JSON", "<html>", 200, "Published version list is invalid."},
      {"not found", "{}", 404, "Version check failed (404 Not Found)."},
      {"server error", "{}", 503, "Version check failed (503 Service Unavailable)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body = c.body;
    status = c.status;
    EXPECT_EQ(message_of(manifest::fetch_manifest(client, "localhost")), c.expect);
  }
}

TEST_F(SiteTest, FetchWithoutTheTestCaFailsAsAVersionCheck) {
  site.server.Get("/downloads/latest.json",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  site.start();
  Settings s = settings();
  // Leaves only the system store, which does not know the test CA, so the failure comes from the
  // TLS handshake and there is no HTTP status to report.
  s.ca_file.clear();
  auto r = manifest::fetch_manifest(shared_client(s), "localhost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Version check failed: ")) << r.error().message;
}

// Both clients meet the same redirect, out of /downloads/, and only the update's client refuses
// it.
TEST_F(SiteTest, RedirectsFollowEachClientsRule) {
  site.server.Get("/downloads/latest.json",
                  [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere/latest.json"); });
  site.server.Get("/elsewhere/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"moved\":true}", "application/json");
  });
  site.start();
  // The page's fetch goes through the shared client, which follows any redirect.
  auto shared = manifest::fetch_manifest(shared_client(settings()), "localhost");
  ASSERT_TRUE(shared) << shared.error().message;
  EXPECT_EQ((*shared)["moved"], true);
  // The update's client refuses a target outside "/downloads/".
  auto update = manifest::fetch_manifest(*download_client(settings()), "localhost");
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().message.starts_with("Version check failed: ")) << update.error().message;
  EXPECT_NE(update.error().message.find(kRedirectRefused), std::string::npos) << update.error().message;
}

// resolve_location only works out the address; it refuses nothing, as the cases that leave the
// host show. From /downloads/a, "../x" climbs to /x, a location that starts with "//" keeps just
// the scheme, and "?r" keeps the path and replaces the query.
TEST(ResolveLocation, Table) {
  struct Case {
    const char* base;
    const char* location;
    const char* out;
  } cases[] = {
      {"https://h/downloads/a", "/downloads/b", "https://h/downloads/b"},
      {"https://h:8443/downloads/a", "b?x=1", "https://h:8443/downloads/b?x=1"},
      {"https://h/downloads/a", "../x", "https://h/x"},
      {"https://h/downloads/a", "//other/downloads/a", "https://other/downloads/a"},
      {"https://h/downloads/a", "http://other/y", "http://other/y"},
      {"https://h/downloads/a?q", "?r", "https://h/downloads/a?r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = resolve_location(c.base, c.location);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.out);
  }
}

// The AppImage's bytes, and a server that can send them whole, one byte off,
// cut, slowly, or behind redirects.
class DownloadTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // Three full steps and a rest of 1000 bytes, so there can be several progress reports and a
    // last one smaller than a step.
    file.resize(3 * kProgressStep + 1000);
    // Runs 7, 38, 69 and on, wrapping at 256, so 255 is followed by 30. As 31 is odd, every byte
    // value occurs, zero bytes and newlines included.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 31 + 7);
    sha = update_test::sha256_hex(file);
    site.server.Get("/downloads/app.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(file, "application/octet-stream");
    });
    site.server.Get("/downloads/longer", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(file + "x", "application/octet-stream");
    });
    site.server.Get("/downloads/shorter", [this](const httplib::Request&, httplib::Response& res) {
      // Drops the first byte, which leaves the body one byte short of the published size.
      res.set_content(file.substr(1), "application/octet-stream");
    });
    site.server.Get("/downloads/cut", [this](const httplib::Request&, httplib::Response& res) {
      // Announces the whole length, then closes after half of it.
      res.set_content_provider(file.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends half the file from offset 0; the next one
                                 // starts at the half and returns false, which makes httplib drop
                                 // the connection short of the announced length.
                                 if (offset >= file.size() / 2) return false;
                                 sink.write(file.data() + offset, file.size() / 2);
                                 return true;
                               });
    });
    site.server.Get("/downloads/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= file.size()) {
          sink.done();
          return true;
        }
        // At most 4096 bytes every 20 ms leaves time to cancel while the body is still coming.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sink.write(file.data() + offset, std::min<std::size_t>(4096, file.size() - offset));
        return true;
      });
    });
    site.server.Get("/downloads/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/downloads/app.AppImage");
    });
    site.server.Get("/downloads/away",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/other/app.AppImage"); });
    // The path is the right one under another host, so only the host rule is at stake.
    site.server.Get("/downloads/offsite", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1/downloads/app.AppImage");
    });
    // Counts as a hit too, so a redirect that was followed out of /downloads/ would show up in the
    // total.
    site.server.Get("/other/app.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(file, "application/octet-stream");
    });
    site.start();
  }
  // The handlers read file and hits, which are destroyed before the base class's site, so the
  // server has to stop here first.
  void TearDown() override { site.stop(); }
  Result<std::uint64_t> download(const std::string& path, std::string_view want_sha) {
    return download::download_partial(app, job, *download_client(settings()), "https://localhost" + path, partial,
                                      want_sha, file.size());
  }

  std::string file, sha;
  std::atomic<int> hits{0};
  AppImageReplaceJob job;
  fs::path partial = dir / "app.AppImage.partial";
};

TEST_F(DownloadTest, WritesCountsHashesAndReports) {
  auto n = download("/downloads/app.AppImage", sha);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, file.size());
  EXPECT_EQ(qm_test::slurp(partial), file);
  const std::uint64_t size = file.size();
  ASSERT_GE(host->events.size(), 3u);
  EXPECT_EQ(host->events.front().phase, "downloading");
  EXPECT_EQ(host->events.front().received, 0u);
  // At most one report per step, the last downloading report has everything.
  std::uint64_t last = 0;
  // Leaves out the opening report at 0 and the closing verifying one.
  for (std::size_t i = 1; i + 1 < host->events.size(); ++i) {
    const auto& e = host->events[i];
    EXPECT_EQ(e.phase, "downloading");
    EXPECT_EQ(e.total, size);
    EXPECT_GT(e.received, last);
    // The last downloading report is exempt, since it carries whatever rest is left, which can be
    // less than a step.
    if (i + 2 < host->events.size()) {
      EXPECT_GE(e.received - last, kProgressStep);
    }
    last = e.received;
  }
  EXPECT_EQ(last, size);
  EXPECT_EQ(host->events.back().phase, "verifying");
  EXPECT_EQ(host->events.back().received, size);
}

TEST_F(DownloadTest, RefusesWhatDoesNotMatch) {
  struct Case {
    const char* path;
    std::string sha;
    std::string expect;  // a prefix
  } cases[] = {
      {"/downloads/longer", sha, "Downloaded file is larger than the published size."},
      {"/downloads/shorter", sha, "Downloaded file does not match the published size."},
      {"/downloads/app.AppImage", std::string(64, '0'), "Downloaded file does not match the published checksum."},
      {"/downloads/cut", sha, "Could not download the update: "},
      {"/downloads/missing", sha, "Could not download the update (404 Not Found)."},
      {"/downloads/away", sha, "Could not download the update: "},
      {"/downloads/offsite", sha, "Could not download the update: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = download(c.path, c.sha);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.expect)) << r.error().message;
  }
  // The checksum case accounts for the one hit: it has to fetch the right file in order to refuse
  // it.
  EXPECT_EQ(hits.load(), 1);  // the redirects outside "/downloads/" were not followed
  auto r = download("/downloads/away", sha);
  EXPECT_NE(r.error().message.find(kRedirectRefused), std::string::npos);
}

TEST_F(DownloadTest, FollowsARedirectInsideDownloads) {
  auto n = download("/downloads/moved", sha);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(qm_test::slurp(partial), file);
}

TEST_F(DownloadTest, CancelBeforeSendsNothing) {
  job.running = true;
  job.cancel_requested = true;
  EXPECT_EQ(message_of(download("/downloads/app.AppImage", sha)), "Update cancelled.");
  // No request and no progress event: the cancel flag is read before either.
  EXPECT_EQ(hits.load(), 0);
  EXPECT_TRUE(host->events.empty());
  // Once replacing, a cancel flag no longer counts.
  job.replacing = true;
  EXPECT_TRUE(download("/downloads/app.AppImage", sha));
}

TEST_F(DownloadTest, CancelDuringASlowBodyStopsAtTheNextChunk) {
  job.running = true;
  // Waits for the first bytes on disk, so the cancel falls in the middle of the body. If they do
  // not come, the flag is still set after 20 seconds.
  std::thread canceller([&] {
    qm_test::eventually([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, std::chrono::seconds(20),
                        std::chrono::milliseconds(5));
    job.cancel_requested = true;
  });
  auto r = download("/downloads/slow", sha);
  canceller.join();
  EXPECT_EQ(message_of(r), "Update cancelled.");
  // file_size throws on a missing path, so this also needs download_partial to leave the partial
  // file in place.
  EXPECT_LT(fs::file_size(partial), file.size());
}

// A file that cannot be opened locally has its own message, apart from network failures.
TEST_F(DownloadTest, AFolderAtThePartialPathCannotBeSaved) {
  fs::create_directory(partial);
  auto r = download("/downloads/app.AppImage", sha);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Could not save the update: ")) << r.error().message;
}

TEST(FreeSpace, RuleAndQuery) {
  constexpr std::uint64_t kMiB = 1048576;
  // The need is the size plus 1 MiB: for 100 bytes, 1048676 blocks of 1 are just enough and
  // 1048675 are not. 2^62 blocks of 8 would be 2^65, past 64 bits, and count as plenty. A need
  // past 64 bits is held at 2^64 - 1, so one byte less fails and an equal amount passes.
  struct Case {
    std::uint64_t blocks, frag, size;
    bool enough;
  } cases[] = {
      {100 + kMiB, 1, 100, true},   {99 + kMiB, 1, 100, false},
      {1ULL << 62, 8, 100, true},    // the product overflows: plenty
      {~0ULL - 1, 1, ~0ULL, false},  // the need saturates
      {~0ULL, 1, ~0ULL, true},      {0, 4096, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(download::space_enough(c.blocks, c.frag, c.size), c.enough);

  qm_test::TempDir d{"update-space"};
  // Makes a statvfs that fills in fixed numbers and returns rc; the inner lambda copies them, as
  // it outlives this call.
  auto fake = [](unsigned long bavail, unsigned long frsize, int rc) {
    return [=](const char*, struct statvfs* st) {
      st->f_bavail = bavail;
      st->f_frsize = frsize;
      return rc;
    };
  };
  EXPECT_EQ(message_of(download::ensure_free_space(d.path(), 10, fake(10 + kMiB, 1, 0))), "ok");
  EXPECT_EQ(message_of(download::ensure_free_space(d.path(), 10, fake(9 + kMiB, 1, 0))),
            "Not enough free space to download the update.");
  // A failed query has its own message, although zero blocks would also mean too little space.
  EXPECT_EQ(message_of(download::ensure_free_space(d.path(), 10, fake(0, 0, -1))), "Could not check free space.");
  // Six bytes with a NUL inside: as a C string it would be cut to /tmp and the wrong folder
  // measured.
  EXPECT_EQ(message_of(download::ensure_free_space(std::string("/tmp\0x", 6), 10)), "Could not check free space.");
  EXPECT_EQ(message_of(download::ensure_free_space(d.path(), 10)), "ok");  // the real file system
}

TEST(DirectoryWritable, ProbeIsCreatedRemovedAndReplacedWhenStale) {
  qm_test::TempDir d{"update-probe"};
  EXPECT_TRUE(download::directory_writable(d.path()));
  EXPECT_FALSE(fs::exists(d / kProbeName));
  // A probe left by an earlier run must neither block the check nor stay behind.
  qm_test::write_text(d / kProbeName, "stale");
  EXPECT_TRUE(download::directory_writable(d.path()));
  EXPECT_FALSE(fs::exists(d / kProbeName));
  EXPECT_FALSE(download::directory_writable(d / "missing"));
  fs::create_directory(d / kProbeName);  // a folder cannot be replaced as a stale probe
  EXPECT_FALSE(download::directory_writable(d.path()));
}

}  // namespace
