// The shell in a real WebKit page under Xvfb: serving, the bridge, events,
// grants, the origin check, windows and dialogs.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "shell/builder.hpp"
#include "support.hpp"

namespace {

using shell::Json;
using shell::testing::pump_for;
using shell::testing::pump_until;
using shell::testing::run_js;
using shell::testing::wait_loaded;

// The inline script's hash is not put in any table below, so inlineRan staying unset shows the
// policy at work. The module comes from the page's own origin and has to run.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe page</title>
<script>window.inlineRan = true;</script>
<script type="module" src="/app.js"></script>
</head><body><p>hello</p></body></html>
)";
constexpr std::string_view kAppJs = "window.moduleRan = true;\n";
// Script of a frame that tries the message channel directly and reports back.
constexpr std::string_view kFrameJs = R"(
(async () => {
  let result;
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__qm_ipc;
    result = h ? await h.postMessage(JSON.stringify({ cmd: 'echo', args: { from: 'frame' } })) : 'no channel';
  } catch (e) { result = 'error: ' + e; }
  parent.postMessage({ result: String(result), origin: String(self.origin), bridge: typeof window.__QM__ }, '*');
})();
)";

// Member order is not part of what the page sends back.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Compresses text the way the asset table holds it. size goes in as the capacity of out, the worst
// case for this input, and comes back as the number of bytes written, so the final resize cuts off
// the unused tail.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A loopback HTTP server for pages of another origin.
struct Foreign {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards hits, which the server's threads write while the test's thread reads it.
  std::mutex mutex;
  std::map<std::string, int> hits;

