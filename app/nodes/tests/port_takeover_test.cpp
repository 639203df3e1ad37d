/*
 * Checks how the processes listening on a TCP port are found and how those recognised as the
 * application's own are ended. The tests use real sockets and child processes: a port is looked up
 * in the proc tables or through lsof, the resulting ids are matched by name, and a matching
 * process gets SIGTERM and, if it stays after a pause, SIGKILL. A child is found through its
 * listening socket, so each takeover test first waits until the child listens. Exit statuses then
 * tell a clean end from a kill, and the captured log, where there is one, shows what was reported.
 */
#include "nodes/port_takeover.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/process_test_support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm_test::eventually;
using qm_test::TempDir;
using Pids = std::vector<std::uint32_t>;

// The file name matters as much as the program: recognition goes by the last path component, and
// the foreign-listener test runs a copy of this file under another name to show it.
const fs::path kCeramic = fs::path(QM_BIN_DIR) / "ceramic-one";

int tcp_socket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  return fd;
}

// A listener of this test process: on 127.0.0.1, or on the IPv6 wildcard.
base::file::Fd listen_on(std::uint16_t port, int family) {
  base::file::Fd fd(tcp_socket(family));
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A failed bind or listen gives an empty Fd, which callers must assert on before they use the
  // port.
  if (rc != 0 || ::listen(fd.get(), 8) != 0) return {};
  return fd;
}

// Looks for the pid among all listeners instead of expecting it to be the sole one.
bool listens(pid_t pid, std::uint16_t port) {
  auto pids = sidecar::tcp_listen_pids_proc(port);
  return std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(pid)) != pids.end();
}

// The ceramic-one stand-in (or a copy under another name) with its API on api_port.
sidecar::Command ceramic_command(const fs::path& program, const fs::path& dir, std::uint16_t api_port) {
  // The store lies under dir, and the metrics, flight-sql and swarm addresses get free ports of
  // their own, so api_port is the one port a test has to know.
  sidecar::Command cmd;
  cmd.program = program;
  cmd.args = {"daemon",
              "--store-dir",
              (dir / "store").string(),
              "--network",
              "local",
              "--local-network-id",
              "2",
              "--bind-address",
              "127.0.0.1:" + std::to_string(api_port),
              "--metrics-bind-address",
              "127.0.0.1:" + std::to_string(qm_test::free_port()),
              "--flight-sql-bind-address",
              "127.0.0.1:" + std::to_string(qm_test::free_port()),
              "--swarm-addresses",
              "/ip4/127.0.0.1/tcp/" + std::to_string(qm_test::free_port())};
  return cmd;
}

// This process holds two listening sockets on one port, one in the IPv4 table and one in the IPv6
// table, yet its pid must come back once.
TEST(PortTakeover, ProcTablesFindListenersOnBothFamiliesOnce) {
  const std::uint16_t port = qm_test::free_port();
  auto v4 = listen_on(port, AF_INET);
  auto v6 = listen_on(port, AF_INET6);
  ASSERT_TRUE(v4 && v6);
  const Pids self{static_cast<std::uint32_t>(::getpid())};
  EXPECT_EQ(sidecar::tcp_listen_pids_proc(port), self);
  EXPECT_EQ(sidecar::tcp_listen_pids(port), self);
  // The result is empty when lsof could not be used, for example where it is not installed; the
  // comparison is then skipped.
  if (auto lsof = sidecar::tcp_listen_pids_lsof(port)) {
    EXPECT_EQ(*lsof, self);
  }

  v4.reset();  // the IPv6 wildcard alone
  EXPECT_EQ(sidecar::tcp_listen_pids_proc(port), self);
  v6.reset();
  EXPECT_EQ(sidecar::tcp_listen_pids_proc(port), Pids{});
  EXPECT_EQ(sidecar::tcp_listen_pids(port), Pids{});
}

// lsof runs as our child and gets nothing of ours beyond the standard
// streams: a stand-in for it prints each descriptor it holds beyond those
// (as numbers, which come back as the "ids" it found), while this process
// holds a pipe and a listener without close-on-exec.
TEST(PortTakeover, LsofGetsOnlyTheStandardStreams) {
  // The script tries descriptors 3 to 1023, since 0 to 2 are the standard streams. If the pipe
  // leaked as descriptors 5 and 6, the result would be the "ids" 5 and 6 instead of an empty list.
  const TempDir tmp("lsof");
  const fs::path fake = tmp.path() / "lsof";
  qm_test::write_script(fake,
                        "#!/usr/bin/python3\n"
                        "import os\n"
                        "for fd in range(3, 1024):\n"
                        "    try:\n"
                        "        os.fstat(fd)\n"
                        "        print(fd)\n"
                        "    except OSError:\n"
                        "        pass\n");
  int held[2];
  ASSERT_EQ(::pipe(held), 0);  // deliberately without O_CLOEXEC
  base::file::Fd read_end(held[0]), write_end(held[1]);
  base::file::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  // Listening without a bind makes the kernel choose a port, which is enough because only the open
  // descriptor matters here.
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The first candidate does not exist, so the search has to go on to the second one.
  const char* candidates[] = {"/no/such/lsof", fake.c_str()};
  const auto found = sidecar::tcp_listen_pids_lsof(qm_test::free_port(), candidates);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, Pids{});
}

