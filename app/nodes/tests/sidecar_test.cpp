/*
 * Runs the sidecar helpers shared by the Kubo and Ceramic node code through tables of cases:
 * settings read from environment variables, the choice of bootstrap peers, error texts, paths and
 * the HTTP probe. In the table tests an EnvGuard inside the loop body holds the variable for one
 * case, with nullopt standing for unset. The HTTP test talks to a real server on a loopback port,
 * so it needs no outside network, and its server thread has to be stopped and joined before the
 * test returns.
 */
#include "nodes/sidecar.hpp"

#include "nodes/ceramic.hpp"
#include "nodes/kubo/kubo.hpp"
#include "testing/test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using qm_test::EnvGuard;
using qm_test::PathsOnlyHost;
namespace fs = std::filesystem;

// The two daemons' bootstrap sources, as their start code passes them.
enum class Daemon { Kubo, Ceramic };
// Anything that is not Kubo counts as Ceramic here and in builtin(), so a third Daemon value would
// silently get Ceramic's variable and list.
const char* env_var(Daemon d) { return d == Daemon::Kubo ? kubo::kBootstrapEnvVar : ceramic::kBootstrapEnvVar; }
const std::vector<std::string>& builtin(Daemon d) {
  return d == Daemon::Kubo ? kubo::default_bootstrap_peers() : ceramic::default_bootstrap_peers();
}
// Ties each daemon's variable to its own built-in list, so a case names only the daemon and cannot
// mix the two up.
sidecar::Result<std::vector<std::string>> peers_for_start(Daemon d,
                                                          const std::optional<std::vector<std::string>>& requested,
                                                          const std::vector<std::string>& remembered) {
  return sidecar::peers_for_start(env_var(d), builtin(d), requested, remembered);
}
using Strings = std::vector<std::string>;

constexpr const char* kVar = "QM_SIDECAR_TEST_VALUE";

