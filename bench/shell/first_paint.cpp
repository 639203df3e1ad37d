// Start to first paint: a shell window against a bare WebKitGTK window that
// loads the same page through a plain custom scheme. Every run is a fresh
// process; the parent times from spawning it to its "painted" line. Both sides
// call the page "painted" the same way: load finished, then two animation
// frames.
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/builder.hpp"

extern char** environ;

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>paint</title>"
    "<style>body{font:16px sans-serif;margin:2em}h1{color:#246}</style></head>"
    "<body><h1>Hello</h1><p>A small page for the first paint.</p></body></html>";

void report_when_painted(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_call_async_javascript_function(
                         v, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
                         -1, nullptr, nullptr, nullptr, nullptr,
                         +[](GObject*, GAsyncResult*, gpointer) {
                           std::fputs("painted\n", stdout);
                           std::fflush(stdout);
                           _exit(0);
                         },
                         nullptr);
                   }),
                   nullptr);
}

int run_bare() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "bench",
      +[](WebKitURISchemeRequest* request, gpointer) {
        GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), kPage.size(), nullptr);
        webkit_uri_scheme_request_finish(request, stream, kPage.size(), "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  report_when_painted(view);
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

int run_shell() {
  static std::vector<std::uint8_t> page(BrotliEncoderMaxCompressedSize(kPage.size()));
  std::size_t size = page.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kPage.size(),
                        reinterpret_cast<const std::uint8_t*>(kPage.data()), &size, page.data());
  page.resize(size);
  static std::vector<shell::Asset> assets{{"/index.html", page, kPage.size()}};

  shell::AppContext context;
  context.config.identifier = "org.example.shellbench";
  context.config.package_name = "shellbench";
  context.config.csp = {{"default-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}};
  shell::WindowConfig window;
  window.width = 800;
  window.height = 600;
  context.config.windows = {window};
  context.assets.assets = assets;
  shell::Builder builder;
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  (*app)->handle()->with_webview("main", [](void* view) { report_when_painted(WEBKIT_WEB_VIEW(view)); });
  (*app)->run([](const shell::AppHandle&, shell::RunEvent&) {});
  return 1;  // run() does not return
}

// Spawns this program for one run; microseconds from spawn to "painted", or -1.
double time_child(const char* self, const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string got;
  double micros = -1;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 30000) > 0) {
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
    if (got.find("painted\n") != std::string::npos) {
      micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  close(fds[0]);
  if (micros < 0) kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return micros;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
    return std::strcmp(argv[2], "shell") == 0 ? run_shell() : run_bare();

  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  constexpr int kRuns = 9;
  time_child(self, "bare");  // warm the caches for both
  time_child(self, "shell");
  std::vector<double> bare, shell;
  for (int i = 0; i < kRuns; ++i) {
    // Alternate which goes first so that drift hits both alike.
    const bool shell_first = i % 2 == 1;
    double a = time_child(self, shell_first ? "shell" : "bare");
    double b = time_child(self, shell_first ? "bare" : "shell");
    double s = shell_first ? a : b, r = shell_first ? b : a;
    if (s < 0 || r < 0) {
      std::fprintf(stderr, "a run did not paint\n");
      return 1;
    }
    shell.push_back(s);
    bare.push_back(r);
  }
  const double ms = median(shell) / 1000, mb = median(bare) / 1000;
  std::printf("first paint (median of %d fresh processes)\n", kRuns);
  std::printf("  shell window        %8.1f ms\n", ms);
  std::printf("  bare WebKitGTK      %8.1f ms\n", mb);
  std::printf("  ratio shell/bare    %8.2f (goal <= 1.3)\n", ms / mb);
  return 0;
}