  Foreign() {
    // The pattern matches every path, so whatever a page asks for is counted and answered. A count
    // of 0 therefore means that no request was made, not that the path was unknown.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ++hits[req.path];
      }
      if (req.path == "/frame.html") {
        res.set_content("<!doctype html><script>" + std::string(kFrameJs) + "</script>", "text/html");
      } else {
        res.set_content("<!doctype html><title>foreign</title><p>elsewhere</p>", "text/html");
      }
    });
    // Binding comes first, on the constructing thread, so port is known before url() can be
    // called. listen_after_bind blocks for as long as the server runs and so needs a thread of its
    // own.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~Foreign() {
    // Stopping has to come before the join: it is what makes listen_after_bind return.
    server.stop();
    thread.join();
  }
  int hit_count(const std::string& path) {
    std::lock_guard lock(mutex);
    // For a path never asked for, operator[] adds an entry of 0, which is the wanted answer and
    // the reason this method is not const.
    return hits[path];
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The application under test with all that its configuration refers to. Members are initialised in
// the order they are declared, and later ones look into earlier ones: hashes views app_hash, and
// index_inline views frame_hash. Keep that order when adding members. The atomics make the struct
// neither copyable nor movable, so the views keep pointing at the strings they were made from.
struct Env {
  std::vector<std::uint8_t> index_br = brotli(kIndex), app_br = brotli(kAppJs);
  std::vector<shell::Asset> assets;
  std::string app_hash = shell::sha256_source(kAppJs);
  std::vector<std::string_view> hashes{app_hash};
  // The sandboxed test frame's inline script is allowed by its hash.
  std::string frame_hash = shell::sha256_source(kFrameJs);
  // The hash covers the exact text of kFrameJs, leading newline included, which the srcdoc test
  // puts unchanged between its script tags. With the hash listed, silence from that frame cannot
  // be put down to an inline script that was not allowed.
  std::vector<std::string_view> index_inline{frame_hash};
  std::vector<shell::InlineHashes> inline_hashes{{"/index.html", index_inline}};
  shell::AssetTable table;
  shell::Csp csp{{"default-src", {"'self'"}},
                 {"script-src", {"'self'"}},
                 // Frames of the own origin allowed, and framing refused, as in the program.
                 {"frame-src", {"'self'", "http://127.0.0.1:*"}},
                 {"connect-src", {"'self'"}},
                 {"frame-ancestors", {"'none'"}}};
  // Stays null when the build fails; SetUp then stops each test before it can use it.
  std::unique_ptr<shell::App> app;
  std::unique_ptr<Foreign> foreign = std::make_unique<Foreign>();

  // Counts the calls that reach the handler, unknown commands included. Tests compare it before
  // and after, since it is not reset between them.
  std::atomic<int> invoke_calls{0};
  std::atomic<int> denied_ran{0};
  std::atomic<bool> task_answered_off_loop{false};

  Env() {
    // Each asset is its path, its compressed bytes and its length before compression.
    assets = {{"/app.js", app_br, kAppJs.size()}, {"/index.html", index_br, kIndex.size()}};
    table.assets = assets;
    table.script_hashes = hashes;
    table.inline_hashes = inline_hashes;

    shell::AppContext context;
    context.config.product_name = "Probe";
    context.config.identifier = "org.example.shellprobe";
    context.config.package_name = "shellprobe";
    context.config.csp = csp;
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Probe main";
    main.width = 900;
    main.height = 700;
    main.min_width = 600;
    // second begins as a copy of main and so has to drop the minimum width it inherits. probe is
    // copied from second afterwards and is hidden too, with no minimum width.
    shell::WindowConfig second = main;
    second.label = "second";
    second.title = "Probe second";
    second.visible = false;
    second.min_width.reset();
    shell::WindowConfig probe = second;
    probe.label = "probe";
    context.config.windows = {main, second, probe};
    context.assets = table;
    // Three pixels across and two down at four bytes each, 24 in all. Only the last pixel has an
    // alpha other than 255, so the window test can tell from that one byte that the alpha channel
    // and the pixel order came through. Being static, the bytes outlive this constructor.
    static const std::uint8_t icon[2 * 3 * 4] = {255, 0,   0, 255, 0, 255, 0,   255, 0,   0, 255, 255,
                                                 255, 255, 0, 255, 0, 255, 255, 255, 255, 0, 255, 128};
    context.default_icon = shell::Icon{icon, 3, 2};
    // Two entries matter by their difference from the facilities: probe|denied exists below but is
    // not listed, and late|op is listed although its facility is registered only later, by a test.
    context.grants.allowed = {"probe|granted", "event|listen", "event|unlisten", "late|op"};
    // second is left out, which makes it the window whose facility calls are refused.
    context.grants.window_labels = {"main", "probe"};

    shell::Facility facility;
    facility.name = "probe";
    // Runs after the bridge and before the page's scripts.
    facility.page_script = "window.__pageScriptSaw = typeof window.__QM__;";
    // Hands its arguments back, so a test can see the form in which a facility got them.
    facility.ops["granted"] = [](const shell::AppHandle&, const Json& args, shell::Responder r) {
      r.resolve(Json{{"ran", true}, {"args", args}});
    };
    // A working operation without a grant. The counter shows whether a refused call ran it all the
    // same, which the page's error text alone could not prove.
    facility.ops["denied"] = [this](const shell::AppHandle&, const Json&, shell::Responder r) {
      ++denied_ran;
      r.resolve(true);
    };

    shell::Builder builder;
    builder.facility(std::move(facility));
    // Returns true for a command it has taken on, even if the answer comes later from a task.
    // False means the name is unknown, and the page is then expected to get the command_not_found
    // text.
    builder.invoke_handler([this](const shell::AppHandle& app, shell::Invocation& call) -> bool {
      ++invoke_calls;
      if (call.cmd == "echo") {
        call.responder.resolve(Json{{"args", call.args}, {"onLoop", app->on_loop_thread()}});
        return true;
      }
      if (call.cmd == "add_later") {
        // The task outlives this call of the handler, so it captures copies of the handle, the
        // responder and the two numbers, and nothing from call by reference.
        app.runtime().spawn([this, app, r = call.responder, a = call.args.value("a", 0), b = call.args.value("b", 0)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // Stored before the answer goes out, so a test that has seen the answer also sees this
          // flag.
          task_answered_off_loop = !app->on_loop_thread();
          r.resolve(a + b);
        });
        return true;
      }
      if (call.cmd == "bytes_seen") {
        // How the handler got args.b, and what it stands for.
        const Json& b = call.args.at("b");
        call.responder.resolve(Json{{"packed", b.is_binary()}, {"b", shell::unpack_bytes(b)}});
        return true;
      }
      if (call.cmd == "fail") {
        call.responder.reject_text("it failed: " + call.args.value("why", std::string()));
        return true;
      }
      if (call.cmd == "drop") {
        // The task ends with its copy of the responder unused. The page must still get an answer,
        // the "dropped without an answer" rejection, and not wait forever.
        app.runtime().spawn([r = call.responder] { (void)r; });
        return true;
      }
      if (call.cmd == "emit") {
        // From a worker thread: emit must marshal to the loop itself.
        app.runtime().spawn([app, r = call.responder, args = call.args] {
          // The event is emitted before the call is answered, but the page does not count on
          // having received it by then: its script polls for the event separately.
          app.emit(args.at("event").get<std::string>(), args.at("payload"));
          r.resolve(nullptr);
        });
        return true;
      }
      return false;
    });
    auto built = builder.build(std::move(context));
    if (!built)
      ADD_FAILURE() << built.error();
    else
      app = std::move(*built);
  }

  // Returns what the callback stored, so it relies on with_webview having run the callback by the
  // time it returns. If the callback is not called, the result is null.
  WebKitWebView* view(const std::string& label) {
    WebKitWebView* out = nullptr;
    app->handle()->with_webview(label, [&](void* v) { out = WEBKIT_WEB_VIEW(v); });
    return out;
  }
  // The shell hands out only the webview, so the window is found as the toplevel widget that
  // contains it.
  GtkWindow* window(const std::string& label) {
    WebKitWebView* v = view(label);
    return v ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))) : nullptr;
  }
};

// Builds the application on the first call and gives the same one to every test. What a test does
// to windows, pages or counters is therefore still there for the next, so tests compare counters
// with a value read at their start.
Env& env() {
  static Env* e = new Env();  // lives for the process: GTK is process-wide
  return *e;
}

