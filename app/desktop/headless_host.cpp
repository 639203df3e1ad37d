/*
 * Plays the application's host with no window: events go out as one JSON line each, and dialogs
 * take their answers from environment variables. Work posted through run_on_loop from other
 * threads waits in a queue that drain_until empties on the thread that called it. wait_event
 * builds on that loop, with a search of the kept events as its condition to stop. Separate mutexes
 * guard events, queue and held dialogs; where the first two nest, the queue's is taken first.
 */
#include "desktop/headless_host.hpp"

#include <cstdlib>
#include <ostream>
#include <string>

#include "desktop/config.hpp"

namespace lib {

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
}  // namespace

HeadlessHost::HeadlessHost(std::ostream& events)
    : events_(events),
      paths_(config::kIdentifier, config::kPackageName),
      loop_thread_(std::this_thread::get_id()),
      runtime_(4) {}

HeadlessHost::~HeadlessHost() { runtime_.shutdown(); }

void HeadlessHost::emit(std::string_view event, const shell::Json& payload) {
  shell::Json line;
  line["event"] = std::string(event);
  line["payload"] = payload;
  {
    std::lock_guard lock(events_mutex_);
    events_ << shell::dump_json(line) << '\n' << std::flush;
    if (!keep_events_) return;
    kept_events_.emplace_back(std::string(event), payload);
  }
  // Called after events_mutex_ is released: drain_until holds queue_mutex_ while wait_event's look
  // takes events_mutex_, so nesting them here in the opposite order could deadlock.
  wake();
}

void HeadlessHost::keep_events() {
  std::lock_guard lock(events_mutex_);
  keep_events_ = true;
}

namespace {
// Compares top-level members only: {"id":1,"ok":true} holds {"id":1} but not {"id":2}. An empty
// object matches any payload, even one that is no object; a match that is not an object fits
// nothing.
bool holds(const shell::Json& payload, const shell::Json& match) {
  if (!match.is_object()) return false;
  if (match.empty()) return true;
  if (!payload.is_object()) return false;
  for (const auto& [key, value] : match.items()) {
    auto it = payload.find(key);
    if (it == payload.end() || *it != value) return false;
  }
  return true;
}
}  // namespace

std::optional<shell::Json> HeadlessHost::wait_event(const std::string& name, const shell::Json& match,
                                                     std::chrono::milliseconds timeout) {
  std::optional<shell::Json> found;
  // Looks through the kept events and takes those up to the match; once found
  // it stays found (drain_until may ask again).
  auto look = [&] {
    if (found) return true;
    std::lock_guard lock(events_mutex_);
    for (std::size_t i = 0; i < kept_events_.size(); ++i) {
      if (kept_events_[i].first != name || !holds(kept_events_[i].second, match)) continue;
      found = std::move(kept_events_[i].second);
      // Earlier events go with the match: one found at index 2 of 5 leaves the last two for the
      // next wait.
      kept_events_.erase(kept_events_.begin(), kept_events_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return true;
    }
    return false;
  };
  if (drain_until(look, std::chrono::steady_clock::now() + timeout)) return found;
  std::lock_guard lock(events_mutex_);
  kept_events_.clear();
  return std::nullopt;
}

std::optional<std::filesystem::path> HeadlessHost::pick_folder(const std::string&,
                                                               const std::optional<std::filesystem::path>&) {
  auto v = env("QM_HARNESS_PICK");
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> HeadlessHost::save_file(const std::string&, const std::string&) {
  auto v = env("QM_HARNESS_SAVE");
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

void HeadlessHost::show_message(shell::MessageDialogSpec, std::function<void(bool)> on_answer) {
  const std::string choice = env("QM_HARNESS_MESSAGE").value_or("");
  if (choice == "hold") {
    std::lock_guard lock(dialogs_mutex_);
    if (holding_dialogs_) {
      held_dialogs_.push_back(std::move(on_answer));
      return;
    }
  }
  // Unset, or anything but "Ok", is the user closing or cancelling the dialog.
  bool ok = choice == "Ok";
  std::thread([ok, on_answer = std::move(on_answer)] {
    if (on_answer) on_answer(ok);
  }).detach();
}

std::size_t HeadlessHost::answer_held_dialogs(bool ok) {
  std::vector<std::function<void(bool)>> held;
  {
    std::lock_guard lock(dialogs_mutex_);
    // Swapped out so the callbacks run unlocked. One that shows another dialog can have it held in
    // the fresh list without deadlock; this call does not answer that one.
    held.swap(held_dialogs_);
  }
  for (auto& answer : held)
    if (answer) answer(ok);
  return held.size();
}

void HeadlessHost::stop_holding_dialogs() {
  {
    std::lock_guard lock(dialogs_mutex_);
    // Cleared before the flush, so a dialog shown in between is no longer held and none stays
    // behind unanswered.
    holding_dialogs_ = false;
  }
  (void)answer_held_dialogs(false);
}

bool HeadlessHost::window_request(std::string_view, shell::WindowRequest) { return false; }
bool HeadlessHost::has_window(std::string_view) const { return false; }
void HeadlessHost::request_exit(int) {}

void HeadlessHost::run_on_loop(std::function<void()> fn) {
  if (on_loop_thread()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_all();
}

bool HeadlessHost::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

// The empty locked block waits until drain_until is asleep or has yet to check its condition, so a
// change made just before this call is not missed between that check and the sleep.
void HeadlessHost::wake() {
  { std::lock_guard lock(queue_mutex_); }
  queue_cv_.notify_all();
}

bool HeadlessHost::drain_until(const std::function<bool()>& done,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  loop_thread_ = std::this_thread::get_id();
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    // done runs with queue_mutex_ held, so it must not call wake, which locks it again.
    if (done()) return true;
    auto ready = [&] { return !queue_.empty() || done(); };
    if (!deadline) {
      queue_cv_.wait(lock, ready);
    } else if (!queue_cv_.wait_until(lock, *deadline, ready)) {
      return false;
    }
  }
}

}  // namespace lib
