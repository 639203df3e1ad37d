// Entry: make the process robust, set the renderer variable, hand over to run.
#include <dirent.h>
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

// Descriptors beyond the standard streams that whoever started us left open
// are not ours to hand on: marked close-on-exec, they reach neither the
// daemons nor the web engine's helper processes (which inherit whatever is
// not), so a pipe that our starter reads still ends when we do.
void keep_inherited_descriptors_from_children() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: the open ones, one by one.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

int main() {
  // Writes to a closed pipe or socket fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  reopen_closed_std_streams();
  keep_inherited_descriptors_from_children();

  // Must be in place before the toolkit and the webview initialise. A value
  // already set, even an empty one, stays.
  constexpr const char* kVar = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (std::getenv(kVar) == nullptr && setenv(kVar, "1", 0) != 0) {
    std::fprintf(stderr, "failed to set environment variable %s to \"1\": %s\n", kVar, std::strerror(errno));
    return 101;
  }
  lib::run();
}