// Checks before each test that the application exists and that the two windows most tests use have
// loaded. A failed assertion in SetUp keeps the test body from running.
class ShellWebkit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env().app) << "the application was not built";
    // probe is not in this list because one test puts a foreign page into it; that test waits for
    // the window itself.
    for (const char* label : {"main", "second"}) {
      ASSERT_NE(env().view(label), nullptr);
      ASSERT_TRUE(wait_loaded(env().view(label))) << label;
    }
  }
  WebKitWebView* main() { return env().view("main"); }
};

TEST_F(ShellWebkit, PageLoadsFromApplicationOriginUnderPolicy) {
  // Module scripts run once the document is parsed and before the load event, so reading moduleRan
  // without waiting for that event could come too early.
  Json r = run_js(main(), R"(
    await new Promise((ok) => (document.readyState === 'complete' ? ok() : addEventListener('load', ok)));
    return { origin: location.origin, module: window.moduleRan === true, inline: window.inlineRan === true,
             bridge: typeof window.__QM__, pageScriptSaw: window.__pageScriptSaw };)");
  EXPECT_EQ(r["origin"], "qm://localhost");
  EXPECT_EQ(r["module"], true);
  EXPECT_EQ(r["inline"], false) << "the policy must block inline scripts";
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["pageScriptSaw"], "object") << "facility page scripts run after the bridge";
  EXPECT_EQ(webkit_web_view_get_uri(main()), std::string("qm://localhost/index.html"));
}

TEST_F(ShellWebkit, ServesAssetsWithTypeAndPolicy) {
  // The last two paths name no asset. They are expected to get the index page with status 200, not
  // an error, as the loop below checks.
  Json r = run_js(main(), R"(
    const out = {};
    for (const p of ['/app.js', '/index.html', '/index', '/no/such/file']) {
      const res = await fetch(p);
      out[p] = { status: res.status, type: res.headers.get('content-type'),
                 csp: res.headers.get('content-security-policy'), length: (await res.text()).length };
    }
    return out;)");
  const auto& e = env();
  EXPECT_EQ(r["/app.js"]["status"], 200);
  EXPECT_EQ(r["/app.js"]["type"], "text/javascript");
  // The page sees the length of the uncompressed text, which shows that the compressed body was
  // decoded on its way. Characters and bytes count the same here because both assets are plain
  // ASCII.
  EXPECT_EQ(r["/app.js"]["length"], kAppJs.size());
  // The expected value comes from the shell's own function, so this shows only that the header
  // carries its result. The next line checks separately that the script's hash is in it.
  EXPECT_EQ(r["/app.js"]["csp"], shell::csp_for_asset(e.csp, e.table, "/app.js"));
  EXPECT_NE(r["/app.js"]["csp"].get<std::string>().find(e.app_hash), std::string::npos);
  for (const char* p : {"/index.html", "/index", "/no/such/file"}) {
    EXPECT_EQ(r[p]["status"], 200) << p;
    EXPECT_EQ(r[p]["type"], "text/html") << p;
    EXPECT_EQ(r[p]["length"], kIndex.size()) << p;
  }
}

TEST_F(ShellWebkit, CommandsAnswerOrReject) {
  // With ok set, value is what the call resolves to; otherwise it is the reason it is rejected
  // with.
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
    Json value;
  };
  const std::vector<Case> cases{
      {"echo",
       {{"x", 1}, {"s", "\u2028</script>\"'"}},
       true,
       Json{{"args", {{"x", 1}, {"s", "\u2028</script>\"'"}}}, {"onLoop", true}}},
      {"add_later", {{"a", 2}, {"b", 40}}, true, 42},
      {"fail", {{"why", "no disk"}}, false, "it failed: no disk"},
      {"nope", Json::object(), false, shell::command_not_found_text("nope")},
      {"Echo", Json::object(), false, shell::command_not_found_text("Echo")},
      {"", Json::object(), false, shell::command_not_found_text("")},
      {"drop", Json::object(), false, "the call was dropped without an answer"},
  };
  // Each entry is a [cmd, args] pair that the page's script takes apart. Promise.allSettled keeps
  // the order of its input, whatever order the answers come in, so r[i] belongs to cases[i].
  Json calls = Json::array();
  for (const auto& c : cases) calls.push_back({c.cmd, c.args});
  // All calls in flight together; each settles on its own.
  Json r = run_js(main(), "const calls = " + calls.dump() + R"(;
    const settled = await Promise.allSettled(calls.map(([cmd, args]) => window.__QM__.invoke(cmd, args)));
    return settled.map((s) => (s.status === 'fulfilled' ? { ok: true, value: s.value } : { ok: false, value: s.reason }));)");
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r[i]["ok"], cases[i].ok) << cases[i].cmd << ": " << r[i].dump();
    EXPECT_EQ(plain(r[i]["value"]), plain(cases[i].value)) << cases[i].cmd;
  }
  // Can be read now because the add_later call has settled and its task sets the flag before it
  // answers.
  EXPECT_TRUE(env().task_answered_off_loop.load());

  // The page's catch gets the error text itself.
  Json caught = run_js(main(), R"(
    try { await window.__QM__.invoke('fail', { why: 'x' }); return 'resolved'; }
    catch (e) { return { type: typeof e, text: e }; })");
  EXPECT_EQ(plain(caught), plain(Json{{"type", "string"}, {"text", "it failed: x"}}));
}

