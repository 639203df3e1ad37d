// The runtime's tasks and its blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

}  // namespace
