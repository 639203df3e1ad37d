// The page watchdog's rules with a synthetic page: a hand-driven clock, the
// re-check delays fired by the test, the dialog answered by the test.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/webview_watch.hpp"
#include "shell/log.hpp"

namespace {

using namespace std::chrono_literals;
using webview_watch::Clock;

// Keeps the records of this process's log facade.
struct Recorder : shell::log::Logger {
  // Guards lines, which records_since and mark read under the same lock.
  std::mutex m;
  std::vector<std::string> lines;
  void write(const shell::log::Record& r) override {
    std::lock_guard lock(m);
    lines.push_back(std::string(shell::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                    std::string(r.message));
  }
};

Recorder& recorder() {
  // Installed once for the whole process, so records pile up across tests, and each test that
  // checks them starts from its own mark. Info is the level set because the recovery record is
  // INFO while the others checked here are WARN.
  static auto r = [] {
    auto p = std::make_shared<Recorder>();
    shell::log::install(p);
    shell::log::set_max_level(shell::log::Level::Info);
    return p;
  }();
  return *r;
}

struct FakePage {
  bool responsive = true;
  int reloads = 0, terminations = 0;
  Clock::time_point now = Clock::time_point() + 1000h;
  struct Later {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  // Delays wait here until a test calls fire(); none runs by itself, however far the clock is
  // moved.
  std::deque<Later> later;
  struct Asked {
    shell::MessageDialogSpec spec;
    std::function<void(bool)> answer;
  };
  std::vector<Asked> asked;
  std::shared_ptr<webview_watch::Watch> watch;