TEST_F(ShellWebkit, ArgumentsMustBeAnObject) {
  // An array and a string are refused, while null and undefined count as no arguments: for those,
  // echo has to report an empty object.
  Json r = run_js(main(), R"(
    const out = [];
    for (const a of [[1, 2], 'text', null, undefined]) {
      try { out.push({ ok: true, value: await window.__QM__.invoke('echo', a) }); }
      catch (e) { out.push({ ok: false, value: e }); }
    }
    return out;)");
  ASSERT_EQ(r.size(), 4u) << r.dump();
  EXPECT_EQ(r[0]["ok"], false);
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[2]["value"]["args"], Json::object());
  EXPECT_EQ(r[3]["value"]["args"], Json::object());
}

TEST_F(ShellWebkit, EventsReachListenersUntilUnlisten) {
  // Payload 1 reaches both listeners, 2 only b, 3 nobody and 5 only c. The 300 ms pause leaves
  // time for a stray delivery of 3 to show up in a or b. waitFor gives up after 500 rounds of 10
  // ms without failing, so an event that never came shows in the comparisons below. The payload
  // odd is returned as well, so these compare against the very value the page sent.
  Json r = run_js(main(), R"(
    const q = window.__QM__;
    const a = [], b = [];
    const stopA = await q.listen('tick', (p) => a.push(p));
    const stopB = await q.listen('tick', (p) => b.push(p));
    const waitFor = async (cond) => { for (let i = 0; i < 500 && !cond(); i++) await new Promise((r) => setTimeout(r, 10)); };
    const odd = { n: 1, s: "\u2028</script>'\"${x}`" };
    await q.invoke('emit', { event: 'tick', payload: odd });
    await waitFor(() => a.length >= 1 && b.length >= 1);
    stopA();
    await q.invoke('emit', { event: 'tick', payload: { n: 2 } });
    await waitFor(() => b.length >= 2);
    stopB();
    stopB();  // a second call changes nothing
    await q.invoke('emit', { event: 'tick', payload: { n: 3 } });
    await q.invoke('emit', { event: 'other', payload: { n: 4 } });
    await new Promise((r) => setTimeout(r, 300));
    // Listening again after everything was removed works.
    const c = [];
    const stopC = await q.listen('tick', (p) => c.push(p));
    await q.invoke('emit', { event: 'tick', payload: { n: 5 } });
    await waitFor(() => c.length >= 1);
    stopC();
    return { a, b, c, odd };)");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(plain(r["a"]), plain(Json::array({r["odd"]})));
  EXPECT_EQ(plain(r["b"]), plain(Json::array({r["odd"], Json{{"n", 2}}})));
  EXPECT_EQ(plain(r["c"]), plain(Json::array({Json{{"n", 5}}})));
}

TEST_F(ShellWebkit, FacilityCallsNeedAGrant) {
  struct Case {
    std::string window;
    std::string cmd;
    bool ok;
    Json value;
  };
  // Facility calls are named plugin:facility|operation. An ungranted operation, an unknown
  // facility and a name without an operation are all refused with the same wording, so the page
  // cannot tell from the text which of them exist.
  const std::vector<Case> cases{
      {"main", "plugin:probe|granted", true, Json{{"ran", true}, {"args", {{"k", 1}}}}},
      {"main", "plugin:probe|denied", false, "probe|denied not allowed"},
      {"main", "plugin:nothing|here", false, "nothing|here not allowed"},
      {"main", "plugin:probe", false, "probe not allowed"},
      // A window whose label is not granted: facilities refused, commands still run.
      {"second", "plugin:probe|granted", false, "probe|granted not allowed"},
      {"second", "echo", true, Json{{"args", {{"k", 1}}}, {"onLoop", true}}},
  };
  const int denied_before = env().denied_ran.load();
  for (const auto& c : cases) {
    // Dumping the command as JSON turns it into a quoted and escaped literal that can be pasted
    // into the script.
    Json r = run_js(env().view(c.window), "try { return { ok: true, value: await window.__QM__.invoke(" +
                                              Json(c.cmd).dump() +
                                              ", { k: 1 }) }; } catch (e) { return { ok: false, value: e }; }");
    EXPECT_EQ(r["ok"], c.ok) << c.window << " " << c.cmd << ": " << r.dump();
    EXPECT_EQ(plain(r["value"]), plain(c.value)) << c.window << " " << c.cmd;
  }
  EXPECT_EQ(env().denied_ran.load(), denied_before) << "a refused operation must not run";

  // listen is a facility operation too.
  Json listen =
      run_js(env().view("second"),
             "try { await window.__QM__.listen('tick', () => {}); return 'listening'; } catch (e) { return e; }");
  // event|listen is an allowed operation, so only the label of the window can be the reason for
  // this refusal.
  EXPECT_EQ(listen, "event|listen not allowed");
}

