/*
 * Watches the process behind a web view, reloading the page when that process ends and asking the
 * user what to do when it stays frozen. WebKit's signals enter through attach, and each one
 * advances a generation counter. Re-checks and dialog answers carry the generation of their stall,
 * which is how they notice that it is over. Delays may end on another thread, so what follows them
 * goes back through the page's on_loop before touching the view. One flag keeps a single dialog
 * open at a time, and the frozen page's reload comes from the end of its process.
 */
#include "desktop/webview_watch.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "desktop/config.hpp"
#include "shell/log.hpp"

namespace webview_watch {

namespace {

// The default delay: a detached thread for each call, with fn run on that thread and not on the
// loop.
void sleep_then(std::chrono::milliseconds delay, std::function<void()> fn) {
  try {
    std::thread([delay, fn = std::move(fn)] {
      std::this_thread::sleep_for(delay);
      fn();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

// The numbers are those of WebKit's termination reasons, which on_terminated passes on as plain
// integers.
std::string reason_text(int reason) {
  switch (reason) {
    case 0: return "crashed";
    case 1: return "exceeded the memory limit";
    case 2: return "ended by the app";
    default: return "ended";
  }
}

std::string dialog_message(std::uint64_t seconds) {
  return "The Quillmarsh window has not responded for " + std::to_string(seconds) +
         " seconds.\n\nReload it? IPFS and Ceramic keep running; you will unlock the wallet again.";
}

std::shared_ptr<Watch> Watch::create(Page page, Timing timing) {
  if (!timing.later) timing.later = sleep_then;
  // The watch must be owned by a shared_ptr, since its delayed callbacks keep it alive through
  // shared_from_this.
  return std::shared_ptr<Watch>(new Watch(std::move(page), std::move(timing)));
}

void Watch::process_terminated(int reason) {
  // Makes a pending re-check or an open dialog of the ended process stale.
  ++generation_;
  {
    std::lock_guard lock(stalled_mutex_);
    stalled_since_.reset();
  }
  shell::log::warn(kTarget, "webview: page process {}; reloading", reason_text(reason));
  // A reload the user asked for, or a crash of a page that has run a while
  // since its last reload, reloads at once.
  if (reason == 2) {
    // Leaves last_reload_ and the backoff alone, so the user's choice does not count as a crash.
    page_.reload();
    return;
  }
  const auto now = timing_.now();
  // A first crash, or one at least crash_window after the last reload, starts the backoff afresh.
  if (!last_reload_ || now - *last_reload_ >= timing_.crash_window) {
    next_backoff_ = timing_.first_backoff;
    last_reload_ = now;
    page_.reload();
    return;
  }
  const auto delay = next_backoff_;
  // Prepared for the next crash: with a limit of 30 s, a delay of 16 s is followed by 30 s, not 32
  // s.
  next_backoff_ = std::min(next_backoff_ * 2, timing_.max_backoff);
  timing_.later(delay, [self = shared_from_this()] {
    (void)self->page_.on_loop([self] {
      // Taken when the reload really runs, so the time spent waiting does not count as a quiet
      // spell.
      self->last_reload_ = self->timing_.now();
      self->page_.reload();
    });
  });
}

void Watch::responsiveness_changed() {
  // Advanced on recovery as well as on a stall, so a recovery alone cancels the pending re-check.
  const std::uint64_t g = ++generation_;
  if (page_.is_responsive()) {
    std::lock_guard lock(stalled_mutex_);
    // Without a recorded stall there is nothing to report, for example when the process ended in
    // between and cleared it.
    if (stalled_since_) {
      const std::chrono::duration<double> elapsed = timing_.now() - *stalled_since_;
      stalled_since_.reset();
      shell::log::info(kTarget, "webview: page responding again after {}s",
                       static_cast<long long>(std::llround(elapsed.count())));
    }
    return;
  }
  const auto now = timing_.now();
  {
    std::lock_guard lock(stalled_mutex_);
    stalled_since_ = now;
  }
  shell::log::warn(kTarget, "webview: page stopped responding");
  ask_later(g);
}

void Watch::ask_later(std::uint64_t g) {
  timing_.later(timing_.ask_after, [self = shared_from_this(), g] {
    // An early way out on the timer's side; recheck compares again on the loop, as the page may
    // change state in between.
    if (self->generation_.load() != g) return;
    (void)self->page_.on_loop([self, g] { self->recheck(g); });
  });
}

void Watch::recheck(std::uint64_t g) {
  if (page_.is_responsive() || generation_.load() != g) return;
  // Tests and claims the dialog slot in one step; answered() gives it back.
  if (dialog_open_.exchange(true)) {
    // A dialog of an earlier stall is still on screen: look again later, so
    // this stall gets its own dialog once that one is answered.
    ask_later(g);
    return;
  }
  ask(g);
}

void Watch::ask(std::uint64_t g) {
  // Stands only if no start of the stall is recorded; otherwise whole seconds are counted, so 60.9
  // s reads as 60.
  std::uint64_t seconds = 60;
  {
    std::lock_guard lock(stalled_mutex_);
    if (stalled_since_)
      seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(timing_.now() - *stalled_since_).count());
  }
  shell::MessageDialogSpec spec;
  spec.title = std::string(config::kProductName) + " is not responding";
  spec.message = dialog_message(seconds);
  spec.kind = shell::MessageKind::Warning;
  spec.buttons = std::make_pair(std::string("Reload"), std::string("Wait"));
  spec.parent_window = config::kMainWindow;
  page_.ask(std::move(spec), [self = shared_from_this(), g](bool reload) { self->answered(g, reload); });
}

void Watch::answered(std::uint64_t g, bool reload) {
  // Cleared before any early return, or no later stall could ever get a dialog.
  dialog_open_.store(false);
  if (generation_.load() != g) {
    // The stall this dialog was about is over. A "Reload" still counts when
    // the page is frozen again now: the user wants the frozen page back.
    if (reload)
      (void)page_.on_loop([self = shared_from_this()] {
        // Asked on the loop when the work runs, so a page that has recovered by then is left
        // alone.
        if (!self->page_.is_responsive()) {
          shell::log::warn(kTarget, "webview: user chose to reload the frozen page");
          self->page_.terminate();
        }
      });
    return;
  }
  if (reload) {
    // This only ends the process; its termination signal then arrives in process_terminated, which
    // does the reload.
    shell::log::warn(kTarget, "webview: user chose to reload the frozen page");
    (void)page_.on_loop([self = shared_from_this()] { self->page_.terminate(); });
    return;
  }
  // The start of the stall is kept, so the next dialog shows the total time frozen.
  ask_later(g);
}

namespace {

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  (*static_cast<std::shared_ptr<Watch>*>(data))->process_terminated(static_cast<int>(reason));
}

void on_responsive(GObject*, GParamSpec*, gpointer data) {
  (*static_cast<std::shared_ptr<Watch>*>(data))->responsiveness_changed();
}

// GLib calls this when a handler is dropped, which frees that handler's own reference to the
// watch.
void release(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Watch>*>(data); }

}  // namespace

void attach(void* webkit_web_view, std::shared_ptr<Watch> watch) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view);
  // Each signal gets a heap-allocated shared_ptr of its own, because release deletes one for each
  // handler.
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), new std::shared_ptr<Watch>(watch),
                        release, GConnectFlags(0));
  g_signal_connect_data(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive),
                        new std::shared_ptr<Watch>(std::move(watch)), release, GConnectFlags(0));
}

