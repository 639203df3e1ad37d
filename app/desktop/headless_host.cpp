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
      runtime_(4, 16) {}

HeadlessHost::~HeadlessHost() { runtime_.shutdown(); }

void HeadlessHost::emit(std::string_view event, const shell::Json& payload) {
  shell::Json line;
  line["event"] = std::string(event);
  line["payload"] = payload;
  std::lock_guard lock(events_mutex_);
  events_ << line.dump() << '\n' << std::flush;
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
  // Unset, or anything but "Ok", is the user closing or cancelling the dialog.
  bool ok = env("QM_HARNESS_MESSAGE").value_or("") == "Ok";
  std::thread([ok, on_answer = std::move(on_answer)] {
    if (on_answer) on_answer(ok);
  }).detach();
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

void HeadlessHost::wake() {
  { std::lock_guard lock(queue_mutex_); }
  queue_cv_.notify_all();
}

void HeadlessHost::drain_until(const std::function<bool()>& done) {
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
    if (done()) return;
    queue_cv_.wait(lock, [&] { return !queue_.empty() || done(); });
  }
}

}  // namespace lib