// A long list of byte values reaches a command packed (no JSON value per
// byte), a shorter one as an array; a facility always reads plain JSON.
TEST_F(ShellWebkit, LongByteListsReachCommandsPackedAndFacilitiesPlain) {
  const std::size_t min = shell::kPackedByteListMin;
  // Four calls around the limit: exactly min bytes, one fewer, min bytes followed by 256, which
  // does not fit in a byte, and min bytes sent to a facility. Only the first may arrive packed. As
  // 7 and 256 share no factor, the values do not repeat within 256 entries, so bytes out of place
  // would show.
  Json r = run_js(main(), "const min = " + std::to_string(min) + R"(;
    const list = (n) => Array.from({ length: n }, (_, i) => (i * 7) % 256);
    const q = window.__QM__;
    return [
      await q.invoke('bytes_seen', { b: list(min) }),
      await q.invoke('bytes_seen', { b: list(min - 1) }),
      await q.invoke('bytes_seen', { b: [...list(min), 256] }),
      await q.invoke('plugin:probe|granted', { b: list(min) }),
    ];)");
  ASSERT_TRUE(r.is_array() && r.size() == 4) << r.dump().substr(0, 300);
  // Builds the same sequence as the page's list function; the two formulas have to stay alike.
  const auto list = [](std::size_t n) {
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back((i * 7) % 256);
    return a;
  };
  Json with_256 = list(min);
  with_256.push_back(256);
  EXPECT_EQ(r[0]["packed"], true);
  EXPECT_EQ(r[0]["b"], list(min));
  EXPECT_EQ(r[1]["packed"], false);
  EXPECT_EQ(r[1]["b"], list(min - 1));
  EXPECT_EQ(r[2]["packed"], false);
  EXPECT_EQ(r[2]["b"], with_256);
  EXPECT_EQ(r[3]["ran"], true);
  // The facility returned its arguments as it got them, so equality with a plain array shows that
  // nothing packed reached it.
  EXPECT_EQ(r[3]["args"]["b"], list(min));
}

TEST_F(ShellWebkit, FacilityRegisteredLaterRunsAndInjectsOnNextLoad) {
  shell::Facility late;
  late.name = "late";
  late.page_script = "window.__latePageScript = true;";
  late.ops["op"] = [](const shell::AppHandle&, const Json&, shell::Responder r) { r.resolve("late ran"); };
  // The operation can be called at once on the page already loaded, while the page script needs a
  // new load, so the call comes before the reload and the script check after it.
  env().app->register_facility(std::move(late));
  EXPECT_EQ(run_js(main(), "return await window.__QM__.invoke('plugin:late|op', {});"), "late ran");

  webkit_web_view_reload(main());
  // Waits for the reload to begin. Otherwise wait_loaded could take the old page, which is still
  // there and fully loaded, for the new one.
  pump_until([&] { return webkit_web_view_is_loading(main()); }, 5);
  ASSERT_TRUE(wait_loaded(main()));
  Json r = run_js(main(), "return { late: window.__latePageScript === true, saw: window.__pageScriptSaw };");
  EXPECT_EQ(r["late"], true);
  EXPECT_EQ(r["saw"], "object");
}

TEST_F(ShellWebkit, PageOfAnotherOriginCannotCall) {
  WebKitWebView* probe = env().view("probe");
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(wait_loaded(probe));
  // Put a foreign page into a shell webview despite the navigation guard, as a
  // compromised navigation would: the bridge must still refuse it.
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // Only the signal id is matched, so each round finds any remaining decide-policy handler,
  // whoever connected it; the search gives 0 when none is left, which ends the loop. The handlers
  // are not connected again, so probe stays without its guard for the rest of the process.
  while (gulong id = g_signal_handler_find(probe, G_SIGNAL_MATCH_ID, decide, 0, nullptr, nullptr, nullptr))
    g_signal_handler_disconnect(probe, id);
  const std::string url = env().foreign->url("/foreign.html");
  webkit_web_view_load_uri(probe, url.c_str());
  // The address can change before the page is complete, so both conditions are needed.
  ASSERT_TRUE(pump_until([&] { return webkit_web_view_get_uri(probe) == url && !webkit_web_view_is_loading(probe); }))
      << webkit_web_view_get_uri(probe) << " hits " << env().foreign->hit_count("/foreign.html");

  const int calls_before = env().invoke_calls.load();
  // probe is a granted window and probe|granted an allowed operation, so the origin is the only
  // ground left for refusing these calls. The bridge object is not present on this page, so the
  // script writes to the message channel directly.
  Json r = run_js(probe, R"(
    const h = window.webkit.messageHandlers.__qm_ipc;
    const out = { origin: location.origin, bridge: typeof window.__QM__, replies: [] };
    for (const cmd of ['echo', 'plugin:probe|granted']) {
      try { out.replies.push(JSON.parse(await h.postMessage(JSON.stringify({ cmd, args: {} })))); }
      catch (e) { out.replies.push({ thrown: String(e) }); }
    }
    return out;)");
  EXPECT_EQ(r["origin"], "http://127.0.0.1:" + std::to_string(env().foreign->port));
  EXPECT_EQ(r["bridge"], "undefined");
  ASSERT_EQ(r["replies"].size(), 2u) << r.dump();
  for (const auto& reply : r["replies"]) {
    // A reply without an ok member, such as a thrown error, counts as true here and so fails the
    // check.
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    EXPECT_EQ(reply["value"], "calls are only accepted from the application origin");
  }
  EXPECT_EQ(env().invoke_calls.load(), calls_before) << "nothing may run for another origin";
}

