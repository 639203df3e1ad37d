// The runtime's tasks, its elastic blocking pool, lanes and the async lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/runtime.hpp"
#include "test_gate.hpp"

namespace {

TEST(Runtime, BlockingWorkRunsOnThePoolAndHandsBackItsResult) {
  shell::Runtime rt(2);
  auto caller = std::this_thread::get_id();
  auto [value, thread] = rt.run_blocking([] { return std::pair{42, std::this_thread::get_id()}; });
  EXPECT_EQ(value, 42);
  EXPECT_NE(thread, caller);
  EXPECT_THROW(rt.run_blocking([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  // From a job already on the pool it runs in place: with a pool of one
  // thread, parking the job behind another would never end.
  shell::Runtime one(1, {.max_threads = 1});
  std::promise<std::pair<std::thread::id, std::thread::id>> seen;
  one.spawn_blocking([&] {
    auto inner = one.run_blocking([] { return std::this_thread::get_id(); });
    seen.set_value({std::this_thread::get_id(), inner});
  });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [outer_thread, inner_thread] = f.get();
  EXPECT_EQ(outer_thread, inner_thread);
}

TEST(Runtime, TasksRunConcurrently) {
  // Two tasks that each wait for the other: a runtime of one thread would hang here.
  shell::Runtime rt(2);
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
      auto rt = std::make_shared<shell::Runtime>(2);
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

// Waits (generously) until pred holds; false if it never does.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}


// Records the order jobs ran in.
struct Order {
  std::mutex m;
  std::vector<int> seen;
  void add(int i) {
    std::lock_guard l(m);
    seen.push_back(i);
  }
  std::vector<int> get() {
    std::lock_guard l(m);
    return seen;
  }
};

std::vector<int> iota(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// One token per job, captured by it: a job that never ran and whose token is
// gone was dropped, captures and all.
struct Tokens {
  std::vector<std::weak_ptr<int>> issued;
  std::shared_ptr<int> make() {
    auto t = std::make_shared<int>(0);
    issued.push_back(t);
    return t;
  }
  int released() const {
    int n = 0;
    for (const auto& w : issued) n += w.expired() ? 1 : 0;
    return n;
  }
};

TEST(BlockingPool, GrowsSoThatEveryBlockedJobHasAThread) {
  // Jobs stuck on an outside party do not keep other jobs from starting.
  shell::Runtime rt(1);
  Gate gate;
  constexpr int kJobs = 120;
  for (int i = 0; i < kJobs; ++i) rt.spawn_blocking([&] { gate.pass(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == kJobs; })) << gate.waiting.load();
  std::promise<void> late;
  rt.spawn_blocking([&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(rt.pool_stats().threads, static_cast<unsigned>(kJobs));
  gate.release();
}

TEST(BlockingPool, BeyondTheCapJobsWaitInOrderHoldingNoThread) {
  shell::Runtime rt(1, {.max_threads = 3});
  Gate gate;
  for (int i = 0; i < 3; ++i) rt.spawn_blocking([&] { gate.pass(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 3; }));
  Order order;
  for (int i = 0; i < 6; ++i) rt.spawn_blocking([&order, i] { order.add(i); });
  auto stats = rt.pool_stats();
  EXPECT_EQ(stats.threads, 3u);
  EXPECT_EQ(stats.queued, 6u);
  EXPECT_TRUE(order.get().empty());
  gate.release();
  ASSERT_TRUE(eventually([&] { return order.get().size() == 6; }));
  auto seen = order.get();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, iota(6));
  EXPECT_LE(rt.pool_stats().threads, 3u);
}

TEST(BlockingPool, QueuedJobsStartInTheOrderTheyCame) {
  // One thread: the queue's order is the order of the runs.
  shell::Runtime rt(1, {.max_threads = 1});
  Gate gate;
  rt.spawn_blocking([&] { gate.pass(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 1; }));
  Order order;
  for (int i = 0; i < 20; ++i) rt.spawn_blocking([&order, i] { order.add(i); });
  gate.release();
  ASSERT_TRUE(eventually([&] { return order.get().size() == 20; }));
  EXPECT_EQ(order.get(), iota(20));
}

TEST(BlockingPool, IdleThreadsEnd) {
  shell::Runtime rt(1, {.max_threads = 16, .idle_exit = std::chrono::milliseconds(50)});
  Gate gate;
  for (int i = 0; i < 8; ++i) rt.spawn_blocking([&] { gate.pass(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 8; }));
  EXPECT_EQ(rt.pool_stats().threads, 8u);
  gate.release();
  EXPECT_TRUE(eventually([&] { return rt.pool_stats().threads == 0; })) << rt.pool_stats().threads;
  // And the pool grows again after that.
  std::promise<void> again;
  rt.spawn_blocking([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Lane, RunsAtMostItsLimitAndTheRestInOrderHoldingNoThread) {
  shell::Runtime rt(1);
  shell::Lane lane(2);
  Gate gate;
  Order order;
  std::atomic<int> inside{0}, most{0};
  auto job = [&](int i) {
    return [&, i] {
      const int now = ++inside;
      int prev = most.load();
      while (now > prev && !most.compare_exchange_weak(prev, now)) {}
      order.add(i);
      gate.pass();
      --inside;
    };
  };
  for (int i = 0; i < 8; ++i) rt.spawn_blocking(lane, job(i));
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 2; }));
  EXPECT_EQ(lane.running(), 2u);
  EXPECT_EQ(lane.waiting(), 6u);
  EXPECT_EQ(rt.pool_stats().threads, 2u);  // the six waiting hold none
  // Work outside the lane is not held up by it.
  std::promise<void> other;
  rt.spawn_blocking([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  gate.release();
  ASSERT_TRUE(eventually([&] { return order.get().size() == 8 && lane.running() == 0; }));
  EXPECT_EQ(most.load(), 2);
  auto seen = order.get();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, iota(8));
  EXPECT_EQ(lane.waiting(), 0u);

  // One at a time, the waiting jobs keep the order they came in.
  shell::Lane single(1);
  Gate first;
  Order in_turn;
  rt.spawn_blocking(single, [&] { first.pass(); });
  ASSERT_TRUE(eventually([&] { return first.waiting.load() == 1; }));
  for (int i = 0; i < 20; ++i) rt.spawn_blocking(single, [&in_turn, i] { in_turn.add(i); });
  first.release();
  ASSERT_TRUE(eventually([&] { return in_turn.get().size() == 20; }));
  EXPECT_EQ(in_turn.get(), iota(20));
}

TEST(Lane, JobsLeftWaitingAtShutdownAreDroppedAndFreeTheLane) {
  shell::Lane lane(1);
  Tokens tokens;
  std::atomic<int> ran{0};
  {
    shell::Runtime rt(1);
    Gate gate;
    rt.spawn_blocking(lane, [&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 1; }));
    for (int i = 0; i < 3; ++i) rt.spawn_blocking(lane, [&ran, t = tokens.make()] { ++ran; });
    EXPECT_EQ(lane.waiting(), 3u);
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.release();
    });
    rt.shutdown();  // waits for the running job, drops the waiting ones
    opener.join();
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(tokens.released(), 3);
  EXPECT_EQ(lane.running(), 0u);
  EXPECT_EQ(lane.waiting(), 0u);
  // The lane serves another runtime in full.
  shell::Runtime next(1);
  std::promise<void> done;
  next.spawn_blocking(lane, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(AsyncLock, WaitersRunOneAtATimeInOrderHoldingNoThread) {
  shell::Runtime rt(1);
  shell::AsyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  Order order;
  std::atomic<int> inside{0}, most{0};
  for (int i = 0; i < 10; ++i)
    lock.lock(rt, [&, i](shell::AsyncLock::Guard g) {
      EXPECT_TRUE(g);
      const int now = ++inside;
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      order.add(i);
      --inside;
    });
  EXPECT_EQ(rt.pool_stats().threads, 0u);  // ten waiters, no thread
  EXPECT_FALSE(lock.try_lock());
  held.reset();
  ASSERT_TRUE(eventually([&] { return order.get().size() == 10; }));
  EXPECT_EQ(order.get(), iota(10));
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(eventually([&] { return !lock.locked(); }));
}

TEST(AsyncLock, AGuardKeptPastTheJobHoldsTheLockUntilDropped) {
  shell::Runtime rt(1);
  shell::AsyncLock lock;
  std::promise<shell::AsyncLock::Guard> handed;
  lock.lock(rt, [&](shell::AsyncLock::Guard g) { handed.set_value(std::move(g)); });
  auto kept = handed.get_future().get();
  std::promise<void> second;
  lock.lock(rt, [&](shell::AsyncLock::Guard) { second.set_value(); });
  auto f = second.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  kept.unlock();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(AsyncLock, BlockingAndAsyncWaitersShareOneOrder) {
  shell::Runtime rt(1);
  shell::AsyncLock lock;
  auto held = lock.lock_blocking();
  Order order;
  lock.lock(rt, [&](shell::AsyncLock::Guard) { order.add(0); });
  std::thread plain([&] {
    std::lock_guard g(lock);  // BasicLockable: waits holding this thread
    order.add(1);
  });
  ASSERT_TRUE(eventually([&] { return lock.locked(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the plain thread is queued by now
  lock.lock(rt, [&](shell::AsyncLock::Guard) { order.add(2); });
  held.unlock();
  plain.join();
  ASSERT_TRUE(eventually([&] { return order.get().size() == 3; }));
  EXPECT_EQ(order.get(), (std::vector<int>{0, 1, 2}));
}

TEST(AsyncLock, AWaiterWhoseRuntimeStoppedPassesItsTurnOn) {
  shell::AsyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  Tokens tokens;
  std::atomic<int> ran{0};
  {
    shell::Runtime gone(1);
    lock.lock(gone, [&ran, t = tokens.make()](shell::AsyncLock::Guard) { ++ran; });
  }
  shell::Runtime rt(1);
  std::promise<void> next;
  lock.lock(rt, [&](shell::AsyncLock::Guard) { next.set_value(); });
  held.reset();
  EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(tokens.released(), 1);
  EXPECT_TRUE(eventually([&] { return !lock.locked(); }));
}

TEST(AsyncLock, LockWithoutARuntimeNeedsARuntimeThread) {
  shell::AsyncLock lock;
  EXPECT_THROW(lock.lock([](shell::AsyncLock::Guard) {}), std::logic_error);
  shell::Runtime rt(1);
  std::promise<bool> on_pool;
  rt.spawn([&] { lock.lock([&](shell::AsyncLock::Guard) { on_pool.set_value(rt.on_blocking_pool()); }); });
  auto f = on_pool.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Runtime, ShutdownWaitsForRunningJobsAndDropsQueuedOnes) {
  Tokens tokens;
  std::atomic<int> ran{0};
  std::atomic<bool> finished{false};
  Gate gate;
  shell::Runtime rt(2, {.max_threads = 2});
  for (int i = 0; i < 2; ++i)
    rt.spawn_blocking([&] {
      gate.pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 2; }));
  for (int i = 0; i < 4; ++i) rt.spawn_blocking([&ran, t = tokens.make()] { ++ran; });
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    rt.shutdown();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());  // two jobs are still under way
  gate.release();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(tokens.released(), 4);
  EXPECT_EQ(rt.pool_stats().threads, 0u);
  // Work handed in after the stop is dropped, never run.
  rt.spawn_blocking([&ran] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
