// The run loop: the setup hook, exit requests the callback refuses, the exit
// event. run() never returns, so each case runs in a fresh child process (this
// same program, told by an environment variable which case to play).
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/builder.hpp"

namespace {

constexpr const char* kCaseVariable = "QM_SHELL_LOOP_CASE";
constexpr std::string_view kPage = "<!doctype html><title>loop</title><p>loop</p>";

void say(const std::string& line) {
  // Flushed line by line because stdout is a pipe in the child and therefore fully buffered; lines
  // still in the buffer would be lost if the child were killed or aborted.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool window_visible(const shell::AppHandle& app, const std::string& label) {
  // The callback writes to this local by reference, so the result counts on with_webview() running
  // it before returning. If it does not run, the window is reported as hidden.
  bool visible = false;
  app->with_webview(label,
                    [&](void* view) { visible = gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(view))); });
  return visible;
}

[[noreturn]] void play(const std::string& which) {
  static std::vector<std::uint8_t> page(BrotliEncoderMaxCompressedSize(kPage.size()));
  // `size` goes in as the buffer's capacity and comes back as the compressed length, to which the
  // page is then trimmed.
  std::size_t size = page.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kPage.size(),
                        reinterpret_cast<const std::uint8_t*>(kPage.data()), &size, page.data());
  page.resize(size);
  static std::vector<shell::Asset> assets{{"/index.html", page, kPage.size()}};

  shell::AppContext context;
  context.config.identifier = "org.example.shellloop";
  context.config.package_name = "shellloop";
  context.assets.assets = assets;
  shell::WindowConfig main;
  main.label = "main";
  shell::WindowConfig aux = main;
  aux.label = "aux";
  // With a single window, closing it is closing the last one; the other cases get two, so that
  // hiding has to reach both.
  context.config.windows = which == "close-last-window" ? std::vector{main} : std::vector{main, aux};

  shell::Builder builder;
  builder.setup([which](shell::App& app) -> std::expected<void, std::string> {
    // The tests expect level 1 here: the hook runs inside the main loop, not ahead of it.
    say("setup level " + std::to_string(gtk_main_level()));
    // The percent signs would be mangled if the message were ever used as a format string; the
    // test looks for them unchanged on stderr.
    if (which == "setup-error") return std::unexpected(std::string("boom: 100% %s %n"));
    const shell::AppHandle handle = app.handle();
    if (which == "close-last-window") {
      handle->with_webview("main",
                           [](void* view) { gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)))); });
    } else {
      // Asked on the loop thread, the request still waits for the loop.
      handle->request_exit(3);
      say("setup returns");
    }
    return {};
  });
  auto built = builder.build(std::move(context));
  if (!built) {
    say("build failed: " + built.error());
    std::exit(101);
  }
  // Atomic because the helper thread sets it while the callback reads it on the loop thread.
  // refused_once is touched by the callback alone and needs no such care.
  static std::atomic<bool> allowed{false};
  static bool refused_once = false;
  (*built)->run([](const shell::AppHandle& app, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Exit) {
      say("exit " + std::to_string(event.code));
      return;
    }
    say("requested " + std::to_string(event.code) + (app->on_loop_thread() ? " on loop" : " elsewhere"));
    // Returning without prevent_exit() lets the request through, and the exit event follows with
    // that request's code.
    if (allowed) return;
    event.prevent_exit();
    // The second refusal, of code 9, stops here, so the windows are hidden and the helper thread
    // is started just once.
    if (refused_once) return;
    refused_once = true;
    for (const auto& label : app->window_labels()) app->window_request(label, shell::WindowRequest::Hide);
    std::string state;
    // A separate pass after all the hiding, so the line reports the final state of every window.
    for (const auto& label : app->window_labels())
      state += " " + label + "=" + (window_visible(app, label) ? "shown" : "hidden");
    say("refused;" + state);
    // The thread holds its own copy of the handle, as it outlives this callback. Order matters:
    // code 9 must be handled while `allowed` is still false, hence the 200 ms pause; were the flag
    // set too early, the process would end with 9 instead of 7.
    std::thread([app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      app->request_exit(9);  // still refused
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      allowed = true;
      app->request_exit(7);
    }).detach();
  });
  std::abort();  // run() does not return
}

