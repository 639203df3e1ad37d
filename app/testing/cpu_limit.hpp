#pragma once
// Work on hostile input held to a budget of processor time, in a child. The
// budget is a guard a hundred times above what work linear in the input's
// size takes: a reader that is quadratic in some shape of input fails the
// test at once instead of holding the suite for minutes or hours.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm_test {

// Runs `work` (returning true when it gave the right result) in a forked child
// limited to cpu_seconds of CPU. The child touches only what `work` does: no
// thread of the parent runs in it.
template <class F>
::testing::AssertionResult within_cpu(int cpu_seconds, F work) {
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    const rlimit limit{static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds + 1)};
    ::setrlimit(RLIMIT_CPU, &limit);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
    return ::testing::AssertionFailure() << "still at work after " << cpu_seconds << " s of CPU";
  return ::testing::AssertionFailure() << "wrong result (wait status " << status << ")";
}

}  // namespace qm_test