TEST_F(ShellWebkit, FramesOfOtherOriginsCannotCall) {
  // The frame's script reports to its parent even when it finds no channel, so "no answer" means
  // that it did not run at all. In both scripts below, the 1500 ms timer and the message compete
  // to settle one promise, and whichever comes first decides the result.
  const int calls_before = env().invoke_calls.load();
  // A frame of another origin is not even loaded.
  Json http_frame = run_js(main(), "const src = " + Json(env().foreign->url("/frame.html")).dump() + R"(;
    return await new Promise((resolve) => {
      addEventListener('message', (e) => resolve(e.data), { once: true });
      const f = document.createElement('iframe');
      f.src = src;
      document.body.appendChild(f);
      setTimeout(() => resolve('no answer'), 1500);
    });)");
  EXPECT_EQ(http_frame, "no answer");
  // Silence alone could also come from a page that loaded but did not run its script; a count of 0
  // shows it was not even requested.
  EXPECT_EQ(env().foreign->hit_count("/frame.html"), 0);

  // A sandboxed srcdoc frame would have an opaque origin under the webview's
  // application URI; srcdoc frames are not loaded at all, so its script never
  // gets to try the channel.
  Json sandboxed = run_js(main(), "const code = " + Json(kFrameJs).dump() + R"(;
    return await new Promise((resolve) => {
      addEventListener('message', (e) => resolve(e.data), { once: true });
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts';
      f.srcdoc = '<script>' + code + '</' + 'script>';
      document.body.appendChild(f);
      setTimeout(() => resolve('no answer'), 1500);
    });)");
  EXPECT_EQ(sandboxed, "no answer");
  EXPECT_EQ(env().invoke_calls.load(), calls_before) << "a foreign frame must not reach commands";
}

TEST_F(ShellWebkit, MainFrameStaysOnApplicationOrigin) {
  const std::string target = env().foreign->url("/navigate");
  run_js(main(), "location.href = " + Json(target).dump() + "; return null;");
  // A navigation that is refused gives no signal to wait for, so the loop simply runs for a
  // second, time enough for an accepted one to reach the server.
  pump_for(1.0);
  EXPECT_EQ(env().foreign->hit_count("/navigate"), 0);
  EXPECT_EQ(webkit_web_view_get_uri(main()), std::string("qm://localhost/index.html"));
  EXPECT_EQ(run_js(main(), "return location.origin;"), "qm://localhost");
}

TEST_F(ShellWebkit, DeeplyNestedCallsAreRefusedAndThePageGoesOn) {
  // The message object and its args are the first two levels of a call.
  Json r = run_js(main(), R"(
    const nest = (levels, objects) => {
      let v = objects ? {} : [];
      for (let i = 1; i < levels; ++i) v = objects ? { a: v } : [v];
      return v;
    };
    const depth = (v) => {
      let n = 0;
      for (; v !== null && typeof v === 'object'; ++n) v = Array.isArray(v) ? v[0] : v.a;
      return n;
    };
    const out = {};
    for (const [name, levels, objects] of [['arrays256', 254, false], ['objects256', 254, true],
                                           ['arrays257', 255, false], ['objects257', 255, true]]) {
      try { out[name] = depth((await window.__QM__.invoke('echo', { x: nest(levels, objects) })).args.x); }
      catch (e) { out[name] = { refused: String(e) }; }
    }
    // Far too deep for the page's own JSON writer: the text goes to the channel
    // as it is, and is refused before the token is even looked at.
    const h = window.webkit.messageHandlers.__qm_ipc;
    for (const [name, open, close] of [['arrays50000', '[', ']'], ['objects50000', '{"a":', '}']]) {
      const text = '{"cmd":"echo","args":{"x":' + open.repeat(49999) + (open === '[' ? '[]' : '{}') +
                   close.repeat(49999) + '}}';
      try { out[name] = JSON.parse(await h.postMessage(text)); }
      catch (e) { out[name] = { thrown: String(e) }; }
    }
    out.after = await window.__QM__.invoke('echo', { still: 'here' });
    return out;)");
  // For calls through the bridge, 254 levels in x plus the message and its args make 256, the
  // deepest that is accepted; 255 levels make 257 and are refused. The texts written by hand have
  // 49999 openings around one innermost value, so 50000 levels in x.
  const std::string refused = "JSON nested deeper than 256 levels";
  // depth counts the levels of the echoed value, so 254 shows that nothing was cut off on the way
  // there or back.
  EXPECT_EQ(r["arrays256"], 254) << r.dump();
  EXPECT_EQ(r["objects256"], 254) << r.dump();
  EXPECT_EQ(r["arrays257"], Json({{"refused", refused}})) << r.dump();
  EXPECT_EQ(r["objects257"], Json({{"refused", refused}})) << r.dump();
  // These went to the channel without the bridge, so the refusal arrives as the raw reply object
  // and not as a rejected promise.
  for (const char* name : {"arrays50000", "objects50000"})
    EXPECT_EQ(plain(r[name]), plain(Json{{"ok", false}, {"value", refused}})) << name << ": " << r[name].dump();
  // An ordinary call has to work afterwards, which shows that the refusals did no lasting harm to
  // the page or the channel.
  EXPECT_EQ(plain(r["after"]), plain(Json{{"args", {{"still", "here"}}}, {"onLoop", true}})) << r.dump();
}

