#pragma once
// The async runtime: an asio io_context served by a few threads, plus a separate
// pool for blocking work (file walks, child processes, encoders) so that a slow
// job never holds up timers, sockets or other tasks.
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <future>
#include <memory>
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

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers and joins them; idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

}  // namespace shell
