#pragma once
// The async runtime. Two kinds of thread, so that nothing slow outside the
// program (a peer, an endpoint, a child process, a person) ever holds a thread
// that other work needs:
// - io workers: an asio io_context on a few threads, for timers, sockets and
//   quick steps that never block;
// - an elastic blocking pool: a job goes to an idle pooled thread, or to a new
//   one up to a cap of a few hundred; beyond the cap jobs wait in order, holding
//   no thread; threads left idle end after a while.
// A Lane bounds how many jobs of one kind run at once (the rest wait in the
// lane, holding no thread), and an AsyncLock serialises jobs without letting a
// waiter hold a thread.
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace shell {

namespace detail {
struct Core;
struct LaneState;
struct LockState;
struct GuardAccess;
}  // namespace detail

// At most `limit` jobs of a lane run at once; the others wait in the lane, in
// order. A lane may outlive or be outlived by the runtimes that use it.
class Lane {
 public:
  explicit Lane(unsigned limit);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane();

  [[nodiscard]] unsigned limit() const;
  // Jobs of the lane running now, and waiting for a turn.
  [[nodiscard]] unsigned running() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  friend class Runtime;
  std::shared_ptr<detail::LaneState> state_;
};

// The blocking pool's bounds.
struct BlockingPool {
  unsigned max_threads = 512;
  std::chrono::milliseconds idle_exit{std::chrono::seconds(10)};
};

class Runtime {
 public:
  // workers: threads of the io_context.
  explicit Runtime(unsigned workers, BlockingPool pool = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on an io worker; fn must not block. The caller keeps no handle.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);
  // Runs fn on the blocking pool once the lane has room.
  void spawn_blocking(Lane& lane, std::function<void()> fn);

  // Runs fn on the blocking pool and waits for its result (exceptions pass
  // through). Meant for threads outside the runtime; a job already on the pool
  // runs fn in place rather than parking itself behind another job.
  template <class F>
  auto run_blocking(F fn) -> decltype(fn()) {
    if (on_blocking_pool()) return fn();
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result.get();
  }

  asio::io_context& io();

  // Whether the calling thread is one of this runtime's io workers, or one of
  // its pooled threads.
  [[nodiscard]] bool on_io_worker() const;
  [[nodiscard]] bool on_blocking_pool() const;

  // A snapshot of the blocking pool, for tests and diagnostics.
  struct PoolStats {
    unsigned threads = 0;  // pooled threads alive
    unsigned idle = 0;     // of those, waiting for a job
    std::size_t queued = 0;  // jobs waiting for a thread (the cap is reached)
  };
  [[nodiscard]] PoolStats pool_stats() const;

  // Stops taking work, drops jobs that have not started (in the pool's queue
  // and in lanes), stops the io workers and waits for jobs under way to end;
  // idempotent. Called from one of the runtime's own threads (a task dropping
  // the last owner of the runtime), it waits for the others and leaves that
  // one to finish its job and end by itself.
  void shutdown();

 private:
  // Shared with every thread, lane and lock, so that a thread left running by
  // shutdown still has its state after the Runtime itself is gone.
  std::shared_ptr<detail::Core> core_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;  // fixed at start: read without the lock
  std::mutex shutdown_mutex_;
  bool stopped_ = false;

  friend class AsyncLock;
};

// A lock held across waits (a node start, a reconcile run, a send). Waiters
// hold no thread: each waiting job runs on the blocking pool when its turn
// comes, in the order the jobs asked.
class AsyncLock {
 public:
  // Ownership of the lock; dropping it (or unlock) lets the next waiter in.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void unlock();
    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class AsyncLock;
    friend struct detail::GuardAccess;
    explicit Guard(std::shared_ptr<detail::LockState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::LockState> state_;
  };

  AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();

  // Runs fn with the lock held on the blocking pool of the calling thread's
  // runtime (throws std::logic_error on a thread outside any runtime).
  void lock(std::function<void(Guard)> fn);
  // The same on the given runtime's pool, from any thread.
  void lock(Runtime& rt, std::function<void(Guard)> fn);
  // Waits for the lock holding the calling thread: for threads outside the
  // runtime, and for code on the pool that cannot be split at its wait.
  [[nodiscard]] Guard lock_blocking();
  [[nodiscard]] std::optional<Guard> try_lock();

  // BasicLockable, so std::lock_guard and std::unique_lock work over
  // lock_blocking (same waiting rules).
  void lock();
  void unlock();

  [[nodiscard]] bool locked() const;

 private:
  std::shared_ptr<detail::LockState> state_;
};

}  // namespace shell
