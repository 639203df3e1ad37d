#pragma once
// A stand-in for the running application, without a window: the same path
// resolver and state objects as the program, events written as JSON lines,
// dialogs answered from QM_HARNESS_* variables. The thread that calls
// `drain` acts as the loop thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <vector>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/app.hpp"

namespace lib {

class HeadlessHost : public shell::AppHost {
 public:
  // events: where event lines go (standard error in the harness).
  explicit HeadlessHost(std::ostream& events);
  ~HeadlessHost() override;

  shell::StateRegistry& registry() { return states_; }

  const shell::PathResolver& paths() const override { return paths_; }
  shell::Runtime& runtime() override { return runtime_; }
  const shell::StateRegistry& states() const override { return states_; }
  void emit(std::string_view event, const shell::Json& payload) override;
  [[nodiscard]] std::optional<std::filesystem::path> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override;
  [[nodiscard]] std::optional<std::filesystem::path> save_file(const std::string& title,
                                                               const std::string& suggested_name) override;
  void show_message(shell::MessageDialogSpec spec, std::function<void(bool)> on_answer) override;
  [[nodiscard]] bool window_request(std::string_view label, shell::WindowRequest request) override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  void request_exit(int code) override;
  void run_on_loop(std::function<void()> fn) override;
  [[nodiscard]] bool on_loop_thread() const override;

  // Runs queued loop work until done() holds; the caller becomes the loop
  // thread. With a deadline it gives up then; false when done() never held.
  bool drain_until(const std::function<bool()>& done,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Keeps every emitted event for wait_event from now on (the harness's script mode).
  void keep_events();
  // The first kept event of that name whose payload holds every member of
  // `match`, among those emitted after the last one a wait took, waiting up to
  // `timeout` (loop work runs meanwhile). The wait takes the events up to and
  // including its match, or all kept ones when it times out (nullopt).
  [[nodiscard]] std::optional<shell::Json> wait_event(const std::string& name, const shell::Json& match,
                                                      std::chrono::milliseconds timeout);
  // Wakes drain_until to re-check its condition.
  void wake();

  // Message dialogs shown while QM_HARNESS_MESSAGE is "hold" stay open until
  // answered here: each gets `ok`, on this thread. Returns how many there were.
  std::size_t answer_held_dialogs(bool ok);
  // From now on no dialog is held: those open are cancelled, later ones
  // answered at once as if the variable were unset.
  void stop_holding_dialogs();

 private:
  std::ostream& events_;
  std::mutex events_mutex_;
  bool keep_events_ = false;
  std::vector<std::pair<std::string, shell::Json>> kept_events_;  // under events_mutex_, not yet taken
  shell::PathResolver paths_;
  shell::StateRegistry states_;
  std::thread::id loop_thread_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::mutex dialogs_mutex_;
  std::vector<std::function<void(bool)>> held_dialogs_;  // under dialogs_mutex_
  bool holding_dialogs_ = true;                           // under dialogs_mutex_
  shell::Runtime runtime_;  // last: its workers stop before the rest goes
};

}  // namespace lib
