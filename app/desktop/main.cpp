// Entry: make the process robust, set the renderer variable, hand over to run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/lib.hpp"

namespace {

// A standard stream closed at start would let the first opened file take its
// number; put /dev/null there instead.
void reopen_closed_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
}

}  // namespace

int main() {
  // Writes to a closed pipe or socket fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  reopen_closed_std_streams();

  // Must be in place before the toolkit and the webview initialise. A value
  // already set, even an empty one, stays.
  constexpr const char* kVar = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (std::getenv(kVar) == nullptr && setenv(kVar, "1", 0) != 0) {
    std::fprintf(stderr, "failed to set environment variable %s to \"1\": %s\n", kVar, std::strerror(errno));
    return 101;
  }
  lib::run();
}