// A socket accepted from a listener keeps the listener's local port, so matching by port alone
// would report it. The lookup must also check the socket's state, or a takeover would go for
// processes that merely hold a connection.
TEST(PortTakeover, EstablishedConnectionIsNotAListener) {
  const std::uint16_t port = qm_test::free_port();
  auto listener = listen_on(port, AF_INET);
  ASSERT_TRUE(listener);
  base::file::Fd client(tcp_socket(AF_INET));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::file::Fd served(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(served);
  listener.reset();  // left: a connection whose local port is `port`, not listening
  EXPECT_EQ(sidecar::tcp_listen_pids_proc(port), Pids{});
  EXPECT_EQ(sidecar::tcp_listen_pids(port), Pids{});
}

// The pause of 120 s is far above the 60 s limit, so a slow machine still passes while a pause
// wrongly taken fails.
TEST(PortTakeover, NothingListeningReturnsWithoutThePause) {
  auto* log = qm_test::CapturedLog::get();
  // Drops what earlier tests logged, so that the later check sees this takeover alone. Without a
  // captured log the check is left out.
  if (log) log->take();
  const auto start = std::chrono::steady_clock::now();
  sidecar::kill_tcp_listeners(qm_test::free_port(), 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  if (log) {
    EXPECT_EQ(log->take(), std::vector<std::string>{});
  }
}

TEST(PortTakeover, OwnStandInIsTerminatedDirectOrUnderTheWrapper) {
  for (bool wrapped : {false, true}) {
    TempDir tmp("takeover-own");
    const std::uint16_t api = qm_test::free_port();
    auto cmd = ceramic_command(kCeramic, tmp.path(), api);
    qm_test::OwnedChild child;
    if (wrapped) {
      auto logs = sidecar::open_sidecar_logs(tmp.path(), "ceramic-one");
      ASSERT_TRUE(logs);
      auto c = sidecar::spawn_watched_stdio(cmd, sidecar::StdioTarget::file(std::move(logs->stdout_file)),
                                            sidecar::StdioTarget::file(std::move(logs->stderr_file)), false);
      ASSERT_TRUE(c);
      child = qm_test::OwnedChild(std::move(*c));
      // The wrapper is recognised although its comm is "sh", so the match cannot rest on comm
      // alone; the command line has to count too.
      ASSERT_TRUE(sidecar::process_name_matches(static_cast<std::uint32_t>(child.pid())));  // comm "sh"
      EXPECT_EQ(qm_test::slurp("/proc/" + std::to_string(child.pid()) + "/comm"), "sh\n");
    } else {
      child = qm_test::start_direct(cmd, tmp.path(), "ceramic-one");
    }
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(eventually([&] { return !sidecar::tcp_listen_pids_proc(api).empty(); }))
        << wrapped << qm_test::slurp(tmp.path() / "ceramic-one.stderr.log");
    const auto listener = sidecar::tcp_listen_pids_proc(api).front();
    EXPECT_TRUE(sidecar::process_name_matches(listener));

    // A pause long enough that a loaded machine still sees it end on SIGTERM.
    sidecar::kill_tcp_listeners(api, 5s);
    auto status = child.wait_exit();
    ASSERT_TRUE(status) << wrapped;
    // It ended on SIGTERM by itself: a clean exit, not a kill.
    ASSERT_TRUE(WIFEXITED(*status)) << wrapped;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << wrapped;
    // Checked apart from the exit status, because in the wrapped run that status belongs to the
    // wrapper and does not by itself show that the port is free.
    EXPECT_TRUE(eventually([&] { return sidecar::tcp_listen_pids_proc(api).empty(); }));
  }
}

// Covers the second stage: SIGTERM has no effect, so the process must still be found after the 300
// ms pause and then be killed.
TEST(PortTakeover, OwnStandInIgnoringTermIsKilledAfterThePause) {
  TempDir tmp("takeover-stubborn");
  const std::uint16_t api = qm_test::free_port();
  auto cmd = ceramic_command(kCeramic, tmp.path(), api);
  cmd.set_env("QM_STANDIN_IGNORE_TERM", "1");
  auto child = qm_test::start_direct(cmd, tmp.path(), "ceramic-one");
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(eventually([&] { return listens(child.pid(), api); }));
  sidecar::kill_tcp_listeners(api, 300ms);
  auto status = child.wait_exit();
  ASSERT_TRUE(status);
  // WIFSIGNALED with SIGKILL tells this end from the clean exit with status 0 that the previous
  // test expects.
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

// A listener that is not recognised must survive both passes of a takeover, keep its port and
// cause a single warning.
TEST(PortTakeover, ForeignListenersAreNeverKilled) {
  TempDir tmp("takeover-foreign");
  // A plain web server, and our stand-in under a name that is not ours (the
  // target-triple suffix): both are left alone.
  const fs::path suffixed = tmp.path() / "ceramic-one-x86_64-unknown-linux-gnu";
  fs::copy_file(kCeramic, suffixed);
  fs::permissions(suffixed, fs::perms::owner_all);

  const std::uint16_t web_port = qm_test::free_port();
  sidecar::Command web;
  web.program = "/usr/bin/python3";
  web.args = {"-m", "http.server", std::to_string(web_port), "--bind", "127.0.0.1", "--directory", tmp.path().string()};
  const std::uint16_t api = qm_test::free_port();
  struct Case {
    const char* what;
    sidecar::Command cmd;
    std::uint16_t port;
  } cases[] = {{"http.server", web, web_port}, {"suffixed stand-in", ceramic_command(suffixed, tmp.path(), api), api}};

  auto* log = qm_test::CapturedLog::get();
  for (auto& c : cases) {
    auto child = qm_test::start_direct(c.cmd, tmp.path(), "foreign");
    ASSERT_GT(child.pid(), 0) << c.what;
    ASSERT_TRUE(eventually([&] { return listens(child.pid(), c.port); })) << c.what;
    EXPECT_FALSE(sidecar::process_name_matches(static_cast<std::uint32_t>(child.pid()))) << c.what;
    // Clears lines logged while the child started, since the comparison below expects exactly one
    // entry.
    if (log) log->take();
    sidecar::kill_tcp_listeners(c.port, 200ms);
    // Gives a wrongly sent signal time to take effect; checking at once could find a dying process
    // still alive.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(qm_test::process_gone(child.pid())) << c.what;
    EXPECT_TRUE(listens(child.pid(), c.port)) << c.what;
    if (log) {
      // One warning, from the first pass only.
      EXPECT_EQ(log->take(), std::vector<std::string>{fmt::format(
                                 "WARN app_lib::sidecar not killing pid {} on port {}: not a quillmarsh sidecar",
                                 child.pid(), c.port)})
          << c.what;
    }
  }

  // This test process listening: not ours by name, so it survives its own takeover.
  const std::uint16_t port = qm_test::free_port();
  auto self = listen_on(port, AF_INET);
  ASSERT_TRUE(self);
  // A signal sent here would end the test program itself, so reaching the next line is already
  // part of the result.
  sidecar::kill_tcp_listeners(port, 100ms);
  EXPECT_TRUE(listens(::getpid(), port));
}

// The name must equal a whole last component, with case respected: "/some/where/kubo" matches,
// while a suffix, "Kubo", "kubo/x" (last component "x") and an empty argument do not.
TEST(PortTakeover, NameRecognition) {
  EXPECT_FALSE(sidecar::process_name_matches(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(sidecar::process_name_matches(0xFFFFFFF0u));  // no such process
  TempDir tmp("names");
  // A command line piece whose last component is one of our names counts;
  // the process itself is python3.
  auto start_with_arg = [&](const std::string& arg) {
    sidecar::Command cmd;
    cmd.program = "/usr/bin/python3";
    // Python passes the extra argument to the script, which ignores it, so it does nothing but
    // appear in the process's command line.
    cmd.args = {"-c", "import time; time.sleep(600)", arg};
    auto child = qm_test::start_direct(cmd, tmp.path(), "sleeper");
    const std::string cmdline = "/proc/" + std::to_string(child.pid()) + "/cmdline";
    // Until the child has executed python3, its command line is not yet the one under test, and a
    // check made too early could miss the name. An empty argument is found at once in any text, so
    // that case does not wait.
    eventually([&] { return qm_test::slurp(cmdline).find(arg) != std::string::npos; });
    return child;
  };
  for (const char* name : {"kubo", "ipfs", "ceramic-one", "qm-sidecar"}) {
    auto child = start_with_arg(std::string("/some/where/") + name);
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(sidecar::process_name_matches(static_cast<std::uint32_t>(child.pid()))) << name;
  }
  for (const char* other : {"/some/where/kubo-x86_64-unknown-linux-gnu", "Kubo", "kubo/x", ""}) {
    auto child = start_with_arg(other);
    ASSERT_GT(child.pid(), 0);
    EXPECT_FALSE(sidecar::process_name_matches(static_cast<std::uint32_t>(child.pid()))) << other;
  }
}

}  // namespace
