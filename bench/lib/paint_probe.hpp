// First-paint probes shared by the paint benchmarks: a web view that prints
// "painted" and exits once its page is painted, and a bare WebKitGTK window
// on the custom scheme "bench" (the outside side of each comparison).
#pragma once
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace bench_paint {

// Painted: the load finished, `wait` (statements of an async function body,
// run first) resolved, then two animation frames passed.
inline void report_when_painted(WebKitWebView* view, std::string wait = {}) {
  static std::string script;
  script =
      std::move(wait) + "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_call_async_javascript_function(
                         v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                         +[](GObject*, GAsyncResult*, gpointer) {
                           std::fputs("painted\n", stdout);
                           std::fflush(stdout);
                           _exit(0);
                         },
                         nullptr);
                   }),
                   nullptr);
}

// A plain window whose page comes from `serve` through the secure,
// CORS-enabled scheme "bench"; loads bench://localhost/index.html and runs
// the main loop until the probe exits.
inline int run_bare_window(WebKitURISchemeRequestCallback serve, int width, int height, std::string wait = {}) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  report_when_painted(view, std::move(wait));
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

}  // namespace bench_paint
