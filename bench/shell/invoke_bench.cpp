// Command round trips seen from the page (page -> native -> page) for a sync
// and a task command, each alternated batch by batch with a bare WebKit
// message answered at once; and a 10 MiB `bytes` argument through invoke,
// alternated with the same JSON text through a bare message handler that
// parses it with simdjson, reads the bytes out and answers their count (the
// same work without the bridge). Prints lines of nanoseconds for run.sh:
//   sync A B | task A B | bytes A B   one pair each (A ours, B bare), the
//                                     first pair of each kind a warm-up
//   parse A B                         that text to its bytes in this process:
//                                     the bridge's parser against simdjson's
//                                     (one parser kept for every text, as its
//                                     users keep it)
// usage: shell_invoke_bench PAIRS
#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <simdjson.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/call_json.hpp"
#include "shell/builder.hpp"
#include "support.hpp"

namespace {

using shell::Json;

constexpr std::string_view kPage = "<!doctype html><meta charset=\"utf-8\"><title>invoke</title><p>bench</p>";

using shell::testing::pump_until;

// The page scripts may run long (10 MiB arguments): a generous deadline.
Json run_js(WebKitWebView* view, const std::string& body) { return shell::testing::run_js(view, body, 120); }

// The bytes of a call's `bytes` argument as the program takes them: packed,
// or an array of numbers. Empty when the call is not of that shape.
std::vector<std::uint8_t> bytes_of(const Json& call_args) {
  std::vector<std::uint8_t> out;
  const auto it = call_args.find("bytes");
  if (it == call_args.end()) return out;
  if (it->is_binary()) return {it->get_binary().begin(), it->get_binary().end()};
  out.reserve(it->size());
  for (const auto& e : *it) out.push_back(e.get<std::uint8_t>());
  return out;
}

// The reference: the bytes of the call text's args.bytes read with simdjson;
// none when the text is not of that shape. The parser is made once and kept,
// as simdjson's users do: it reuses its buffers, and a fresh one would pay
// for their pages on every text.
std::optional<std::vector<std::uint8_t>> simdjson_bytes(std::string_view text) {
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::array items;
  if (parser.parse(text.data(), text.size()).get(doc) || doc["args"]["bytes"].get_array().get(items))
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(items.size());
  for (simdjson::dom::element e : items) {
    std::uint64_t v = 0;
    if (e.get_uint64().get(v) || v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// The bare handler of JSON text: read its bytes with simdjson, answer their
// count in the bridge's answer form.
gboolean answer_json_length(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* raw = jsc_value_to_string(value);
  const auto bytes = simdjson_bytes(raw);
  g_free(raw);
  const std::string text =
      Json{{"ok", bytes.has_value()}, {"value", bytes ? Json(bytes->size()) : Json(nullptr)}}.dump();
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // One warm-up pair, then the counted ones.
  const int pairs = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 7) + 1;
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
      const auto bytes = bytes_of(call.args);
      if (kept_bytes.is_null()) kept_bytes = shell::unpack_bytes(call.args.at("bytes"));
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
  // References: bare script-message handlers without the bridge. One answers
  // at once; the other parses the JSON text it gets and answers the length of
  // its bytes, as the bridge and the command do.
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
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench_bare_json", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench_bare_json", G_CALLBACK(answer_json_length),
                   nullptr);
  if (!pump_until([&] { return !webkit_web_view_is_loading(view); }, 30)) return 1;

  Json trips = run_js(view, fmt::format(R"(
    const q = window.__QM__;
    const bare = window.webkit.messageHandlers.bench_bare;
    const calls = {{
      sync: () => q.invoke('noop', {{}}),
      task: () => q.invoke('task_noop', {{}}),
      bare: () => bare.postMessage(''),
    }};
    // Per-call time of a batch of 100 calls, in nanoseconds.
    const batch = async (call) => {{
      const t0 = performance.now();
      for (let i = 0; i < 100; i++) await call();
      return ((performance.now() - t0) * 1e6) / 100;
    }};
    const out = {{ sync: [], task: [] }};
    for (const name of Object.keys(out))
      for (let b = 0; b < {}; b++) out[name].push([await batch(calls[name]), await batch(calls.bare)]);
    return out;)",
                                        pairs));
  if (trips.contains("jsError")) {
    std::fprintf(stderr, "round trips failed: %s\n", trips.dump().c_str());
    return 1;
  }
  for (const char* kind : {"sync", "task"})
    for (const auto& pair : trips[kind])
      std::printf("%s %.0f %.0f\n", kind, pair[0].get<double>(), pair[1].get<double>());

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
  for (int i = 0; i < pairs; ++i) {
    Json r = run_js(view, R"(
      const settle = () => new Promise((r) => setTimeout(r, 200));
      await settle();
      let t0 = performance.now();
      const ours = await window.__QM__.invoke('bytes', { bytes: window.__bytes });
      const ms = performance.now() - t0;
      await settle();
      t0 = performance.now();
      const text = JSON.stringify({ cmd: 'bytes', token: '0'.repeat(32), args: { bytes: window.__bytes } });
      const answer = JSON.parse(await window.webkit.messageHandlers.bench_bare_json.postMessage(text));
      const bare = performance.now() - t0;
      return { ms, bare, ours, theirs: answer.ok ? answer.value : -1 };)");
    if (!r.contains("ms") || r["ours"] != made || r["theirs"] != made) {
      std::fprintf(stderr, "bytes call failed: %s\n", r.dump().c_str());
      return 1;
    }
    std::printf("bytes %.0f %.0f\n", r["ms"].get<double>() * 1e6, r["bare"].get<double>() * 1e6);
  }
  // The same text the page sends: command, a 32-character token, arguments.
  const std::string text =
      Json{{"cmd", "bytes"}, {"token", std::string(32, '0')}, {"args", {{"bytes", kept_bytes}}}}.dump();
  const auto took = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t n = fn();
    return std::pair(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count(), n);
  };
  for (int i = 0; i < pairs; ++i) {
    const auto [ours, ours_n] = took([&] {
      auto parsed = shell::parse_call_json(text);
      return parsed ? bytes_of((*parsed)["args"]).size() : 0;
    });
    const auto [theirs, theirs_n] = took([&] {
      const auto bytes = simdjson_bytes(text);
      return bytes ? bytes->size() : 0;
    });
    if (ours_n != kept_bytes.size() || theirs_n != kept_bytes.size()) {
      std::fprintf(stderr, "parse gave %zu and %zu bytes, not %zu\n", ours_n, theirs_n, kept_bytes.size());
      return 1;
    }
    std::printf("parse %.0f %.0f\n", ours, theirs);
  }
  std::fflush(stdout);
  _exit(0);  // skip tearing down the windows and the runtime
}
