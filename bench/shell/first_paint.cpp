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

#include "lib/paint_probe.hpp"
#include "shell/builder.hpp"

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>paint</title>"
    "<style>body{font:16px sans-serif;margin:2em}h1{color:#246}</style></head>"
    "<body><h1>Hello</h1><p>A small page for the first paint.</p></body></html>";

int run_bare() {
  return bench_paint::run_bare_window(
      +[](WebKitURISchemeRequest* request, gpointer) {
        GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), kPage.size(), nullptr);
        webkit_uri_scheme_request_finish(request, stream, kPage.size(), "text/html");
        g_object_unref(stream);
      },
      800, 600);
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
  (*app)->handle()->with_webview("main", [](void* view) { bench_paint::report_when_painted(WEBKIT_WEB_VIEW(view)); });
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
