#pragma once
// The page watchdog: reloads the page when its web process ends, and asks the
// user whether to reload a page that has not responded for a minute.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace webview_watch {

inline constexpr const char* kTarget = "app_lib::webview_watch";
using Clock = std::chrono::steady_clock;

// The watched page. Every member runs on the loop thread, except `on_loop`
// (any thread) and the answer handler that `ask` receives (a thread of the
// dialog facility).
struct Page {
  std::function<bool()> is_responsive;
  std::function<void()> reload;
  std::function<void()> terminate;
  // Hands fn to the loop thread; false when it cannot (the window is gone).
  std::function<bool(std::function<void()>)> on_loop;
  std::function<void(shell::MessageDialogSpec, std::function<void(bool)>)> ask;
};

struct Timing {
  std::chrono::milliseconds ask_after = std::chrono::seconds(60);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Runs fn after the delay on a thread of its own; never joined.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
  // A page that crashes again within crash_window of its last reload waits
  // before the next one, first_backoff doubling up to max_backoff, so a page
  // that dies on every load does not spin.
  std::chrono::milliseconds crash_window = std::chrono::seconds(10);
  std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(30);
};

// "crashed", "exceeded the memory limit", "ended by the app", or "ended".
[[nodiscard]] std::string reason_text(int reason);
[[nodiscard]] std::string dialog_message(std::uint64_t seconds);

class Watch : public std::enable_shared_from_this<Watch> {
 public:
  [[nodiscard]] static std::shared_ptr<Watch> create(Page page, Timing timing = {});

  // The web process ended with WebKit's termination reason. Loop thread.
  void process_terminated(int reason);
  // The page's responsiveness changed (either way). Loop thread.
  void responsiveness_changed();

  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  [[nodiscard]] bool dialog_open() const { return dialog_open_.load(); }

 private:
  Watch(Page page, Timing timing) : page_(std::move(page)), timing_(std::move(timing)) {}
  void ask_later(std::uint64_t g);
  void recheck(std::uint64_t g);
  void ask(std::uint64_t g);
  void answered(std::uint64_t g, bool reload);

  Page page_;
  Timing timing_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex stalled_mutex_;
  std::optional<Clock::time_point> stalled_since_;
  std::atomic<bool> dialog_open_{false};
  // Crash history, loop thread only.
  std::optional<Clock::time_point> last_reload_;
  std::chrono::milliseconds next_backoff_{0};
};

// Connects the watch to a WebKitWebView's termination and responsiveness
// signals; the view keeps a reference to the watch until it is destroyed.
void attach(void* webkit_web_view, std::shared_ptr<Watch> watch);

// Watches the page of the window `label` (from the setup hook).
void watch(const shell::AppHandle& app, const std::string& label, Timing timing = {});

}  // namespace webview_watch
