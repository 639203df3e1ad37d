#include "shell/runtime.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace shell {

Runtime::Runtime(unsigned workers, unsigned blocking) : core_(std::make_shared<Core>()) {
  if (workers == 0) workers = 1;
  if (blocking == 0) blocking = 1;
  core_->io_guard.emplace(asio::make_work_guard(core_->io));
  core_->blocking_guard.emplace(asio::make_work_guard(core_->blocking));
  threads_.reserve(workers + blocking);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([core = core_] { core->io.run(); });
  for (unsigned i = 0; i < blocking; ++i) threads_.emplace_back([core = core_] { core->blocking.run(); });
  for (const auto& t : threads_) thread_ids_.push_back(t.get_id());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) { asio::post(core_->io, std::move(fn)); }

void Runtime::spawn_blocking(std::function<void()> fn) { asio::post(core_->blocking, std::move(fn)); }

void Runtime::shutdown() {
  const auto self = std::this_thread::get_id();
  const bool own_thread = std::find(thread_ids_.begin(), thread_ids_.end(), self) != thread_ids_.end();
  std::unique_lock lock(shutdown_mutex_, std::defer_lock);
  // Another caller is stopping the runtime: one of its threads returns (that
  // caller joins or leaves it), anyone else waits until every thread is done.
  if (own_thread) {
    if (!lock.try_lock()) return;
  } else {
    lock.lock();
  }
  if (stopped_) return;
  stopped_ = true;
  core_->io_guard.reset();
  core_->blocking_guard.reset();
  core_->io.stop();
  core_->blocking.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // Joining itself would fail with EDEADLK and abort the process.
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
}

}  // namespace shell
