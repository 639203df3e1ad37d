// The runtime's tasks and its blocking pool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "shell/runtime.hpp"

namespace {

TEST(Runtime, BlockingWorkRunsOnThePoolAndHandsBackItsResult) {
  shell::Runtime rt(2, 2);
  auto caller = std::this_thread::get_id();
  auto [value, thread] = rt.run_blocking([] { return std::pair{42, std::this_thread::get_id()}; });
  EXPECT_EQ(value, 42);
  EXPECT_NE(thread, caller);
  EXPECT_THROW(rt.run_blocking([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(Runtime, TasksRunConcurrently) {
  // Two tasks that each wait for the other: a runtime of one thread would hang here.
  shell::Runtime rt(2, 1);
  std::promise<void> a, b;
  std::atomic<int> done{0};
  rt.spawn([&] {
    a.set_value();
    b.get_future().wait();
    ++done;
  });
  rt.spawn([&] {
    a.get_future().wait();
    b.set_value();
    ++done;
  });
  for (int i = 0; i < 1000 && done.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 2);
}

// Runs body in a forked child and gives its wait status: an abort there shows
// as a signal instead of ending the test binary.
int in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(Runtime, EndsFromOneOfItsOwnThreads) {
  // A task (or blocking job) that holds the last owner of the runtime, or stops
  // it outright: the runtime must not join the thread it is running on.
  struct Case {
    const char* name;
    bool blocking;    // on the blocking pool rather than a worker
    bool drop_owner;  // drop the last owner, or call shutdown
  };
  for (const Case& c : std::initializer_list<Case>{{"task drops the last owner", false, true},
                                                   {"task calls shutdown", false, false},
                                                   {"blocking job drops the last owner", true, true},
                                                   {"blocking job calls shutdown", true, false}}) {
    const int status = in_child([&c] {
      auto rt = std::make_shared<shell::Runtime>(2, 2);
      std::promise<void> ended;
      auto done = ended.get_future();
      std::promise<void> go;
      auto job = [owner = rt, &c, &ended, start = go.get_future().share()]() mutable {
        start.wait();
        if (c.drop_owner)
          owner.reset();
        else
          owner->shutdown();
        ended.set_value();
      };
      c.blocking ? rt->spawn_blocking(std::move(job)) : rt->spawn(std::move(job));
      if (c.drop_owner) rt.reset();  // the job now holds the only owner
      go.set_value();
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ::_exit(3);
      if (rt) rt->shutdown();  // the main thread's own stop after the job's
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.name << ": wait status " << status << (WIFSIGNALED(status) ? " (killed by a signal)" : "");
  }
}

}  // namespace
