#pragma once
// The async runtime: an asio io_context served by a few threads, plus a separate
// pool for blocking work (file walks, child processes, encoders) so that a slow
// job never holds up timers, sockets or other tasks.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace shell {

class Runtime {
 public:
  // workers: threads of the io_context; blocking: threads of the blocking pool.
  Runtime(unsigned workers, unsigned blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn as one task on the runtime; the caller keeps no handle.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);
  // Runs fn on the blocking pool and waits for its result (exceptions pass through).
  template <class F>
  auto run_blocking(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result.get();
  }

  asio::io_context& io() { return core_->io; }
  asio::io_context& blocking_pool() { return core_->blocking; }

  // Stops the workers and joins them; idempotent. Called from one of the
  // runtime's own threads (a task dropping the last owner of the runtime), it
  // joins the others and leaves that one to finish its task and end by itself.
  void shutdown();

 private:
  // Shared with every thread, so a thread left running by shutdown still has
  // its io_context after the Runtime itself is gone.
  struct Core {
    asio::io_context io;
    asio::io_context blocking;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard, blocking_guard;
  };
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;         // workers and blocking pool alike
  std::vector<std::thread::id> thread_ids_;  // fixed at start: read without the lock
  std::mutex shutdown_mutex_;
  bool stopped_ = false;
};

}  // namespace shell