// A value counts as missing when it is unset, blank by Unicode's idea of whitespace, or not valid
// UTF-8. Anything else comes back untouched: "  word  " keeps its spaces, because trimming serves
// only to decide whether the value is blank.
TEST(SidecarEnv, EnvOr) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {"   ", "fallback"},
      {" \t\n\r\v\f", "fallback"},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", "fallback"},  // NBSP, ideographic space, LS, NEL
      {"  word  ", "  word  "},
      {"a b", "a b"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xFF\xFEok", "fallback"},     // not UTF-8
      {"\xC0\xAF", "fallback"},       // overlong
      {"\xED\xA0\x80x", "fallback"},  // surrogate
      {"ok\xE2\x82", "fallback"},     // cut short
  };
  for (const auto& c : cases) {
    EnvGuard env(kVar, c.value);
    EXPECT_EQ(sidecar::env_or(kVar, "fallback"), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

// The fallback applies when the value as a whole is unset, blank or not UTF-8; one bad byte
// discards the good entries too. Otherwise the text is split at commas, trimmed, and blank entries
// are dropped: "a , ,b ,c" gives a, b, c. A lone "," is not blank, so it gives an empty list and
// not the fallback. Duplicates and inner spaces stay.
TEST(SidecarEnv, EnvCsvOr) {
  const Strings fallback = {"/d1", "/d2"};
  struct Case {
    std::optional<std::string> value;
    Strings expected;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"  \t ", fallback},
      {"\xFF,a", fallback},
      {"a , ,b ,c", {"a", "b", "c"}},
      {",  ,", {}},
      {",", {}},
      {"x,x", {"x", "x"}},
      {"\xC2\xA0"
       "a\xE2\x80\x83,\xE3\x80\x80"
       "b",
       {"a", "b"}},
      {"one", {"one"}},
      {" a b ,c", {"a b", "c"}},
  };
  for (const auto& c : cases) {
    EnvGuard env(kVar, c.value);
    EXPECT_EQ(sidecar::env_csv_or(kVar, fallback), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

TEST(SidecarBootstrap, BuiltInListsHaveTheirShape) {
  // PeersForStart sets these variables by their literal names, so a changed constant has to be
  // changed there as well.
  EXPECT_STREQ(kubo::kBootstrapEnvVar, "IPFS_BOOTSTRAP_ADDRS");
  EXPECT_STREQ(ceramic::kBootstrapEnvVar, "CERAMIC_BOOTSTRAP_PEERS");

  // Drops the host part: "/dns4/h/tcp/1/p2p/X" becomes "/tcp/1/p2p/X".
  auto tail = [](const std::string& a) { return a.substr(a.find("/tcp/")); };
  const auto& k = kubo::default_bootstrap_peers();
  // ASSERT and not EXPECT, since the lines below index both entries.
  ASSERT_EQ(k.size(), 2u);
  EXPECT_TRUE(k[0].starts_with("/ip4/")) << k[0];
  EXPECT_TRUE(k[1].starts_with("/dns4/")) << k[1];
  EXPECT_EQ(tail(k[0]), tail(k[1]));  // same port and peer id

  const auto& c = ceramic::default_bootstrap_peers();
  ASSERT_EQ(c.size(), 2u);
  // Ceramic's two entries must be different peers, while Kubo's two are one peer reached by IP
  // address and by DNS name.
  EXPECT_NE(c[0].substr(c[0].find("/p2p/")), c[1].substr(c[1].find("/p2p/")));
  for (const auto& a : {k[0], k[1], c[0], c[1]}) {
    EXPECT_NE(a.find("/tcp/"), std::string::npos) << a;
    EXPECT_NE(a.find("/p2p/12D3KooW"), std::string::npos) << a;
    // Passed as a request, a built-in address goes through the same checks as a peer the user
    // typed.
    EXPECT_TRUE(peers_for_start(Daemon::Kubo, Strings{a}, {})) << a;
  }
  EXPECT_TRUE(c[0].starts_with("/dns4/") && c[1].starts_with("/dns4/"));
}

// The cases fix the order of sources. A non-empty request is checked and used alone. An empty
// request skips the remembered peers and goes to the variable, then the built-in list. With no
// request, remembered peers come first, then the variable, then the built-in list. Remembered
// peers are not checked or trimmed, as " remembered " shows.
TEST(SidecarBootstrap, PeersForStart) {
  const Strings& kubo_defaults = kubo::default_bootstrap_peers();
  const Strings& ceramic_defaults = ceramic::default_bootstrap_peers();
  struct Case {
    const char* name;
    Daemon daemon;
    std::optional<std::string> env;
    // nullopt means that nothing was requested, an empty list that the user cleared it; only the
    // first lets the remembered peers through.
    std::optional<Strings> requested;
    Strings remembered;
    std::variant<Strings, std::string> expected;  // the list, or the error text
  } cases[] = {
      {"remembered wins over the variable",
       Daemon::Kubo,
       "/ip4/9.9.9.9/tcp/1",
       std::nullopt,
       {" remembered "},
       Strings{" remembered "}},
      {"nothing remembered: built-in", Daemon::Kubo, std::nullopt, std::nullopt, {}, kubo_defaults},
      {"nothing remembered: variable", Daemon::Kubo, " /a , /b", std::nullopt, {}, Strings{"/a", "/b"}},
      {"blank variable: built-in", Daemon::Ceramic, "  ", std::nullopt, {}, ceramic_defaults},
      {"empty request: built-in", Daemon::Ceramic, std::nullopt, Strings{}, {"/r"}, ceramic_defaults},
      {"empty request: variable", Daemon::Ceramic, "/c", Strings{}, {"/r"}, Strings{"/c"}},
      {"variable of the other daemon ignored", Daemon::Kubo, std::nullopt, Strings{}, {}, kubo_defaults},
      {"valid request", Daemon::Kubo, "/env", Strings{"/x", "/y"}, {"/r"}, Strings{"/x", "/y"}},
      {"leading space",
       Daemon::Kubo,
       std::nullopt,
       Strings{"/ok", " /space"},
       {},
       "bootstrap peer must not contain leading or trailing whitespace"},
      {"trailing Unicode space",
       Daemon::Ceramic,
       std::nullopt,
       Strings{"/a\xC2\xA0"},
       {},
       "bootstrap peer must not contain leading or trailing whitespace"},
      {"no slash",
       Daemon::Kubo,
       std::nullopt,
       Strings{"/ok", "dns4/x"},
       {},
       "bootstrap peer must start with '/': dns4/x"},
      {"blank entry", Daemon::Kubo, std::nullopt, Strings{"   "}, {}, "bootstrap peer must not be empty"},
      {"empty entry", Daemon::Kubo, std::nullopt, Strings{""}, {}, "bootstrap peer must not be empty"},
      {"first failure decides",
       Daemon::Kubo,
       std::nullopt,
       Strings{"/a", "x", ""},
       {},
       "bootstrap peer must start with '/': x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard kubo_env("IPFS_BOOTSTRAP_ADDRS", c.daemon == Daemon::Kubo ? c.env : std::nullopt);
    // In a Kubo case Ceramic's variable holds "/other-daemon", so reading the wrong variable would
    // show up as that peer in the result.
    EnvGuard ceramic_env("CERAMIC_BOOTSTRAP_PEERS", c.daemon == Daemon::Ceramic ? c.env : "/other-daemon");
    auto r = peers_for_start(c.daemon, c.requested, c.remembered);
    // The alternative held in expected decides whether the call must succeed or fail.
    if (const auto* list = std::get_if<Strings>(&c.expected)) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *list);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_message());
      EXPECT_EQ(r.error().text(), std::get<std::string>(c.expected));
    }
  }
}

// Unlike env_or, an empty value is returned as it is; only an unset or non-UTF-8 variable gives
// the default triple.
TEST(SidecarTarget, HostTargetTriple) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "x86_64-unknown-linux-gnu"},
      {"", ""},
      {"aarch64-unknown-linux-gnu", "aarch64-unknown-linux-gnu"},
      {"\xFFx", "x86_64-unknown-linux-gnu"},
  };
  for (const auto& c : cases) {
    EnvGuard env(sidecar::kTargetTripleVar, c.value);
    EXPECT_EQ(sidecar::host_target_triple(), c.expected);
  }
}

