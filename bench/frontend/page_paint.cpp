// Start to first paint of the real page: the program's embedded front end in
// a shell window against a bare WebKitGTK window serving the same files (the
// same table, decompressed the same way) through a plain custom scheme. Both
// call the page painted once it has loaded, its fonts are ready and two
// animation frames have passed. One window a process; run.sh times processes.
// usage: frontend_page_paint shell|bare
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/paint_probe.hpp"
#include "qm_assets.hpp"
#include "shell/builder.hpp"

namespace {

// The page is painted once the releases view exists and its fonts are ready.
constexpr const char* kWait =
    "while (!document.querySelector('#view-releases')) await new Promise((r) => setTimeout(r, 5));"
    "await document.fonts.ready;";

int run_bare() {
  return bench_paint::run_bare_window(
      +[](WebKitURISchemeRequest* request, gpointer) {
        static const shell::AssetTable table = qm_assets::table();
        const shell::Asset* asset = shell::find_asset(table, webkit_uri_scheme_request_get_path(request));
        auto body = asset ? shell::decompress(*asset) : std::expected<std::string, std::string>();
        if (!asset || !body) {
          GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, e);
          g_error_free(e);
          return;
        }
        const gsize size = body->size();
        GInputStream* stream =
            g_memory_input_stream_new_from_data(g_memdup2(body->data(), size), static_cast<gssize>(size), g_free);
        const std::string type = shell::content_type_for(asset->path);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.c_str());
        g_object_unref(stream);
      },
      1200, 800, kWait);
}

int run_shell() {
  shell::AppContext context;
  context.config.identifier = "org.example.pagebench";
  context.config.package_name = "pagebench";
  context.config.csp = {{"default-src", {"'self'"}},
                        {"style-src", {"'self'", "'unsafe-inline'"}},
                        {"font-src", {"'self'"}},
                        {"script-src", {"'self'"}}};
  shell::WindowConfig window;
  window.width = 1200;
  window.height = 800;
  context.config.windows = {window};
  context.assets = qm_assets::table();
  shell::Builder builder;
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  if (!(*app)->handle()->with_webview(
          "main", [](void* view) { bench_paint::report_when_painted(WEBKIT_WEB_VIEW(view), kWait); }))
    return 1;
  (*app)->run([](const shell::AppHandle&, shell::RunEvent&) {});
  return 1;  // run() does not return
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "shell") == 0) return run_shell();
  if (argc == 2 && std::strcmp(argv[1], "bare") == 0) return run_bare();
  std::fprintf(stderr, "usage: frontend_page_paint shell|bare\n");
  return 2;
}
