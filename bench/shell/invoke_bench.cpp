// Command round trips seen from the page (page -> native -> page) for a sync
// and a task command, and a 10 MiB `bytes` argument through invoke against
// nlohmann's own parse of the same JSON text.
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <vector>

#include "shell/builder.hpp"
#include "support.hpp"

namespace {

using shell::Json;

constexpr std::string_view kPage = "<!doctype html><meta charset=\"utf-8\"><title>invoke</title><p>bench</p>";

using shell::testing::pump_until;

// The page scripts may run long (10 MiB arguments): a generous deadline.
Json run_js(WebKitWebView* view, const std::string& body) { return shell::testing::run_js(view, body, 120); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double mean(const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

}  // namespace

int main() {
  static std::vector<std::uint8_t> page(BrotliEncoderMaxCompressedSize(kPage.size()));
  std::size_t size = page.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kPage.size(),
                        reinterpret_cast<const std::uint8_t*>(kPage.data()), &size, page.data());
  page.resize(size);
  static std::vector<shell::Asset> assets{{"/index.html", page, kPage.size()}};

  shell::AppContext context;
  context.config.identifier = "org.example.shellbench";
  context.config.package_name = "shellbench";
  context.config.csp = {{"default-src", {"'self'"}}};
  context.config.windows = {shell::WindowConfig{}};
  context.assets.assets = assets;

  Json kept_bytes;  // the first bytes argument, to rebuild the same JSON text
  shell::Builder builder;
  builder.invoke_handler([&](const shell::AppHandle& app, shell::Invocation& call) {
    if (call.cmd == "noop") {
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.cmd == "task_noop") {
      app.runtime().spawn([r = call.responder] { r.resolve(nullptr); });
      return true;
    }
    if (call.cmd == "bytes") {
      const Json& bytes = call.args.at("bytes");
      if (kept_bytes.is_null()) kept_bytes = bytes;
      call.responder.resolve(bytes.size());
      return true;
    }
    return false;
  });
  auto built = builder.build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  auto& app = *built;
  WebKitWebView* view = nullptr;
  app->handle()->with_webview("main", [&](void* v) { view = WEBKIT_WEB_VIEW(v); });
  // Reference: a bare script-message handler that answers at once, without the bridge.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench_bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench_bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  if (!pump_until([&] { return !webkit_web_view_is_loading(view); }, 30)) return 1;

  Json trips = run_js(view, R"(
    const q = window.__QM__;
    const bare = window.webkit.messageHandlers.bench_bare;
    const calls = {
      sync: () => q.invoke('noop', {}),
      task: () => q.invoke('task_noop', {}),
      bare: () => bare.postMessage(''),
    };
    const out = { sync: [], task: [], bare: [] };
    for (const name of Object.keys(calls)) {
      const call = calls[name];
      for (let i = 0; i < 200; i++) await call();
      for (let b = 0; b < 40; b++) {
        const t0 = performance.now();
        for (let i = 0; i < 100; i++) await call();
        out[name].push(((performance.now() - t0) * 1000) / 100);
      }
    }
    return out;)");
  if (trips.contains("jsError")) {
    std::fprintf(stderr, "round trips failed: %s\n", trips.dump().c_str());
    return 1;
  }
  std::printf("command round trip from the page (40 batches of 100 calls; per-call time of each batch)\n");
  for (const auto& [kind, label] : {std::pair{"sync", "sync command       "}, std::pair{"task", "task command       "},
                                     std::pair{"bare", "bare WebKit message"}}) {
    auto v = trips[kind].get<std::vector<double>>();
    std::printf("  %s  median %7.1f us   mean %7.1f us\n", label, median(v), mean(v));
  }

  Json made = run_js(view, R"(
    const n = 10 * 1024 * 1024;
    const bytes = new Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 7919 + (i >> 9)) & 255;
    window.__bytes = bytes;
    return n;)");
  if (made.contains("jsError")) {
    std::fprintf(stderr, "making the array failed: %s\n", made.dump().c_str());
    return 1;
  }
  constexpr int kRuns = 5;
  std::vector<double> invoke_ms, stringify_ms;
  for (int i = 0; i < kRuns; ++i) {
    Json r = run_js(view, R"(
      const s0 = performance.now();
      const text = JSON.stringify({ cmd: 'bytes', token: '0'.repeat(32), args: { bytes: window.__bytes } });
      const stringify = performance.now() - s0;
      await new Promise((r) => setTimeout(r, 200));
      const t0 = performance.now();
      const n = await window.__QM__.invoke('bytes', { bytes: window.__bytes });
      return { ms: performance.now() - t0, n, stringify, length: text.length };)");
    if (!r.contains("ms") || r["n"] != made) {
      std::fprintf(stderr, "bytes call failed: %s\n", r.dump().c_str());
      return 1;
    }
    invoke_ms.push_back(r["ms"].get<double>());
    stringify_ms.push_back(r["stringify"].get<double>());
  }
  // The same text the page sends: command, a 32-character token, arguments.
  const std::string text =
      Json{{"cmd", "bytes"}, {"token", std::string(32, '0')}, {"args", {{"bytes", kept_bytes}}}}.dump();
  std::vector<double> parse_ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Json parsed = Json::parse(text);
    parse_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (parsed["args"]["bytes"].size() != kept_bytes.size()) return 1;
  }
  const double mi = median(invoke_ms), mp = median(parse_ms);
  std::printf("10 MiB bytes argument (%zu bytes of JSON text, median of %d)\n", text.size(), kRuns);
  std::printf("  invoke from the page  %8.1f ms\n", mi);
  std::printf("  nlohmann parse alone  %8.1f ms\n", mp);
  std::printf("  (JSON.stringify of the call in the page alone: %.1f ms)\n", median(stringify_ms));
  std::printf("  ratio invoke/parse    %8.2f (goal < 2)\n", mi / mp);
  std::fflush(stdout);
  _exit(0);  // skip tearing down the windows and the runtime
}
