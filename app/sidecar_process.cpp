#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "sidecar.hpp"

namespace sidecar {

bool child_running(std::optional<ChildProcess>& slot) {
  if (!slot) return false;
  int status = 0;
  pid_t r = waitpid(slot->pid, &status, WNOHANG);
  if (r == 0) return true;
  slot.reset();  // exited, or the poll failed
  return false;
}

void take_and_stop(std::optional<ChildProcess>& slot, std::chrono::milliseconds grace) {
  std::optional<ChildProcess> child;
  child.swap(slot);
  if (!child || child->pid <= 0) return;
  const pid_t pid = child->pid;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

void stop_owned(std::optional<int>& spare_fd, std::optional<ChildProcess>& slot) {
  if (spare_fd) {
    ::close(*spare_fd);
    spare_fd.reset();
  }
  take_and_stop(slot);
}

}  // namespace sidecar
