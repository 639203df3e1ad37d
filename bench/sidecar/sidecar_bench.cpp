// Times the listener lookup of the port takeover: our /proc walk against the
// outside program `lsof -t -i :PORT` for the same port in the same run, with a
// listener of this process on the port. Prints best and median in ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nodes/port_takeover.hpp"

extern char** environ;

namespace {

struct Stats {
  double best, median;
};

Stats time_runs(int runs, const std::function<std::size_t()>& fn, std::size_t& found) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    found = fn();
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

// Runs lsof -t -i :PORT to its end; the number of pids it printed.
std::size_t lsof_reference(const char* lsof, int port) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = lsof, a1 = "-t", a2 = "-i", a3 = ":" + std::to_string(port);
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, lsof, &fa, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  const char* lsof = argc > 2 ? argv[2] : "/usr/bin/lsof";

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) return 1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  std::size_t ours_found = 0, lsof_found = 0, ours_lsof_found = 0;
  auto ours = time_runs(runs, [&] { return sidecar::tcp_listen_pids_proc(static_cast<std::uint16_t>(port)).size(); },
                        ours_found);
  auto ref = time_runs(runs, [&] { return lsof_reference(lsof, port); }, lsof_found);
  auto ours_lsof = time_runs(
      runs, [&] { return sidecar::tcp_listen_pids_lsof(static_cast<std::uint16_t>(port)).value_or(std::vector<std::uint32_t>{}).size(); },
      ours_lsof_found);
  fmt::print("{} {:.3f} {:.3f} {} {:.3f} {:.3f} {} {:.3f} {:.3f} {}\n", port, ours.best, ours.median, ours_found,
             ref.best, ref.median, lsof_found, ours_lsof.best, ours_lsof.median, ours_lsof_found);
  close(fd);
  return ours_found == 1 && lsof_found == 1 ? 0 : 2;
}
