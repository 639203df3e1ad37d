#pragma once
// A gate that blocked jobs wait at until the test opens it; tests of the
// runtime and of the command dispatch over it share it.
#include <atomic>
#include <condition_variable>
#include <mutex>

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};  // jobs waiting at the gate now
  void pass() {
    std::unique_lock l(m);
    ++waiting;
    cv.wait(l, [&] { return open; });
    --waiting;
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};
