#include "shell/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace shell {

namespace detail {

struct Core;

// The runtime whose thread this is (io worker or pooled thread), if any.
thread_local Core* tl_core = nullptr;
thread_local bool tl_pooled = false;

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(BlockingPool p) : limits(p) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard;
  const BlockingPool limits;

  mutable std::mutex mutex;
  std::condition_variable job_cv;   // idle pooled threads wait here
  std::condition_variable done_cv;  // shutdown waits here for the pool to empty
  std::deque<std::function<void()>> queue;
  unsigned threads = 0, idle = 0;
  std::atomic<bool> stopped{false};
  std::vector<std::weak_ptr<LaneState>> lanes;  // lanes that have held our jobs

  // Queues the job for a pooled thread; false (job untouched) once stopped.
  bool submit(std::function<void()>& job) {
    std::unique_lock lock(mutex);
    if (stopped.load()) return false;
    queue.push_back(std::move(job));
    if (idle >= queue.size()) {
      job_cv.notify_one();
      return true;
    }
    if (threads >= limits.max_threads) return true;  // waits its turn, holding no thread
    ++threads;
    lock.unlock();
    try {
      std::thread([self = shared_from_this()] { self->pool_thread(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the job stays queued for the threads there are
      // (or the next that can be made).
      lock.lock();
      --threads;
      done_cv.notify_all();
    }
    return true;
  }

  void pool_thread() {
    tl_core = this;
    tl_pooled = true;
    std::unique_lock lock(mutex);
    for (;;) {
      bool timed_out = false;
      while (queue.empty() && !stopped.load()) {
        ++idle;
        const bool woke = job_cv.wait_for(lock, limits.idle_exit, [&] { return !queue.empty() || stopped.load(); });
        --idle;
        if (!woke) {
          timed_out = true;
          break;
        }
      }
      if (timed_out || stopped.load()) break;
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      // Whatever the job captured goes now, outside the lock: its destructors
      // may hand work on (a lane's next job, a lock's next waiter).
      job = nullptr;
      lock.lock();
    }
    --threads;
    done_cv.notify_all();
    tl_core = nullptr;
    tl_pooled = false;
  }

  void remember_lane(const std::shared_ptr<LaneState>& lane) {
    std::lock_guard lock(mutex);
    std::erase_if(lanes, [](const std::weak_ptr<LaneState>& w) { return w.expired(); });
    for (const auto& w : lanes)
      if (w.lock() == lane) return;
    lanes.push_back(lane);
  }
};

struct LaneState {
  explicit LaneState(unsigned l) : limit(l == 0 ? 1 : l) {}
  struct Entry {
    std::shared_ptr<Core> core;
    std::function<void()> fn;
  };
  mutable std::mutex mutex;
  const unsigned limit;
  unsigned running = 0;
  std::deque<Entry> waiting;
};

namespace {

void start_in_lane(const std::shared_ptr<LaneState>& lane, const std::shared_ptr<Core>& core,
                   std::function<void()> fn);

// Frees one running place of the lane and gives it to the next waiting job.
void lane_release(const std::shared_ptr<LaneState>& lane) {
  std::vector<LaneState::Entry> dropped;  // jobs of stopped runtimes: never run
  std::optional<LaneState::Entry> next;
  {
    std::lock_guard lock(lane->mutex);
    --lane->running;
    while (!lane->waiting.empty() && lane->waiting.front().core->stopped.load()) {
      dropped.push_back(std::move(lane->waiting.front()));
      lane->waiting.pop_front();
    }
    if (!lane->waiting.empty() && lane->running < lane->limit) {
      next = std::move(lane->waiting.front());
      lane->waiting.pop_front();
      ++lane->running;
    }
  }
  dropped.clear();
  if (next) start_in_lane(lane, next->core, std::move(next->fn));
}

// Holds one running place of a lane for as long as its job exists, so a job
// that is dropped unrun frees its place as surely as one that ran.
struct LaneSlot {
  explicit LaneSlot(std::shared_ptr<LaneState> l) : lane(std::move(l)) {}
  LaneSlot(const LaneSlot&) = delete;
  LaneSlot& operator=(const LaneSlot&) = delete;
  ~LaneSlot() { lane_release(lane); }
  std::shared_ptr<LaneState> lane;
};

void start_in_lane(const std::shared_ptr<LaneState>& lane, const std::shared_ptr<Core>& core,
                   std::function<void()> fn) {
  std::function<void()> job = [slot = std::make_shared<LaneSlot>(lane), fn = std::move(fn)] { fn(); };
  core->submit(job);  // when refused, `job` goes here and its slot with it
}

}  // namespace

struct LockState {
  struct Waiter {
    std::shared_ptr<Core> core;                 // an async waiter's runtime
    std::function<void(AsyncLock::Guard)> fn;  // an async waiter's job
    bool* granted = nullptr;                    // a blocking waiter's flag
  };
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  std::deque<Waiter> waiters;
};

}  // namespace detail

// ---------------------------------------------------------------- runtime

Runtime::Runtime(unsigned workers, BlockingPool pool) : core_(std::make_shared<detail::Core>(pool)) {
  if (workers == 0) workers = 1;
  core_->io_guard.emplace(asio::make_work_guard(core_->io));
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i)
    workers_.emplace_back([core = core_] {
      detail::tl_core = core.get();
      core->io.run();
      detail::tl_core = nullptr;
    });
  for (const auto& t : workers_) worker_ids_.push_back(t.get_id());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) { asio::post(core_->io, std::move(fn)); }

void Runtime::spawn_blocking(std::function<void()> fn) { core_->submit(fn); }

void Runtime::spawn_blocking(Lane& lane, std::function<void()> fn) {
  const auto& st = lane.state_;
  if (core_->stopped.load()) return;
  bool queued = false;
  {
    std::lock_guard lock(st->mutex);
    if (st->running >= st->limit) {
      st->waiting.push_back({core_, std::move(fn)});
      queued = true;
    } else {
      ++st->running;
    }
  }
  if (queued)
    core_->remember_lane(st);  // so that shutdown can drop what waits there
  else
    detail::start_in_lane(st, core_, std::move(fn));
}

asio::io_context& Runtime::io() { return core_->io; }

bool Runtime::on_io_worker() const {
  return std::find(worker_ids_.begin(), worker_ids_.end(), std::this_thread::get_id()) != worker_ids_.end();
}

bool Runtime::on_blocking_pool() const { return detail::tl_pooled && detail::tl_core == core_.get(); }

Runtime::PoolStats Runtime::pool_stats() const {
  std::lock_guard lock(core_->mutex);
  return {core_->threads, core_->idle, core_->queue.size()};
}

void Runtime::shutdown() {
  const bool own_worker = on_io_worker();
  const bool own_pooled = on_blocking_pool();
  std::unique_lock lock(shutdown_mutex_, std::defer_lock);
  // Another caller is stopping the runtime: one of its threads returns (that
  // caller waits for it or leaves it), anyone else waits until every thread is done.
  if (own_worker || own_pooled) {
    if (!lock.try_lock()) return;
  } else {
    lock.lock();
  }
  if (stopped_) return;
  stopped_ = true;

  auto& core = *core_;
  std::deque<std::function<void()>> unstarted;
  std::vector<std::weak_ptr<detail::LaneState>> lanes;
  {
    std::lock_guard l(core.mutex);
    core.stopped.store(true);
    unstarted.swap(core.queue);
    lanes.swap(core.lanes);
  }
  core.job_cv.notify_all();
  // Jobs that never started go without running; their destructors (a lane's
  // place, a lock's turn, an unanswered call) run here, outside every lock.
  for (const auto& weak : lanes) {
    auto lane = weak.lock();
    if (!lane) continue;
    std::vector<detail::LaneState::Entry> ours;
    {
      std::lock_guard l(lane->mutex);
      for (auto it = lane->waiting.begin(); it != lane->waiting.end();) {
        if (it->core == core_) {
          ours.push_back(std::move(*it));
          it = lane->waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  unstarted.clear();

  core.io_guard.reset();
  core.io.stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    // Joining itself would fail with EDEADLK and abort the process.
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }

  // Pooled threads finish the job they are on, then end; the calling thread,
  // when it is one of them, ends after its own job.
  std::unique_lock l(core.mutex);
  core.job_cv.notify_all();
  core.done_cv.wait(l, [&] { return core.threads == (own_pooled ? 1u : 0u); });
}

// ---------------------------------------------------------------- lane

Lane::Lane(unsigned limit) : state_(std::make_shared<detail::LaneState>(limit)) {}
Lane::~Lane() = default;

unsigned Lane::limit() const { return state_->limit; }

unsigned Lane::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t Lane::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

// ---------------------------------------------------------------- async lock

namespace {

void lock_release(const std::shared_ptr<detail::LockState>& st);

// Hands the held lock to an async waiter: the guard travels inside the job, so
// a job dropped unrun (its runtime stopped) passes the lock on all the same.
void run_with_lock(const std::shared_ptr<detail::LockState>& st, const std::shared_ptr<detail::Core>& core,
                   std::function<void(AsyncLock::Guard)> fn);

}  // namespace

namespace detail {
struct GuardAccess {
  static AsyncLock::Guard make(std::shared_ptr<LockState> st) { return AsyncLock::Guard(std::move(st)); }
};
}  // namespace detail

namespace {

void lock_release(const std::shared_ptr<detail::LockState>& st) {
  std::vector<detail::LockState::Waiter> dropped;  // waiters of stopped runtimes never get a turn
  detail::LockState::Waiter next;
  {
    std::lock_guard lock(st->mutex);
    while (!st->waiters.empty() && st->waiters.front().core && st->waiters.front().core->stopped.load()) {
      dropped.push_back(std::move(st->waiters.front()));
      st->waiters.pop_front();
    }
    if (st->waiters.empty()) {
      st->held = false;
      return;
    }
    next = std::move(st->waiters.front());
    st->waiters.pop_front();
    if (next.granted) {
      *next.granted = true;
      st->cv.notify_all();
      return;
    }
  }
  dropped.clear();
  // Still held: ownership goes with the job.
  run_with_lock(st, next.core, std::move(next.fn));
}

}  // namespace

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncLock::Guard::~Guard() { unlock(); }

void AsyncLock::Guard::unlock() {
  if (auto st = std::move(state_)) lock_release(st);
}

namespace {

// std::function needs a copyable job: the copies share the box, which hands
// the guard out once, or releases the lock when the job goes unrun.
struct GuardBox {
  explicit GuardBox(std::shared_ptr<detail::LockState> s) : st(std::move(s)) {}
  GuardBox(const GuardBox&) = delete;
  GuardBox& operator=(const GuardBox&) = delete;
  ~GuardBox() {
    if (!taken) lock_release(st);
  }
  std::shared_ptr<detail::LockState> st;
  bool taken = false;
};

void run_with_lock(const std::shared_ptr<detail::LockState>& st, const std::shared_ptr<detail::Core>& core,
                   std::function<void(AsyncLock::Guard)> fn) {
  auto box = std::make_shared<GuardBox>(st);
  std::function<void()> job = [box, fn = std::move(fn)] {
    box->taken = true;
    fn(detail::GuardAccess::make(box->st));
  };
  core->submit(job);  // refused: the box goes with `job` and releases the lock
}

}  // namespace

AsyncLock::AsyncLock() : state_(std::make_shared<detail::LockState>()) {}
AsyncLock::~AsyncLock() = default;

namespace {
void lock_on(const std::shared_ptr<detail::LockState>& st, std::shared_ptr<detail::Core> core,
             std::function<void(AsyncLock::Guard)> fn) {
  {
    std::lock_guard l(st->mutex);
    if (st->held) {
      st->waiters.push_back({std::move(core), std::move(fn), nullptr});
      return;
    }
    st->held = true;
  }
  run_with_lock(st, core, std::move(fn));
}
}  // namespace

void AsyncLock::lock(std::function<void(Guard)> fn) {
  if (!detail::tl_core) throw std::logic_error("AsyncLock::lock called outside the runtime's threads");
  lock_on(state_, detail::tl_core->shared_from_this(), std::move(fn));
}

void AsyncLock::lock(Runtime& rt, std::function<void(Guard)> fn) { lock_on(state_, rt.core_, std::move(fn)); }

AsyncLock::Guard AsyncLock::lock_blocking() {
  std::unique_lock l(state_->mutex);
  if (!state_->held) {
    state_->held = true;
    return Guard(state_);
  }
  bool granted = false;
  state_->waiters.push_back({nullptr, nullptr, &granted});
  state_->cv.wait(l, [&] { return granted; });
  return Guard(state_);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard l(state_->mutex);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

void AsyncLock::lock() {
  Guard g = lock_blocking();
  g.state_.reset();  // held on, without a guard, until unlock()
}

void AsyncLock::unlock() { lock_release(state_); }

bool AsyncLock::locked() const {
  std::lock_guard l(state_->mutex);
  return state_->held;
}

}  // namespace shell