// Runs before main when this process is a child case.
[[maybe_unused]] const bool child_case = [] {
  // play() does not return, so a child never gets as far as main or the tests, and cannot start
  // children of its own.
  if (const char* which = std::getenv(kCaseVariable)) play(which);
  return false;
}();

struct Outcome {
  // Stays -1 when the child could not be started or was ended by a signal, which no test expects.
  int status = -1;
  std::string out, err;
};

Outcome run_case(const std::string& which, bool with_display = true) {
  // Works on a copy of the environment, so the variable reaches the child and not this process.
  // The g_environ calls take over the array and may return a new one, hence the reassignment and
  // the single g_strfreev at the end.
  gchar** envp = g_environ_setenv(g_get_environ(), kCaseVariable, which.c_str(), TRUE);
  if (!with_display) {
    envp = g_environ_unsetenv(envp, "DISPLAY");
    envp = g_environ_unsetenv(envp, "WAYLAND_DISPLAY");
  }
  // A hung child is killed rather than blocking the suite.
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  const gchar* argv[] = {"timeout", "-s", "KILL", "30", self, nullptr};
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  Outcome o;
  if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                   &wait_status, &error)) {
    o.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    o.out = out ? out : "";
    o.err = err ? err : "";
  } else {
    // The reason for a failed start goes into `err`, where the tests' failure messages show it.
    o.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  g_free(self);
  return o;
}

TEST(ShellLoop, BuildFailsWithATextWithoutADisplay) {
  Outcome o = run_case("refuse-and-hide", false);
  EXPECT_EQ(o.status, 101) << o.err;
  EXPECT_EQ(o.out.rfind("build failed: ", 0), 0u) << o.out;
  // Longer than the bare prefix and line end, so the failure must carry some text of its own.
  EXPECT_GT(o.out.size(), std::string("build failed: \n").size());
}

TEST(ShellLoop, SetupHookErrorEndsWithStatusOne) {
  Outcome o = run_case("setup-error");
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  // Comparing the whole output also shows that no exit request or exit event reached the callback
  // after the failed hook.
  EXPECT_EQ(o.out, "setup level 1\n");
  EXPECT_NE(o.err.find("error while running the application: boom: 100% %s %n\n"), std::string::npos) << o.err;
}

TEST(ShellLoop, RefusedExitHidesWindowsThenLaterRequestPasses) {
  Outcome o = run_case("refuse-and-hide");
  EXPECT_EQ(o.status, 7) << o.err;
  // The order is part of the check: "setup returns" precedes "requested 3", so the request made
  // inside the hook was queued rather than handled on the spot. Code 9 comes from another thread
  // and is still delivered on the loop.
  EXPECT_EQ(o.out,
            "setup level 1\n"
            "setup returns\n"
            "requested 3 on loop\n"
            "refused; main=hidden aux=hidden\n"
            "requested 9 on loop\n"
            "requested 7 on loop\n"
            "exit 7\n");
}

// The window stays (hidden by the callback), so it can be shown again.
TEST(ShellLoop, ClosingTheLastWindowRequestsExitWithZero) {
  Outcome o = run_case("close-last-window");
  EXPECT_EQ(o.status, 7) << o.err;
  // Nobody calls request_exit() before the first request here; the 0 comes from the closed window.
  // After that refusal the sequence is the same as above, with one window.
  EXPECT_EQ(o.out,
            "setup level 1\n"
            "requested 0 on loop\n"
            "refused; main=hidden\n"
            "requested 9 on loop\n"
            "requested 7 on loop\n"
            "exit 7\n");
}

}  // namespace
