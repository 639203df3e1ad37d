// update_e2e_site SITE_DIR CERT KEY [--ceramic-alive] -- PROGRAM [ARGS...]
// The release web site of the end-to-end test, meant to run alone in a network
// namespace: HTTPS on 127.0.0.1:443 serving SITE_DIR under "/downloads/",
// optionally a Ceramic liveness endpoint on 127.0.0.1:15101 that never goes
// down, and PROGRAM run against them. Exits with PROGRAM's status.
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class S>
bool start(S& server, int port, std::thread& t) {
  if (!server.bind_to_port("127.0.0.1", port)) return false;
  t = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 6) {
    std::fputs("usage: update_e2e_site SITE_DIR CERT KEY [--ceramic-alive] -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const std::filesystem::path site = argv[1];
  int i = 4;
  bool ceramic_alive = false;
  if (std::strcmp(argv[i], "--ceramic-alive") == 0) {
    ceramic_alive = true;
    ++i;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) return 2;
  ++i;

  httplib::SSLServer https(argv[2], argv[3]);
  https.Get(R"(/downloads/([A-Za-z0-9._-]+))", [&site](const httplib::Request& req, httplib::Response& res) {
    const auto file = site / req.matches[1].str();
    if (!std::filesystem::is_regular_file(file)) {
      res.status = 404;
      return;
    }
    res.set_content(slurp(file), "application/octet-stream");
  });
  httplib::Server ceramic;
  ceramic.Get("/ceramic/liveness",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  std::thread https_thread, ceramic_thread;
  if (!start(https, 443, https_thread)) {
    std::perror("bind 127.0.0.1:443");
    return 3;
  }
  if (ceramic_alive && !start(ceramic, 15101, ceramic_thread)) {
    std::perror("bind 127.0.0.1:15101");
    return 3;
  }

  int status = 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[i], argv + i);
    ::_exit(127);
  }
  ::waitpid(pid, &status, 0);
  https.stop();
  https_thread.join();
  if (ceramic_thread.joinable()) {
    ceramic.stop();
    ceramic_thread.join();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
