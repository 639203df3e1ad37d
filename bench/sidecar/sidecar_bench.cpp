// Port-takeover benchmark pieces; run.sh times the lookups as whole processes
// against the outside program lsof on the same port.
//   sidecar_bench listen      listens on a loopback port, prints it, and holds
//                             it until its standard input closes
//   sidecar_bench proc PORT   the listeners of PORT through /proc (our fallback
//                             path), one pid a line
//   sidecar_bench lsof PORT   the same through our lsof path
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nodes/port_takeover.hpp"

namespace {

int listen_and_hold() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {}
  close(fd);
  return 0;
}

int print(const std::vector<std::uint32_t>& pids) {
  for (auto pid : pids) std::printf("%u\n", pid);
  return pids.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "listen") == 0) return listen_and_hold();
  const auto port = static_cast<std::uint16_t>(argc == 3 ? std::atoi(argv[2]) : 0);
  if (argc == 3 && std::strcmp(argv[1], "proc") == 0) return print(sidecar::tcp_listen_pids_proc(port));
  if (argc == 3 && std::strcmp(argv[1], "lsof") == 0)
    return print(sidecar::tcp_listen_pids_lsof(port).value_or(std::vector<std::uint32_t>{}));
  std::fprintf(stderr, "usage: sidecar_bench listen | proc PORT | lsof PORT\n");
  return 2;
}