  FakePage() {
    webview_watch::Page page;
    page.is_responsive = [this] { return responsive; };
    page.reload = [this] { ++reloads; };
    page.terminate = [this] { ++terminations; };
    // Runs the work inline, so a re-check or a termination has finished by the time fire() or
    // answer() returns.
    page.on_loop = [](std::function<void()> fn) {
      fn();
      return true;
    };
    page.ask = [this](shell::MessageDialogSpec spec, std::function<void(bool)> answer) {
      asked.push_back({std::move(spec), std::move(answer)});
    };
    webview_watch::Timing timing;
    timing.now = [this] { return now; };
    timing.later = [this](std::chrono::milliseconds d, std::function<void()> fn) { later.push_back({d, fn}); };
    // The callbacks above hold this raw pointer, so a FakePage must stay where it was built: a
    // copy's watch would still drive the original.
    watch = webview_watch::Watch::create(std::move(page), timing);
  }
  void freeze() {
    // The flag has to change before the call: the watch reads it back to tell a stall from a
    // recovery.
    responsive = false;
    watch->responsiveness_changed();
  }
  void recover() {
    responsive = true;
    watch->responsiveness_changed();
  }
  // Runs the oldest pending delay after moving the clock by its length.
  void fire() {
    ASSERT_FALSE(later.empty());
    auto l = later.front();
    // Taken off the queue before it runs, because the callback may queue the next delay and the
    // tests count what is left.
    later.pop_front();
    now += l.delay;
    l.fn();
  }
};

std::vector<std::string> records_since(std::size_t from) {
  auto& r = recorder();
  std::lock_guard lock(r.m);
  return {r.lines.begin() + static_cast<long>(from), r.lines.end()};
}
// The first call also installs the recorder, so a test takes its mark before it causes the records
// it wants to read.
std::size_t mark() {
  auto& r = recorder();
  std::lock_guard lock(r.m);
  return r.lines.size();
}

constexpr const char* T = "app_lib::webview_watch";

TEST(WebviewWatch, StallThatRecoversGetsNoDialog) {
  const auto m = mark();
  FakePage p;
  p.freeze();
  ASSERT_EQ(p.later.size(), 1u);
  // FakePage sets only the clock and the delay hook, so this is the default waiting time.
  EXPECT_EQ(p.later.front().delay, 60000ms);
  p.now += 20s;
  p.recover();
  p.fire();  // wakes 60 s after the stall: the generation moved on
  EXPECT_TRUE(p.asked.empty());
  EXPECT_TRUE(p.later.empty());
  EXPECT_EQ(records_since(m),
            (std::vector<std::string>{std::string("WARN ") + T + " webview: page stopped responding",
                                      std::string("INFO ") + T + " webview: page responding again after 20s"}));
}

TEST(WebviewWatch, FrozenPageIsAskedAndWaitAsksAgainFromTheSameStart) {
  FakePage p;
  p.freeze();
  p.fire();
  ASSERT_EQ(p.asked.size(), 1u);
  const auto& spec = p.asked[0].spec;
  EXPECT_EQ(spec.title, "Quillmarsh is not responding");
  // The clock moved only by the 60 s delay that fire() ran.
  EXPECT_EQ(spec.message, webview_watch::dialog_message(60));
  EXPECT_EQ(spec.message,
            "The Quillmarsh window has not responded for 60 seconds.\n\nReload it? IPFS and Ceramic keep running; you "
            "will unlock the wallet again.");
  EXPECT_EQ(spec.kind, shell::MessageKind::Warning);
  EXPECT_EQ(spec.buttons, std::make_pair(std::string("Reload"), std::string("Wait")));
  EXPECT_TRUE(p.watch->dialog_open());

  p.now += 7s;  // the dialog stayed open for 7 s
  // "Wait" keeps both the generation and the start of the stall, and queues another full delay.
  p.asked[0].answer(false);
  EXPECT_FALSE(p.watch->dialog_open());
  p.fire();
  ASSERT_EQ(p.asked.size(), 2u);
  // Counted from the first freeze: 60 s to the first dialog, 7 s with it open, 60 s more after
  // "Wait" make 127.
  EXPECT_EQ(p.asked[1].spec.message, webview_watch::dialog_message(127));
  EXPECT_EQ(p.terminations, 0);
}

TEST(WebviewWatch, ReloadTerminatesAndTheEndReloads) {
  const auto m = mark();
  FakePage p;
  p.freeze();
  p.fire();
  ASSERT_EQ(p.asked.size(), 1u);
  const auto g = p.watch->generation();
  p.asked[0].answer(true);
  EXPECT_EQ(p.terminations, 1);
  EXPECT_EQ(p.reloads, 0);  // the end of the process does that
  // Reason 2 is an end the app caused, which reloads at once without any backoff.
  p.watch->process_terminated(2);
  EXPECT_EQ(p.reloads, 1);
  EXPECT_GT(p.watch->generation(), g);
  EXPECT_EQ(records_since(m).back(), std::string("WARN ") + T + " webview: page process ended by the app; reloading");
  // Record 0 is the stall itself, record 1 the user's choice, and the last one the end of the
  // process.
  EXPECT_EQ(records_since(m)[1], std::string("WARN ") + T + " webview: user chose to reload the frozen page");
}

TEST(WebviewWatch, AnswerAfterRecoveryDoesNothing) {
  for (bool reload : {true, false}) {
    FakePage p;
    p.freeze();
    p.fire();
    ASSERT_EQ(p.asked.size(), 1u);
    p.recover();
    // The recovery advanced the generation, so both answers are stale. "Reload" finds a responsive
    // page and ends nothing, "Wait" queues nothing, and either one still frees the dialog slot.
    p.asked[0].answer(reload);
    EXPECT_EQ(p.terminations, 0) << reload;
    EXPECT_TRUE(p.later.empty()) << reload;
    EXPECT_FALSE(p.watch->dialog_open()) << reload;
  }
}

// A new stall while the old dialog is on screen is asked about once that
// dialog is gone, instead of being locked out.
TEST(WebviewWatch, NewStallDuringAnOldDialogIsAskedLater) {
  FakePage p;
  p.freeze();
  p.fire();
  ASSERT_EQ(p.asked.size(), 1u);
  p.recover();
  p.freeze();  // stall B
  p.fire();    // B's re-check finds A's dialog on screen
  EXPECT_EQ(p.asked.size(), 1u);
  // B's re-check put itself back in the queue, since only one dialog may be open at a time.
  ASSERT_EQ(p.later.size(), 1u);
  p.asked[0].answer(false);  // A's "Wait" is stale: no re-check of its own
  ASSERT_EQ(p.later.size(), 1u);
  p.fire();
  ASSERT_EQ(p.asked.size(), 2u);
  p.asked[1].answer(true);
  EXPECT_EQ(p.terminations, 1);
}

TEST(WebviewWatch, StaleReloadStillReloadsAPageFrozenAgain) {
  FakePage p;
  p.freeze();
  p.fire();
  p.recover();
  p.freeze();
  // The answer belongs to the first stall, but the page is frozen at this moment, so it is acted
  // on without a second dialog.
  p.asked[0].answer(true);
  EXPECT_EQ(p.terminations, 1);
}

TEST(WebviewWatch, EndOfProcessDuringAStallCancelsIt) {
  FakePage p;
  p.freeze();
  p.watch->process_terminated(0);
  EXPECT_EQ(p.reloads, 1);
  p.fire();
  // The fake page still reports itself frozen here, so it is the advanced generation alone that
  // stops the re-check.
  EXPECT_TRUE(p.asked.empty());
  // After the reload the page is watched as before.
  p.freeze();
  p.fire();
  EXPECT_EQ(p.asked.size(), 1u);
}

TEST(WebviewWatch, ReasonTexts) {
  const auto m = mark();
  EXPECT_EQ(webview_watch::reason_text(0), "crashed");
  EXPECT_EQ(webview_watch::reason_text(1), "exceeded the memory limit");
  EXPECT_EQ(webview_watch::reason_text(2), "ended by the app");
  // A number without a text of its own falls back to the neutral word.
  EXPECT_EQ(webview_watch::reason_text(7), "ended");
  FakePage p;
  p.watch->process_terminated(1);
  EXPECT_EQ(records_since(m).back(),
            std::string("WARN ") + T + " webview: page process exceeded the memory limit; reloading");
}

TEST(WebviewWatch, RepeatedCrashesBackOff) {
  FakePage p;
  p.watch->process_terminated(0);
  EXPECT_EQ(p.reloads, 1);  // the first crash reloads at once
  struct Step {
    std::chrono::milliseconds gap;
    std::chrono::milliseconds delay;  // 0: at once
  };
  // Each gap runs from the previous reload and stays inside the crash window, so the delay
  // doubles: 1, 2, 4, 8, 16, then 32 cut to the 30 s limit, where it stays.
  for (const Step& s :
       {Step{1s, 1s}, Step{1s, 2s}, Step{3s, 4s}, Step{1s, 8s}, Step{1s, 16s}, Step{1s, 30s}, Step{1s, 30s}}) {
    p.now += s.gap;
    const int before = p.reloads;
    p.watch->process_terminated(0);
    // The crash only queues the reload; it happens when the delay fires.
    EXPECT_EQ(p.reloads, before);
    ASSERT_EQ(p.later.size(), 1u);
    EXPECT_EQ(p.later.front().delay, s.delay);
    p.fire();
    EXPECT_EQ(p.reloads, before + 1);
  }
  // The user's own reload is never held back, and a quiet spell resets the delay.
  p.watch->process_terminated(2);
  EXPECT_TRUE(p.later.empty());
  // Measured from the last reload after a crash, as the user's own reload does not restart that
  // count. 11 s is long enough to count as quiet.
  p.now += 11s;
  const int before = p.reloads;
  p.watch->process_terminated(0);
  EXPECT_EQ(p.reloads, before + 1);
  p.now += 1s;
  p.watch->process_terminated(0);
  ASSERT_EQ(p.later.size(), 1u);
  // The quiet spell put the backoff back to its first step, so this is 1 s and not another 30 s.
  EXPECT_EQ(p.later.front().delay, 1s);
}

}  // namespace