TEST_F(ShellWebkit, ApplicationDocumentsNeverRunInAFrame) {
  // No document of the application's own runs framed, whether by its address or
  // as a srcdoc that loads its script; the page around them keeps working.
  const int calls_before = env().invoke_calls.load();
  // Each frame is inspected 500 ms after it loads, or after 1500 ms if it does not load; settled
  // keeps the second timer from reporting again. Reading a frame of another origin throws, and
  // that is reported as inaccessible.
  Json r = run_js(main(), R"(
    const frame = (setup) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      setup(f);
      let settled = false;
      const report = () => {
        if (settled) return;
        let seen;
        try {
          const w = f.contentWindow;
          seen = { moduleRan: w.moduleRan === true, bridge: typeof w.__QM__, href: String(w.location.href) };
        } catch (e) { seen = { inaccessible: String(e) }; }
        settled = true;
        resolve(seen);
      };
      // A frame that never loads is reported when the time is up.
      f.addEventListener('load', () => setTimeout(report, 500));
      setTimeout(report, 1500);
      document.body.appendChild(f);
    });
    return {
      byAddress: await frame((f) => { f.src = '/index.html'; }),
      byPlainAddress: await frame((f) => { f.src = '/'; }),
      srcdoc: await frame((f) => { f.srcdoc = '<script type="module" src="/app.js"></' + 'script>'; }),
      main: { moduleRan: window.moduleRan === true, echo: await window.__QM__.invoke('echo', { ok: 1 }) },
    };)");
  for (const char* name : {"byAddress", "byPlainAddress", "srcdoc"}) {
    ASSERT_TRUE(r[name].is_object()) << name << ": " << r.dump();
    // An inaccessible frame has no moduleRan member and counts as not having run the application.
    EXPECT_NE(r[name].value("moduleRan", false), true) << name << ": the framed application ran: " << r[name].dump();
  }
  EXPECT_EQ(r["main"]["moduleRan"], true) << r.dump();
  EXPECT_EQ(plain(r["main"]["echo"]["args"]), nlohmann::json({{"ok", 1}})) << r.dump();
  // The one extra call is the echo made by the main page in the same script.
  EXPECT_EQ(env().invoke_calls.load(), calls_before + 1) << "only the page's own call reaches the handler";
}

TEST_F(ShellWebkit, WindowsFollowConfigurationAndRequests) {
  auto& e = env();
  const shell::AppHandle app = e.app->handle();
  EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"main", "second", "probe"}));
  GtkWindow* main_window = e.window("main");
  GtkWindow* second = e.window("second");
  EXPECT_STREQ(gtk_window_get_title(main_window), "Probe main");
  int w = 0, h = 0;
  gtk_window_get_default_size(main_window, &w, &h);
  EXPECT_EQ(w, 900);
  EXPECT_EQ(h, 700);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main_window)));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(second))) << "configured hidden";
  // The configured icon is looked up in GTK's default list, which applies to the whole process.
  // The caller owns the list but not the pixbufs in it, so only the list is freed below.
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* icon = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 3);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 2);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  // Index 4 * 5 + 3 = 23 is the alpha of the sixth pixel. It holds because a row is 3 * 4 = 12
  // bytes without padding: 12 for the first row, 8 for two pixels of the second, and 3 to reach
  // alpha.
  EXPECT_EQ(gdk_pixbuf_get_pixels(icon)[4 * 5 + 3], 128) << "last pixel's alpha";
  g_list_free(icons);

  // The minimum width holds; the height has no minimum of its own.
  gtk_window_resize(main_window, 200, 150);
  // A resize takes effect only as the loop runs. The wait watches the height alone, since the
  // width is not expected to get down to the 200 asked for. A wait that times out is caught by the
  // checks that follow.
  pump_until(
      [&] {
        gtk_window_get_size(main_window, &w, &h);
        return h <= 200;
      },
      3);
  EXPECT_GE(w, 600);
  EXPECT_LE(h, 200);

  // From another thread a request is queued and takes effect on the loop.
  bool accepted = false, unknown = true;
  // The join blocks the loop's thread, so both requests have to return without the loop's help.
  // That is why true can mean only that the label is known and the request accepted, and why the
  // window's visibility is checked after pumping.
  std::thread([&] {
    accepted = app->window_request("second", shell::WindowRequest::Show);
    unknown = app->window_request("no-such-window", shell::WindowRequest::Show);
  }).join();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(second)); }, 5));
  // On the loop thread it takes effect at once.
  EXPECT_TRUE(app->window_request("second", shell::WindowRequest::Hide));
  // Checked without pumping first; a request that was merely queued would fail here.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(second)));
}

