#pragma once
// Shared pieces of the tests that run the stand-in daemons on their fixed
// ports: knobs set for one test, the stand-ins' call journal, a foreign
// listener in a process of its own, and waits for the ports to fall silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodes/kubo/kubo.hpp"
#include "testing/library_test_support.hpp"
#include "testing/test_support.hpp"

extern char** environ;

namespace daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets a variable for one test and restores it after.
using ScopedEnv = qm_test::EnvGuard;

// Holds the daemon ports across test runs of other build folders too (CTest's
// resource lock covers one run only): an exclusive lock on a shared file.
class PortsLock {
 public:
  PortsLock() {
    fd_ = ::open("/tmp/quillmarsh-daemon-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  PortsLock(const PortsLock&) = delete;
  PortsLock& operator=(const PortsLock&) = delete;

 private:
  int fd_ = -1;
};

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

using qm_test::eventually;

inline constexpr std::uint16_t kPorts[] = {15001, 18080, 14001, 15101, 19466, 15102, 14121};

inline bool ports_silent() {
  for (auto p : kPorts)
    if (port_open(p)) return false;
  return true;
}

// The stand-ins' journal: one JSON object a line.
inline std::vector<nlohmann::json> journal(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(qm_test::slurp(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The "start" records of one program's daemon runs.
inline std::vector<nlohmann::json> starts(const fs::path& file, const std::string& prog) {
  std::vector<nlohmann::json> out;
  for (auto& r : journal(file))
    if (r["prog"] == prog && r["event"] == "start") out.push_back(r);
  return out;
}

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Starts a program in a session of its own whose parent exits at once, so it
// runs on as an orphan (as a node that outlived its program would), with
// these variables added to ours. Returns its pid, or -1.
inline pid_t start_orphan(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  // Everything the grandchild needs is built before forking.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle < 0) return -1;
  if (middle == 0) {
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    [[maybe_unused]] auto n = ::write(report[1], &daemon, sizeof daemon);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t daemon = -1;
  if (::read(report[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon)) daemon = -1;
  ::close(report[0]);
  ::waitpid(middle, nullptr, 0);
  return daemon;
}

// An HTTP server that is not ours (process name python3) on a loopback port:
// it answers 200 to everything, a shut-down request included, and stays.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    const std::string code =
        "import http.server,sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def log_message(self,*a): pass\n"
        "  def ok(self):\n"
        "    self.send_response(200); self.send_header('Content-Length','2'); self.end_headers(); "
        "self.wfile.write(b'{}')\n"
        "  do_GET=ok\n"
        "  do_POST=ok\n"
        "http.server.ThreadingHTTPServer(('127.0.0.1'," +
        std::to_string(port) + "),H).serve_forever()\n";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", code};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ready_ = eventually([port] { return port_open(port); }, 20s);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  bool running() const {
    // Reaped by nobody else: an exited child shows as a zombie here.
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The IPFS node tests' common ground: the fixed ports held and silent, a
// temporary home with the real state objects, the stand-in's journal, and
// every node of ours stopped and its API port closed at the end.
class KuboDaemonTest : public testing::Test {
 protected:
  static constexpr kubo::StartLimits kShort{20s, 8s};  // the stand-in answers in well under a second

  void SetUp() override {
    ASSERT_TRUE(eventually(ports_silent, 30s)) << "a daemon port is busy before the test";
  }
  void TearDown() override {
    kubo::shutdown_owned(state());
    // Nothing of ours may outlive the test.
    EXPECT_TRUE(eventually([] { return !port_open(15001); }, 30s));
  }
  kubo::KuboState& state() { return *app_.states.kubo; }
  library::LibraryState& lib() { return *app_.states.library; }
  fs::path journal_file() const { return home_.home() / "journal"; }
  std::size_t daemon_starts() const { return starts(journal_file(), "kubo").size(); }
  sidecar::Result<kubo::KuboNodeStatus> start(std::optional<std::vector<std::string>> peers = std::nullopt) {
    return kubo::start_kubo_inner(app_.handle, state(), lib(), peers, kShort);
  }

  PortsLock ports_;  // first in, last out
  library_test::TempHome home_;
  ScopedEnv journal_{"QM_STANDIN_JOURNAL", (home_.home() / "journal").string()};
  library_test::App app_;
};

}  // namespace daemon_test