TEST(SidecarError, Texts) {
  EXPECT_EQ(sidecar::err("kubo config json: bad").text(), "kubo config json: bad");
  EXPECT_TRUE(sidecar::err("x").is_message());

  // An I/O error's text is the system's message followed by the error number, here ENOENT, which
  // is 2 on Linux.
  auto io = sidecar::SidecarError::io(std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(io.is_message());
  EXPECT_EQ(io.text(), "No such file or directory (os error 2)");
  // make_error_code gives a generic-category code, where the one above is system-category; both
  // must read the same way.
  EXPECT_EQ(sidecar::SidecarError::io(std::make_error_code(std::errc::permission_denied)).text(),
            "Permission denied (os error 13)");

  base::http::Error e{base::http::Error::Kind::Timeout, "error sending request for url (http://x/): timed out"};
  auto http = sidecar::SidecarError::http(e);
  EXPECT_FALSE(http.is_message());
  EXPECT_EQ(http.text(), e.text);
}

TEST(SidecarPaths, AppLogDirComesFromTheResolver) {
  // Pointing XDG_DATA_HOME at a temporary path keeps the result out of the user's own data
  // directory.
  const fs::path data = fs::temp_directory_path() / "qm-sidecar-data";
  EnvGuard xdg("XDG_DATA_HOME", data.string());
  shell::AppHandle app(std::make_shared<PathsOnlyHost>());
  auto dir = sidecar::app_log_dir(app);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, data / "org.quillmarsh.desktop" / "logs");
  EXPECT_FALSE(fs::exists(data));  // not created here
}

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. The caller owns the returned descriptor; on failure the result is -1 and *port is left
// alone.
int listen_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(SidecarHttp, HttpOk) {
  httplib::Server server;
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> posts{0};
  server.Get("/status/(\\d+)",
             [](const httplib::Request& req, httplib::Response& res) { res.status = std::stoi(req.matches[1]); });
  server.Post("/api/v0/id", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.set_content("{}", "application/json");
  });
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(8 << 20, 'b'), "application/octet-stream");
  });
  // Binding before the thread starts makes the port known here; the wait below lasts until the
  // server is running, so no case arrives too early.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  int silent_port = 0;
  const int silent = listen_socket(&silent_port);  // accepts through the backlog, never answers
  // Opening and closing a socket yields a port number with no listener, so connecting to it is
  // refused.
  int closed_port = 0;
  ::close(listen_socket(&closed_port));

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto t = std::chrono::milliseconds(2000);
  // Only a 2xx status counts as ok, so 299 passes and 302 does not. Refused connections, timeouts,
  // malformed URLs and other schemes give false and do not throw. The silent port gets 200 ms
  // because that case has to wait out its whole timeout.
  struct Case {
    const char* method;
    std::string url;
    std::chrono::milliseconds timeout;
    bool ok;
  } cases[] = {
      {"GET", base + "/status/204", t, true},
      {"GET", base + "/status/200", t, true},
      {"GET", base + "/status/299", t, true},
      {"GET", base + "/status/302", t, false},
      {"GET", base + "/status/404", t, false},
      {"GET", base + "/status/500", t, false},
      {"POST", base + "/api/v0/id", t, true},
      {"GET", base + "/big", t, true},
      {"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", t, false},
      {"GET", "http://127.0.0.1:" + std::to_string(silent_port) + "/", std::chrono::milliseconds(200), false},
      {"GET", "not a url", t, false},
      {"GET", "ftp://127.0.0.1/", t, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::http_ok(c.method, c.url, c.timeout), c.ok) << c.method << " " << c.url;
  // Shows that the method is honoured: a GET to that path would leave the count at 0.
  EXPECT_EQ(posts.load(), 1);

  ::close(silent);
  // stop() makes listen_after_bind return; without the join, destroying the running thread object
  // would terminate the program.
  server.stop();
  loop.join();
}

// Eight threads race for the first use of the client. Each writes only its own slot, so the vector
// needs no lock, and the joins make the writes visible before the set counts distinct addresses.
TEST(SidecarHttp, OneSharedClient) {
  std::vector<const base::http::Client*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &sidecar::http_client(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<const base::http::Client*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], &sidecar::http_client());
}

}  // namespace
