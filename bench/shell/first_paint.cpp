// Start to first paint: a shell window against a bare WebKitGTK window that
// loads the same page through a plain custom scheme. One window a process:
// the process prints "painted" and exits once its page is painted, so run.sh
// times whole processes. Both sides call the page "painted" the same way: load
// finished, then two animation frames.
// usage: shell_first_paint shell|bare
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/builder.hpp"

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>paint</title>"
    "<style>body{font:16px sans-serif;margin:2em}h1{color:#246}</style></head>"
    "<body><h1>Hello</h1><p>A small page for the first paint.</p></body></html>";

void report_when_painted(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_call_async_javascript_function(
                         v,
                         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "shell") == 0) return run_shell();
  if (argc == 2 && std::strcmp(argv[1], "bare") == 0) return run_bare();
  std::fprintf(stderr, "usage: shell_first_paint shell|bare\n");
  return 2;
}
