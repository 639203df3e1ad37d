#pragma once
// A stand-in IPFS node of its own (repository, API, gateway and swarm on free
// loopback ports) for tests that must not touch the program's fixed ports:
// a gateway to fetch from, or an API to aim an operation's `base` at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_support.hpp"

extern char** environ;

namespace standin_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string kubo_exe() { return std::string(QM_BIN_DIR) + "/kubo"; }

class StandinNode {
 public:
  // Initialises the repository (once) and configures fresh ports.
  explicit StandinNode(fs::path repo, bool filestore = false) : repo_(std::move(repo)) {
    if (!fs::exists(repo_ / "config")) {
      auto r = qm_test::run_program({kubo_exe(), "init"}, {}, {{"IPFS_PATH", repo_.string()}});
      if (r.status != 0) throw std::runtime_error("kubo init: " + r.err);
    }
    auto cfg = nlohmann::json::parse(qm_test::slurp(repo_ / "config"));
    api_port_ = qm_test::free_port();
    gateway_port_ = qm_test::free_port();
    cfg["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/" + std::to_string(api_port_);
    cfg["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/" + std::to_string(gateway_port_);
    cfg["Addresses"]["Swarm"] = nlohmann::json::array({"/ip4/127.0.0.1/tcp/" + std::to_string(qm_test::free_port())});
    cfg["Experimental"]["FilestoreEnabled"] = filestore;
    qm_test::write_text(repo_ / "config", cfg.dump());
  }
  ~StandinNode() { stop(); }
  StandinNode(const StandinNode&) = delete;
  StandinNode& operator=(const StandinNode&) = delete;

  // Starts the daemon with these variables added; true once its API answers.
  bool start(const Env& env = {}) {
    // Everything the child needs is built before forking (no allocation after).
    std::vector<std::string> store;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 10) != "IPFS_PATH=") store.emplace_back(*e);
    store.push_back("IPFS_PATH=" + repo_.string());
    for (const auto& [k, v] : env) store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = kubo_exe(), daemon = "daemon";
    char* argv[] = {exe.data(), daemon.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    return qm_test::eventually([this] { return api_up(); }, std::chrono::seconds(20));
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool api_up() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(api_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string api() const { return "http://127.0.0.1:" + std::to_string(api_port_); }
  std::string api_addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(api_port_); }
  std::string gateway() const { return "http://127.0.0.1:" + std::to_string(gateway_port_); }
  const fs::path& repo() const { return repo_; }

  // Adds a path through the node's add client (pinned); the root CID.
  std::string add(const fs::path& path) const {
    auto r =
        qm_test::run_program({kubo_exe(), "--api", api_addr(), "add", "--cid-version=1", "-Q", "-r", path.string()});
    if (r.status != 0) throw std::runtime_error("kubo add: " + r.err);
    return std::string(r.out.substr(0, r.out.find('\n')));
  }

 private:
  fs::path repo_;
  std::uint16_t api_port_ = 0, gateway_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace standin_test