// Finds a toplevel dialog of the given title.
GtkWidget* find_dialog(const std::string& title) {
  // The caller owns the returned list but not the windows in it, so the widget this function
  // returns is good only until its dialog is destroyed. Hidden dialogs are passed over, and a
  // window without a title is skipped before the comparison. With several matches the last one
  // wins.
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (GTK_IS_DIALOG(l->data) && t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

TEST_F(ShellWebkit, MessageDialogAnswersOnAThreadOfItsOwn) {
  const shell::AppHandle app = env().app->handle();
  struct Case {
    std::optional<std::pair<std::string, std::string>> buttons;
    GtkResponseType response;
    bool answer;
  };
  // Closing the dialog has to count as a refusal, just like the cancel button. The percent signs
  // in the label and the message must appear as written; used as a format string, they would be
  // replaced or read arguments that do not exist.
  for (const auto& c : std::vector<Case>{{std::nullopt, GTK_RESPONSE_OK, true},
                                         {std::make_pair("Keep %s waiting", "Stop"), GTK_RESPONSE_CANCEL, false},
                                         {std::nullopt, GTK_RESPONSE_DELETE_EVENT, false}}) {
    std::atomic<int> answers{0};
    // Both flags start at the opposite of what is expected, so a callback that leaves them alone
    // cannot pass.
    std::atomic<bool> value{!c.answer}, on_loop{true};
    shell::MessageDialogSpec spec;
    spec.title = "Probe dialog";
    spec.message = "100% %s %n sure?";
    spec.kind = shell::MessageKind::Warning;
    spec.buttons = c.buttons;
    app->show_message(spec, [&](bool ok) {
      on_loop = app->on_loop_thread();
      value = ok;
      // Counted last: once the test sees an answer, the two values above are already stored.
      ++answers;
    });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_dialog("Probe dialog")) != nullptr; }, 5));
    GtkMessageType type{};
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "100% %s %n sure?");
    g_free(text);
    if (c.buttons) {
      GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      ASSERT_NE(ok, nullptr);
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "Keep %s waiting");
    }
    // Stands in for the user's click, or for closing the window in the last case.
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(pump_until([&] { return answers.load() > 0; }, 5));
    // Keeps the loop running a little longer so that a second, unwanted answer would be counted.
    pump_for(0.1);
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(value.load(), c.answer);
    EXPECT_FALSE(on_loop.load());
    EXPECT_EQ(find_dialog("Probe dialog"), nullptr);
  }
}

TEST_F(ShellWebkit, FolderAndSaveDialogsBlockTheCallerUntilAnswered) {
  const shell::AppHandle app = env().app->handle();
  // The process id keeps test runs going on at the same time out of each other's folders.
  const auto dir = std::filesystem::temp_directory_path() / ("shell-dialog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "inner");

  // On the loop thread a blocking picker would wait for itself: it answers nothing.
  EXPECT_EQ(app->pick_folder("Pick", dir), std::nullopt);

  struct Case {
    std::string title;
    bool save;
    GtkResponseType response;
    std::optional<std::filesystem::path> expected;
  };
  for (const auto& c : std::vector<Case>{{"Pick a folder", false, GTK_RESPONSE_ACCEPT, dir / "inner"},
                                         {"Pick a folder", false, GTK_RESPONSE_CANCEL, std::nullopt},
                                         {"Save as", true, GTK_RESPONSE_ACCEPT, dir / "out.tar"},
                                         {"Save as", true, GTK_RESPONSE_DELETE_EVENT, std::nullopt}}) {
    // Shared with the caller so that a failed run can leave it waiting without dangling.
    struct Call {
      std::optional<std::filesystem::path> result;
      std::atomic<bool> done{false};
    };
    auto call = std::make_shared<Call>();
    // The dialog needs the loop, which runs on the test's thread, so the blocking call is made
    // from another one. All captures are copies, c included, so the thread does not depend on this
    // loop's variables if it has to be left behind.
    std::thread caller([call, app, c, dir] {
      call->result = c.save ? app->save_file(c.title, "out.tar") : app->pick_folder(c.title, dir);
      // Set after result, so a test that sees done can read the finished result.
      call->done = true;
    });
    GtkWidget* dialog = nullptr;
    bool shown = pump_until([&] { return (dialog = find_dialog(c.title)) != nullptr; }, 5);
    if (!shown) {
      // FAIL returns from the test, and destroying a thread that is still joinable would end the
      // whole process, so the waiting caller is let go first.
      caller.detach();
      FAIL() << "no dialog titled " << c.title;
    }
    EXPECT_FALSE(call->done.load()) << "the caller waits for the answer";
    if (c.response == GTK_RESPONSE_ACCEPT) {
      // Only the folder is set when saving; the file name out.tar was already passed to save_file,
      // and together they must give dir / "out.tar".
      if (c.save)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dir.c_str());
      else
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), (dir / "inner").c_str());
      // The file chooser takes up a new folder or selection while the loop runs, so accepting
      // right away could answer with the old one.
      pump_for(0.3);
    }
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    if (!pump_until([&] { return call->done.load(); }, 5)) {
      caller.detach();
      FAIL() << "the caller was not answered";
    }
    caller.join();
    const auto& result = call->result;
    EXPECT_EQ(result, c.expected) << c.title;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