void watch(const shell::AppHandle& app, const std::string& label, Timing timing) {
  // The page's operations find the view again by label each time, so a
  // window closed meanwhile is simply skipped.
  Page page;
  page.on_loop = [app, label](std::function<void()> fn) {
    return app->with_webview(label, [fn = std::move(fn)](void*) { fn(); });
  };
  auto with_view = [app, label](void (*op)(WebKitWebView*)) {
    return [app, label, op] { (void)app->with_webview(label, [op](void* v) { op(WEBKIT_WEB_VIEW(v)); }); };
  };
  page.reload = with_view(webkit_web_view_reload);
  page.terminate = with_view(webkit_web_view_terminate_web_process);
  page.is_responsive = [app, label] {
    // The answer when the view cannot be found: a closed window counts as responsive, so nobody is
    // asked about it.
    bool responsive = true;
    (void)app->with_webview(
        label, [&](void* v) { responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(v)); });
    return responsive;
  };
  page.ask = [app](shell::MessageDialogSpec spec, std::function<void(bool)> on_answer) {
    app->show_message(std::move(spec), std::move(on_answer));
  };
  auto w = Watch::create(std::move(page), std::move(timing));
  // From here on the references held by the view's signal handlers keep the watch alive, as w ends
  // with this function.
  if (!app->with_webview(label, [w](void* view) { attach(view, w); }))
    shell::log::warn(kTarget, "webview: could not watch the page process: {}", "no window labelled " + label);
}

}  // namespace webview_watch
