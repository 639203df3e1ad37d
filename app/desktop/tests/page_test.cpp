// The real page in the real WebKitGTK window, with the program's command
// handler, its state objects and the stand-in nodes: what a person sees at
// start without a click, and the wallet driven through the page's own controls.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "desktop/config.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/lib.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "previews/session.hpp"
#include "qm_assets.hpp"
#include "shell/assets.hpp"
#include "shell/builder.hpp"
#include "support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_support.hpp"

namespace {

using shell::Json;
using shell::testing::pump_until;
using shell::testing::run_js;

struct Program {
  daemon_test::PortsLock ports;
  qm_test::TempDir home{"page"};
  lib::States states;
  std::unique_ptr<shell::App> app;
  WebKitWebView* view = nullptr;

  // With `home_dir`, the program starts in that HOME (another start of the
  // same person's program) instead of a fresh one.
  explicit Program(int width, const std::optional<std::filesystem::path>& home_dir = std::nullopt) {
    const std::filesystem::path h = home_dir.value_or(home.path());
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    states = lib::create_states();
    shell::Builder builder;
    builder.facility(lib::opener_facility());
    builder.facility(lib::dialog_facility());
    builder.facility(lib::deployment_facility());
    lib::register_states(builder, states);
    builder.invoke_handler(lib::invoke_handler);
    shell::AppContext context = config::build_context(qm_assets::table());
    context.config.windows[0].visible = true;
    context.config.windows[0].width = width;
    context.config.windows[0].height = 700;
    auto built = builder.build(std::move(context));
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    app = std::move(*built);
    if (!app->handle()->with_webview("main", [&](void* p) { view = WEBKIT_WEB_VIEW(p); }))
      ADD_FAILURE() << "no main window";
  }
  ~Program() {
    // As the program's own quit does: a preview left playing would go on
    // feeding a window that is being destroyed.
    if (auto done = preview_listen::stop_current(); done && *done)
      pump_until([&] { return (*done)->load(); }, 10);
    if (view) webkit_web_view_stop_loading(view);
    lib::stop_sidecars(*states.ceramic, *states.kubo);
    // The runtime's timers hold the application: stopped here, none of them
    // can drop the last hold, and with it the windows, off the GTK thread.
    if (app) app->handle().runtime().shutdown();
  }

  Json js(const std::string& body, double seconds = 30) { return run_js(view, body, seconds); }
  // Polls a script expression in the page until it is true.
  bool wait_for(const std::string& expr, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (js("return !!(" + expr + ");") == Json(true)) return true;
      shell::testing::pump_for(0.2);
    }
    return false;
  }
  std::string text(const std::string& selector) {
    const Json v =
        js("const e = document.querySelector(" + Json(selector).dump() + "); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "<missing " + selector + ">";
  }
  // Types into an input as a person would: value set, input event fired.
  void type(const std::string& selector, const std::string& value) {
    js("const e = document.querySelector(" + Json(selector).dump() + "); e.value = " + Json(value).dump() +
       "; e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  }
  // A click with the pointer, as the user gives one: pages only get the
  // clipboard from a person's own gesture.
  void pointer_click(const std::string& selector) {
    const Json r = js("const b = document.querySelector(" + Json(selector).dump() +
                      ").getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2];");
    ASSERT_TRUE(r.is_array()) << r.dump();
    GtkWidget* widget = GTK_WIDGET(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      e->button.send_event = TRUE;
      e->button.time = GDK_CURRENT_TIME;
      e->button.x = r[0].get<double>();
      e->button.y = r[1].get<double>();
      e->button.button = 1;
      gdk_event_set_device(e, pointer);
      gtk_widget_event(widget, e);
      gdk_event_free(e);
      shell::testing::pump_for(0.05);
    }
  }
  void click(const std::string& selector) {
    js("document.querySelector(" + Json(selector).dump() + ").click(); return 1;");
  }
  // A key pressed as a person presses it, each followed by a moment for the page.
  void key(guint keyval, bool shift = false) {
    shell::testing::press_key(GTK_WIDGET(view), keyval, shift);
    shell::testing::pump_for(0.1);
  }
  // The same key while `selector` has the focus.
  void key(const std::string& selector, guint keyval) {
    js("document.querySelector(" + Json(selector).dump() + ").focus(); return 1;");
    key(keyval);
  }
  // Whether the focused element matches `selector`.
  bool focused(const std::string& selector) {
    return js("const e = document.activeElement; return !!e && e.matches(" + Json(selector).dump() + ");") ==
           Json(true);
  }
  // Tab (or Shift+Tab) pressed as a keyboard user moves on, until the focus
  // is on `selector`; false when `limit` presses did not reach it.
  bool tab_to(const std::string& selector, bool back = false, int limit = 40) {
    for (int i = 0; i < limit; ++i) {
      if (focused(selector)) return true;
      key(GDK_KEY_Tab, back);
    }
    return focused(selector);
  }
  // Text typed key by key into whatever has the focus.
  void type_keys(const std::string& text) {
    for (const unsigned char c : text) {
      shell::testing::press_key(GTK_WIDGET(view), gdk_unicode_to_keyval(c), std::isupper(c) != 0);
      shell::testing::pump_for(0.01);
    }
    shell::testing::pump_for(0.1);
  }
  // The focused element, for failure messages.
  std::string focus_html() {
    const Json v = js("const e = document.activeElement; return e ? e.outerHTML.slice(0, 200) : 'none';");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // A wallet made in its panel, as a person makes one (creating leaves it
  // unlocked), the panel closed again; its address, or "" when a step failed.
  std::string create_wallet(const std::string& password) {
    click("#wallet-button");
    if (!wait_for("document.querySelector('#wallet-create')", 30)) return "";
    type("#wallet-password", password);
    type("#wallet-password2", password);
    click("#wallet-create");
    if (!wait_for("document.querySelectorAll('#wallet-mnemonic li').length >= 12", 90)) return "";
    click("#wallet-phrase-written");
    click("#wallet-phrase-done");
    if (!wait_for("document.querySelector('#wallet-address')", 30)) return "";
    const std::string address = text("#wallet-address");
    click("#wallet-panel .panel-close");
    return address;
  }
  // Sign-in from the menu; true once the signed-in views are offered.
  bool sign_in() {
    click(".menu summary");
    js("[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Sign in').click(); return 1;");
    return wait_for("document.querySelector('nav.views [data-view=my-uploads]')", 60);
  }
};

std::string catalogue_model(const std::string& kind);

// An uploader's key for releases put into the catalogue by the tests, and a
// chunk manifest CID they name (the page only shows it).
constexpr const char* kUploaderKey = "0x5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr const char* kManifest = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
constexpr const char* kCid = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";

// The content hash a release with this root CID is offered under: SHA-256 of the CID's text.
std::string content_hash_of(const std::string& cid) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(cid.data(), cid.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out = "0x";
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The development chain with the stand-in contracts, on a free loopback
// port, its settings handed to the page through the program's settings file.
// Made before the Program, which reads the file as it starts.
struct DevChain {
  qm_test::TempDir dir{"devchain"};
  pid_t pid = -1;
  Json info;  // url, accounts, contracts, as the launcher prints them
  std::optional<qm_test::EnvGuard> settings;

  explicit DevChain(const std::vector<std::string>& flags = {}) {
    // The formats a deployment allows today.
    std::vector<std::string> argv = {"node",     tools_dir() + "/chain/devchain.mjs",
                                     "--contracts", QM_CONTRACTS_DIR,
                                     "--format", "FLAC", "--format", "MP3 320", "--format", "MP3 V0", "--format", "WAV"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const auto out = dir / "out";
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (!std::freopen(out.c_str(), "wb", stdout)) ::_exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp("node", args.data());
      ::_exit(127);
    }
    const bool up = qm_test::eventually(
        [&] {
          const std::string text = qm_test::slurp(out);
          if (text.find('\n') == std::string::npos) return false;
          info = Json::parse(text, nullptr, false);
          return true;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(100));
    if (!up || !info.is_object()) {
      ADD_FAILURE() << "the development chain did not start: " << qm_test::slurp(out);
      return;
    }
    const auto file = dir / "deployment.json";
    qm_test::write_text(file, Json{{"rpcUrls", {url()}}, {"contracts", info["contracts"]}}.dump());
    settings.emplace("QM_DEPLOYMENT", file.string());
  }
  ~DevChain() { stop(); }
  // The chain gone, as an endpoint that went down.
  void stop() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  static std::string tools_dir() { return std::filesystem::path(QM_FRONTEND_DIR).parent_path() / "tools"; }
  std::string url() const { return info.value("url", ""); }
  std::string contract(const std::string& name) const { return info["contracts"].value(name, ""); }
  std::string account(int i) const { return info["accounts"][i].get<std::string>(); }

  // One JSON-RPC call; the result, or the error object.
  Json rpc(const std::string& method, const Json& params) const {
    httplib::Client c(url());
    c.set_read_timeout(30, 0);
    auto r = c.Post("/", Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump(),
                    "application/json");
    if (!r) return Json{{"error", "no answer"}};
    const Json body = Json::parse(r->body, nullptr, false);
    return body.contains("result") ? body["result"] : body;
  }
  // Gives an address 10 ether from the chain's first account, so it can pay for its transactions.
  void fund(const std::string& address) const {
    rpc("eth_sendTransaction", Json::array({{{"from", account(0)}, {"to", address}, {"value", "0x8ac7230489e80000"}}}));
  }

  // A release in the catalogue on the local Ceramic node, its upload signed
  // under a session of `uploader_key`, and unless `decision` is "none" decided
  // on the ledger by the chain's administrator (account 0). Answers the
  // launcher's JSON (streamId, contentHash, uploader, tx).
  Json release(const Json& fields, const std::string& uploader_key, const std::string& decision = "approve") const {
    const auto r = qm_test::run_program({"node", tools_dir() + "/chain/catalogue-release.mjs", "--ceramic",
                                         "http://127.0.0.1:15101", "--model", catalogue_model("release"),
                                         "--uploader-key", uploader_key, "--fields", fields.dump(), "--rpc", url(),
                                         "--ledger", contract("moderationLedger"), "--decision", decision},
                                        {}, {{"QM_CONTRACTS_DIR", QM_CONTRACTS_DIR}}, std::chrono::minutes(2));
    if (r.status != 0) {
      ADD_FAILURE() << "catalogue-release.mjs: " << r.err;
      return Json();
    }
    return Json::parse(r.out, nullptr, false);
  }
};

// The catalogue's model ids, as the page is built with them.
std::string catalogue_model(const std::string& kind) {
  return Json::parse(qm_test::slurp(std::filesystem::path(QM_FRONTEND_DIR) / "src/ceramic/model-ids.json"))
      .value(kind, "");
}

// tools/node-tests/ceramic-events.mjs: the Ceramic SDK's own making and
// reading of events, independent of the page's code. Answers its JSON.
Json ceramic_sdk(std::vector<std::string> args) {
  const auto script = std::filesystem::path(QM_FRONTEND_DIR).parent_path() / "tools/node-tests/ceramic-events.mjs";
  args.insert(args.begin(), {"/usr/bin/env", "node", script.string()});
  const auto r = qm_test::run_program(args, {}, {}, std::chrono::minutes(2));
  if (r.status != 0) {
    ADD_FAILURE() << "ceramic-events.mjs " << args[3] << ": " << r.err;
    return Json();
  }
  return Json::parse(r.out, nullptr, false);
}

// The local Ceramic node's documents of one catalogue model, as the SDK
// decodes them, each with whether its signature holds under its capability.
Json sdk_documents(const std::string& kind) {
  Json out = Json::array();
  const Json all = ceramic_sdk({"documents", "http://127.0.0.1:15101"});
  for (const auto& d : all.value("documents", Json::array()))
    if (d.value("model", "") == catalogue_model(kind)) out.push_back(d);
  return out;
}

std::string lowercase(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// A folder added to the running node with its command-line client, as
// another publisher's release; its root CID, or "" (reported) on failure.
std::string add_to_node(const std::filesystem::path& folder) {
  const auto added = qm_test::run_program({std::string(QM_BIN_DIR) + "/kubo", "--api", "/ip4/127.0.0.1/tcp/15001",
                                           "add", "--cid-version=1", "-Q", "-r", folder.string()});
  if (added.status != 0) {
    ADD_FAILURE() << "kubo add: " << added.err;
    return "";
  }
  std::string cid = added.out;
  while (!cid.empty() && std::isspace(static_cast<unsigned char>(cid.back()))) cid.pop_back();
  return cid;
}

// Answers the folder chooser as a person who opened `folder` and pressed Select.
bool answer_chooser(const std::filesystem::path& folder) {
  GtkWidget* d = shell::testing::wait_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
  if (!d) return false;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  const bool ready = pump_until(
      [&] {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        const bool same = name && folder == name;
        g_free(name);
        return same;
      },
      10);
  gtk_dialog_response(GTK_DIALOG(d), ready ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  return ready;
}

// Answers the program's message dialog with OK or Cancel; its title for the caller.
std::string answer_message(bool ok) {
  GtkWidget* d = shell::testing::wait_dialog([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); });
  if (!d) return "<no dialog>";
  std::string title = gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "";
  gtk_dialog_response(GTK_DIALOG(d), ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  return title;
}

TEST(Page, StartShowsReleasesBothNodesLiveAndTheVersion) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases h1')", 30)) << p.js("return document.body.innerText;");
  EXPECT_EQ(p.text("#view-releases h1"), "Releases");
  EXPECT_EQ(p.text("#app-version"), "v4.7.15");
  EXPECT_EQ(p.text("nav.views [aria-current=page]"), "Releases");
  // The page itself starts both nodes; the footer follows them to live.
  EXPECT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90))
      << p.text("#footer-ipfs");
  EXPECT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90))
      << p.text("#footer-ceramic");
  // The stand-in Ceramic node holds no catalogue: the view says so.
  EXPECT_TRUE(
      p.wait_for("document.querySelector('#releases-state').textContent.startsWith('The catalogue is empty')", 60))
      << p.text("#releases-state");
  // Hosting starts off in a fresh profile: no count in the footer.
  EXPECT_EQ(p.js("return document.querySelector('#footer-previews').hidden;"), Json(true));
  // The page's fonts are the bundled ones, loaded from the application origin.
  EXPECT_EQ(p.js("await document.fonts.ready; return document.fonts.check('16px \"IBM Plex Sans\"');"), Json(true));
  // Views that need sign-in are not offered.
  EXPECT_EQ(p.js("return [...document.querySelectorAll('nav.views button')].map(b => b.dataset.view);"),
            Json::array({"releases"}));

  // The preferences read the hosting switch and the uplink from the native side.
  p.click(".menu summary");
  p.js(
      "[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Preferences').click(); return "
      "1;");
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#prefs-panel') && !document.querySelector('#pref-hosting').disabled && "
                 "document.querySelector('#prefs-uplink').textContent.startsWith('Uplink ') && "
                 "document.querySelector('#prefs-node').textContent.startsWith('Running')",
                 30))
      << p.text("#prefs-panel");
  EXPECT_EQ(p.js("return document.querySelector('#pref-hosting').checked;"), Json(false));
  const std::string prefs = p.text("#prefs-panel");
  // Nothing measured in a fresh profile: said in words, never as a raw null.
  EXPECT_NE(prefs.find("Uplink not measured yet"), std::string::npos) << prefs;
  for (const char* raw : {"null", "undefined", "NaN", "not available in this build"})
    EXPECT_EQ(prefs.find(raw), std::string::npos) << raw << " in: " << prefs;
  // Each checkbox on a line of its own.
  EXPECT_EQ(p.js("const t = id => document.querySelector(id).getBoundingClientRect().top;"
                 "return t('#prefs-auto-send') > t('#prefs-confirm-signatures') + 5;"),
            Json(true));

  // Reachability for pin checks is the node's own state: switched on, it
  // reads as on when the panel opens again.
  ASSERT_TRUE(p.wait_for("!document.querySelector('#pref-review-peering').disabled", 30)) << p.text("#prefs-panel");
  EXPECT_EQ(p.js("return document.querySelector('#pref-review-peering').checked;"), Json(false));
  p.click("#pref-review-peering");
  ASSERT_TRUE(p.wait_for("document.querySelector('#prefs-panel').textContent.includes('Peered with the network')", 30))
      << p.text("#prefs-panel");
  p.click("#prefs-panel .panel-close");
  p.click(".menu summary");
  p.js(
      "[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Preferences').click(); return "
      "1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('#prefs-panel') && "
                         "!document.querySelector('#pref-review-peering').disabled",
                         30))
      << p.text("#prefs-panel");
  EXPECT_EQ(p.js("return document.querySelector('#pref-review-peering').checked;"), Json(true)) << p.text("#prefs-panel");
}

// The stand-in IPFS node's p2p listeners for the preview protocol, asked
// through its own API (null when the API does not answer).
Json preview_listeners() {
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:15001/api/v0/p2p/ls";
  req.timeout = std::chrono::seconds(10);
  auto r = base::http::Client().send(req);
  if (!r || r->status != 200) return nullptr;
  const Json body = Json::parse(r->body, nullptr, false);
  if (!body.is_object()) return nullptr;
  Json out = Json::array();
  if (body.contains("Listeners") && body["Listeners"].is_array())
    for (const Json& e : body["Listeners"])
      if (e.value("Protocol", "") == "/x/quillmarsh-preview/1") out.push_back(e);
  return out;
}

TEST(Page, HostingSwitchedOnRegistersTheListenerAndTheFooterCounts) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  // Hosting starts an uplink test when one is due: keep it on this machine.
  qm_test::EnvGuard web_app("QM_WEB_APP_BASE", "http://127.0.0.1:9");
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90))
      << p.text("#footer-ipfs");
  EXPECT_EQ(preview_listeners(), Json::array());

  p.click(".menu summary");
  p.js(
      "[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Preferences').click(); return "
      "1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('#pref-hosting') && !document.querySelector('#pref-hosting').disabled",
                         30))
      << p.text("#prefs-panel");
  p.click("#pref-hosting");
  // The switch, then a reconcile: the host runs and the footer counts its streams.
  ASSERT_TRUE(p.wait_for("!document.querySelector('#footer-previews').hidden && "
                         "/^previews 0\\/[1-9][0-9]*$/.test(document.querySelector('#footer-previews').textContent)",
                         60))
      << p.text("#footer-previews") << " | " << p.text("#prefs-panel");
  const std::string footer = p.text("#footer-previews");
  const std::string cap = footer.substr(footer.find('/') + 1);
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('preview_hosting_status')).hosting;"), Json(true));
  EXPECT_TRUE(p.wait_for("document.querySelector('#prefs-panel').textContent.includes('Hosting previews.') && "
                         "document.querySelector('#prefs-uplink').textContent.includes('up to " +
                             cap + " preview stream')",
                         30))
      << p.text("#prefs-panel");

  // The node lists exactly one listener, pointing at the program's loopback host.
  Json listeners;
  EXPECT_TRUE(pump_until(
      [&] {
        listeners = preview_listeners();
        return listeners.is_array() && listeners.size() == 1;
      },
      30))
      << listeners.dump();
  ASSERT_TRUE(listeners.is_array() && listeners.size() == 1) << listeners.dump();
  EXPECT_TRUE(listeners[0].value("ListenAddress", "").starts_with("/p2p/")) << listeners.dump();
  EXPECT_TRUE(listeners[0].value("TargetAddress", "").starts_with("/ip4/127.0.0.1/tcp/")) << listeners.dump();

  // The uplink override through the page: the readout follows the answer, and
  // a value out of bounds is refused with the native side's text.
  p.type("#pref-uplink-override", "800");
  p.click("#pref-uplink-override + button");
  EXPECT_TRUE(p.wait_for("document.querySelector('#prefs-uplink').textContent.startsWith('Uplink 800 kbit/s (set by hand')",
                         30))
      << p.text("#prefs-uplink");
  p.type("#pref-uplink-override", "100000001");
  p.click("#pref-uplink-override + button");
  EXPECT_TRUE(p.wait_for("document.querySelector('#prefs-panel').textContent.includes('Uplink must be between')", 30))
      << p.text("#prefs-panel");
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('preview_uplink_status')).overrideKbits;"), Json(800));
  // Not a number: the page's own rule, gone again once the field changes.
  p.type("#pref-uplink-override", "-5");
  p.click("#pref-uplink-override + button");
  EXPECT_EQ(p.js("return document.querySelector('#prefs-panel').textContent.includes('Enter the uplink in kbit/s, or "
                 "leave it empty to measure it.');"),
            Json(true));
  p.type("#pref-uplink-override", "900");
  EXPECT_EQ(p.js("return document.querySelector('#prefs-panel').textContent.includes('Enter the uplink in kbit/s');"),
            Json(false));

  // Switched off: the listener is closed and the count leaves the footer.
  p.click("#pref-hosting");
  EXPECT_TRUE(p.wait_for("document.querySelector('#footer-previews').hidden", 60)) << p.text("#footer-previews");
  EXPECT_TRUE(pump_until([&] { return preview_listeners() == Json::array(); }, 30)) << preview_listeners().dump();
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('preview_hosting_status')).hosting;"), Json(false));
}

TEST(Page, WalletIsCreatedLockedAndUnlockedThroughThePage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(600);  // the smallest window the program allows
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));
  EXPECT_EQ(p.js("return document.documentElement.scrollWidth <= window.innerWidth + 1;"), Json(true))
      << p.js("return [document.documentElement.scrollWidth, window.innerWidth];");

  p.js("document.querySelector('#wallet-button').focus(); return 1;");
  p.click("#wallet-button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-create')", 30)) << p.text("#wallet-panel");
  // The panel's keys: the first control of its work has the focus, not ×.
  EXPECT_TRUE(p.wait_for("document.activeElement && document.activeElement.id === 'wallet-password'", 10))
      << p.js("return document.activeElement && document.activeElement.outerHTML;");
  // A modal dialog: the page behind is out of reach, and Tab stays inside.
  EXPECT_EQ(p.js("return document.querySelector('main').closest('[inert]') !== null && "
                 "document.querySelector('#wallet-panel').getAttribute('aria-modal');"),
            Json("true"));
  // Six controls (two passwords, create, phrase, import, ×): six Tabs come
  // round to the first again, and Shift+Tab from there goes to × at the end.
  for (int i = 0; i < 6; ++i) p.key(GDK_KEY_Tab);
  EXPECT_EQ(p.js("return document.activeElement.id;"), Json("wallet-password"))
      << p.js("return document.activeElement.outerHTML;");
  p.key(GDK_KEY_Tab);
  EXPECT_EQ(p.js("return document.activeElement.id;"), Json("wallet-password2"));
  p.key(GDK_KEY_Tab, true);
  p.key(GDK_KEY_Tab, true);
  EXPECT_EQ(p.js("return document.activeElement.className;"), Json("panel-close"));
  // The rule is said before anything is typed; a short password is refused
  // by the page itself, and the message goes once the fields are filled.
  EXPECT_NE(p.text("#wallet-password-rule").find("at least 8 characters"), std::string::npos);
  p.type("#wallet-password", "short");
  p.type("#wallet-password2", "short");
  p.click("#wallet-create");
  EXPECT_EQ(p.text("#wallet-panel [role=status]"), "The password needs at least 8 characters.");
  p.type("#wallet-password", "correct horse 1");
  EXPECT_EQ(p.text("#wallet-panel [role=status]"), "");
  EXPECT_EQ(p.js("return document.querySelector('#wallet-password2').value;"), Json("short"));
  p.type("#wallet-password2", "correct horse 1");
  p.click("#wallet-create");
  ASSERT_TRUE(p.wait_for("document.querySelectorAll('#wallet-mnemonic li').length >= 12", 90))
      << p.text("#wallet-panel");
  // The phrase cannot be closed away: neither × nor Escape leaves it until
  // the person says it is written down.
  p.click("#wallet-panel .panel-close");
  p.key(GDK_KEY_Escape);
  shell::testing::pump_for(0.3);
  EXPECT_EQ(p.js("return document.querySelectorAll('#wallet-mnemonic li').length;"), Json(12));
  EXPECT_NE(p.text("#wallet-panel [role=status]").find("cannot be shown again"), std::string::npos)
      << p.text("#wallet-panel");
  EXPECT_EQ(p.js("return document.querySelector('#wallet-phrase-done').disabled;"), Json(true));
  p.click("#wallet-phrase-written");
  // Shown once: leaving the phrase view drops it from the page.
  p.click("#wallet-phrase-done");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-address')", 30)) << p.text("#wallet-panel");
  const std::string address = p.text("#wallet-address");
  EXPECT_EQ(address.size(), 42u) << address;
  EXPECT_EQ(p.js("return document.querySelector('#wallet-mnemonic');"), Json(nullptr));
  EXPECT_TRUE(p.wait_for(
      "document.querySelector('#wallet-button').textContent.startsWith('" + address.substr(0, 6) + "')", 10));

  p.click("#wallet-lock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-unlock')", 30)) << p.text("#wallet-panel");
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).unlocked;"), Json(false));
  EXPECT_EQ(p.text("#wallet-button"), "Wallet locked");

  // A wrong password is refused in words that say what to check, and the panel stays usable.
  p.type("#wallet-unlock-password", "wrong");
  p.click("#wallet-unlock");
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#wallet-unlock') && !document.querySelector('#wallet-unlock').disabled && "
                 "document.querySelector('#wallet-panel [role=status]').textContent !== 'Working…'",
                 60));
  const std::string refused = p.text("#wallet-panel [role=status]");
  EXPECT_TRUE(refused.starts_with("The password did not open the wallet.")) << refused;
  p.type("#wallet-unlock-password", "correct horse 1");
  p.click("#wallet-unlock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-address')", 60)) << p.text("#wallet-panel");
  EXPECT_EQ(p.text("#wallet-address"), address);
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).unlocked;"), Json(true));

  // The unlock redrew the panel: the focus is in it again, Escape (a real
  // key) closes it, and the focus goes back to the wallet button.
  EXPECT_TRUE(p.wait_for("document.activeElement && !!document.activeElement.closest('#wallet-panel')", 10))
      << p.js("return document.activeElement && document.activeElement.outerHTML;");
  p.key(GDK_KEY_Escape);
  EXPECT_TRUE(p.wait_for("!document.querySelector('#wallet-panel')", 10));
  EXPECT_EQ(p.js("return document.activeElement && document.activeElement.id;"), Json("wallet-button"));
  EXPECT_EQ(p.js("return document.querySelector('main').closest('[inert]');"), Json(nullptr));
}

TEST(Page, LibraryChangedAndAnAlbumFolderLinkedWithConsent) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases')", 30));
  const auto lib = p.home / "Music Library";
  const auto outside = p.home / "elsewhere" / "Artist - Album";
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(outside / "CD2");
  std::ofstream(outside / "01 Intro.flac") << "flac data";
  std::ofstream(outside / "CD2" / "02.flac") << "more";
  std::ofstream(outside / "cover.jpg") << "jpeg";

  // The library folder, changed through its panel and the real folder chooser.
  p.click(".menu summary");
  p.js(
      "[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Library folder').click(); "
      "return 1;");
  ASSERT_TRUE(p.wait_for(
      "document.querySelector('#library-root') && document.querySelector('#library-root').textContent !== '…'"));
  p.click("#library-change");
  ASSERT_TRUE(answer_chooser(lib));
  ASSERT_TRUE(p.wait_for("document.querySelector('#library-root').textContent === " + Json(lib.string()).dump(), 60))
      << p.text("#library-panel");
  EXPECT_EQ(p.text("#library-panel [role=status]"), "The library folder is changed.");
  p.click("#library-panel .panel-close");

  // Signed in with a fresh wallet, the upload view is offered.
  EXPECT_EQ(p.js("await window.__QM__.invoke('wallet_create', {password: 'password 1'}); return 1;"), Json(1));
  ASSERT_TRUE(p.sign_in()) << p.js("return document.body.innerText;");
  p.click("nav.views [data-view=upload]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-pick')", 30));

  // A refusal leaves the folder where it is.
  p.click("#upload-pick");
  ASSERT_TRUE(answer_chooser(outside));
  EXPECT_EQ(answer_message(false), "Link into the library");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-phase').textContent === 'Folder selection cancelled.'", 30))
      << p.text("#upload-phase");
  EXPECT_FALSE(std::filesystem::exists(lib / "Artist - Album"));

  // Consent links it: the library gets a folder of the same file data.
  p.click("#upload-pick");
  ASSERT_TRUE(answer_chooser(outside));
  EXPECT_EQ(answer_message(true), "Link into the library");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-phase').textContent === '3 files.'", 60))
      << p.text("#upload-phase");
  EXPECT_EQ(p.text("#upload-folder"), (lib / "Artist - Album").string() + " (linked into the library)");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((outside / "CD2" / "02.flac").c_str(), &a), 0);
  ASSERT_EQ(::stat((lib / "Artist - Album" / "CD2" / "02.flac").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // The form's own checks, in order.
  p.click("#upload-submit");
  EXPECT_EQ(p.text("#upload-note"), "Artist and Album name are required");

  // Submitted: the album is added to the node by its path and pinned, the
  // pins going through the native road when the webview cannot reach the API.
  p.type("#upload-artist", "Artist");
  p.type("#upload-album", "Album");
  p.js(
      "document.querySelector('#upload-format').value = 'FLAC'; document.querySelector('#upload-license').value = 'CC0 "
      "1.0'; return 1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for(
      "document.querySelector('#upload-note').textContent.startsWith('Release uploaded successfully! CID: bafy')", 90))
      << p.text("#upload-note");
  const Json pins = p.js(
      "const r = await window.__QM__.invoke('kubo_http_post', {url: 'http://127.0.0.1:15001/api/v0/pin/ls?names=true', "
      "headers: {}, body: null});"
      "return JSON.parse(new TextDecoder().decode(new Uint8Array(r.body)));");
  EXPECT_NE(pins.dump().find("quillmarsh cover"), std::string::npos) << pins.dump();
  EXPECT_NE(pins.dump().find("quillmarsh album"), std::string::npos) << pins.dump();
}

TEST(Page, UpdatePanelGivesTheReasonAndDiagnosticsReachTheClipboard) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  qm_test::EnvGuard no_appimage("APPIMAGE", std::nullopt);
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#app-version')", 30));
  p.click("#app-version");
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#update-state') && "
                 "!document.querySelector('#update-state').textContent.startsWith('Looking')",
                 90))
      << p.text("#update-panel");
  EXPECT_NE(p.text("#update-state").find("This copy was not started from an AppImage, so it cannot replace itself."),
            std::string::npos)
      << p.text("#update-state");
  EXPECT_EQ(p.js("return document.querySelector('#update-apply');"), Json(nullptr));
  // The reason from the chain's side and the copy's own stand on lines of
  // their own, each ended as a sentence: they never run together.
  EXPECT_NE(p.text("#update-state").find(".\nThis copy was not started"), std::string::npos) << p.text("#update-state");
  EXPECT_EQ(p.js("return getComputedStyle(document.querySelector('#update-state')).whiteSpace;"), Json("pre-line"));
  EXPECT_EQ(p.js("return document.querySelector('#update-state').textContent.split('\\n').every(l => "
                 "/[.!?…]$/.test(l.trim()));"),
            Json(true))
      << p.text("#update-state");

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  p.pointer_click("#diagnostics-copy");
  ASSERT_TRUE(p.wait_for("document.querySelector('#diagnostics-note').textContent !== ''", 30));
  EXPECT_EQ(p.text("#diagnostics-note"), "Copied.");
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_NE(text, nullptr);
  const Json report = Json::parse(text, nullptr, false);
  const std::string raw = text;
  g_free(text);
  ASSERT_TRUE(report.is_object()) << raw;
  EXPECT_EQ(report.value("appVersion", ""), "4.7.15");
  EXPECT_EQ(report.value("routing", ""), "Quillmarsh");
  EXPECT_EQ(report.value("chainId", 0), 42161);
  EXPECT_TRUE(report.contains("flavor"));
  EXPECT_EQ(raw.substr(0, 4), "{\n  ");
  EXPECT_EQ(raw.back(), '\n');
}

TEST(Page, ReleaseFromTheCatalogueDownloadedIntoAFolder) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const qm_test::TempDir work("page-release");
  const DevChain chain;
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#releases-state').textContent.startsWith('The catalogue is empty')", 60))
      << p.text("#releases-state");

  // A release on the node, and in the catalogue with peer text that looks like
  // markup, approved on the ledger.
  const auto album = work / "album";
  std::filesystem::create_directories(album / "CD2");
  std::ofstream(album / "01 Intro.flac") << std::string(70000, 'a');
  std::ofstream(album / "CD2" / "02.flac") << "second track";
  std::ofstream(album / "cover.jpg") << "jpeg";
  const std::string cid = add_to_node(album);
  ASSERT_FALSE(cid.empty());
  // The longest tag the model takes, as one unbroken word.
  const std::string long_tag(64, 'x');
  const Json fields = {{"artist", "AC/DC"},       {"album", "Live: <b>1991</b>"},
                       {"cid", cid},              {"manifest", kManifest},
                       {"format", "FLAC"},        {"tags", {"<img src=x onerror=alert(1)>", long_tag}}};
  ASSERT_TRUE(chain.release(fields, kUploaderKey).contains("tx"));
  p.click("#view-releases .view-head button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release')", 30)) << p.text("#releases-state");
  EXPECT_EQ(p.text("#view-releases .release-title"), "Live: <b>1991</b> — AC/DC");
  EXPECT_EQ(p.js("return document.querySelectorAll('#view-releases .release b, #view-releases .release img').length;"),
            Json(0));
  EXPECT_EQ(p.js("return document.documentElement.scrollWidth <= window.innerWidth + 1;"), Json(true));

  const auto dest = work / "downloads";
  std::filesystem::create_directories(dest);
  // Every text the status line shows, and whether a Stop was offered with it;
  // `stopAt` presses Stop when a text starting with it appears.
  p.js(
      "window.__notes = []; window.__stopAt = null;"
      "const note = document.querySelector('#view-releases .release .note');"
      "new MutationObserver(() => {"
      "  const stop = note.parentElement.querySelector('[data-action=stop-download]');"
      "  window.__notes.push([note.textContent, !!stop]);"
      "  if (stop && window.__stopAt && note.textContent.startsWith(window.__stopAt)) { window.__stopAt = null; "
      "stop.click(); }"
      "}).observe(note, {childList: true, characterData: true, subtree: true}); return 1;");
  const auto download = [&] {
    p.js(
        "[...document.querySelectorAll('#view-releases .release button')].find(b => b.textContent === 'Download to "
        "folder').click(); return 1;");
  };
  const auto note_ends = [&](const std::string& start) {
    return p.wait_for("document.querySelector('#view-releases .release .note').textContent.startsWith(" +
                          Json(start).dump() + ")",
                      60);
  };
  const Json root = p.js("return await window.__QM__.invoke('get_library_root');");
  ASSERT_TRUE(root.is_string()) << root.dump();
  download();
  // The picker opens in the library folder.
  GtkWidget* chooser = shell::testing::wait_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
  ASSERT_NE(chooser, nullptr);
  std::string start;
  pump_until(
      [&] {
        gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        start = f ? f : "";
        g_free(f);
        return start == root.get<std::string>();
      },
      5);
  EXPECT_EQ(start, root.get<std::string>());
  ASSERT_TRUE(answer_chooser(dest));
  ASSERT_TRUE(note_ends("Written")) << p.text("#view-releases .release .note");
  const auto folder = dest / "AC_DC - Live_ _b_1991_b_";
  EXPECT_EQ(p.text("#view-releases .release .note"), "Written 3, skipped 0, of 3. The files are in " + folder.string() + ".");
  EXPECT_EQ(qm_test::slurp(folder / "01 Intro.flac"), std::string(70000, 'a'));
  EXPECT_EQ(qm_test::slurp(folder / "CD2" / "02.flac"), "second track");
  EXPECT_EQ(qm_test::slurp(folder / "cover.jpg"), "jpeg");
  // Files and bytes as they moved, each with a Stop beside them; none left after.
  const Json notes = p.js("return window.__notes;");
  const auto shown = [&](const std::string& text) {
    return std::any_of(notes.begin(), notes.end(), [&](const Json& n) { return n[0] == text && n[1] == true; });
  };
  EXPECT_TRUE(shown("Downloading file 1 of 3 (01 Intro.flac): 0 bytes of 68.4 KiB done…")) << notes.dump();
  EXPECT_TRUE(shown("Downloading file 2 of 3 (CD2/02.flac): 68.4 KiB of 68.4 KiB done…")) << notes.dump();
  EXPECT_EQ(p.js("return !!document.querySelector('[data-action=stop-download]');"), Json(false));

  // The same files again: the native side reports them as already there, and the line says why.
  download();
  ASSERT_TRUE(answer_chooser(dest));
  ASSERT_TRUE(note_ends("Written"));
  EXPECT_EQ(p.text("#view-releases .release .note"), "Written 0, skipped 3, of 3. The files are in " + folder.string() +
                                                         ". Skipped files were already there with the same size.");

  // Stopped while the first file is saved: that file finishes, the others wait.
  const auto dest2 = work / "stopped";
  std::filesystem::create_directories(dest2);
  p.js("window.__stopAt = 'Downloading file 1 of 3'; return 1;");
  download();
  ASSERT_TRUE(answer_chooser(dest2));
  ASSERT_TRUE(note_ends("Stopped")) << p.text("#view-releases .release .note");
  const auto folder2 = dest2 / "AC_DC - Live_ _b_1991_b_";
  EXPECT_EQ(p.text("#view-releases .release .note"),
            "Stopped after 1 of 3 files: written 1, skipped 0. The files are in " + folder2.string() +
                ". Download again to finish: files already there are skipped.");
  EXPECT_EQ(qm_test::slurp(folder2 / "01 Intro.flac"), std::string(70000, 'a'));
  EXPECT_FALSE(std::filesystem::exists(folder2 / "cover.jpg"));
  EXPECT_FALSE(std::filesystem::exists(folder2 / "CD2"));
}

// The same page in a plain WebKit view, without the program's bridge, as a
// browser shows it: it renders, and desktop-only features refuse in words.
TEST(Page, InAPlainBrowserDesktopFeaturesRefuse) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(
      context, "web",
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
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                         shell::content_type_for(asset->path).c_str());
        g_object_unref(stream);
      },
      nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "web");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "web://localhost/index.html");
  ASSERT_TRUE(shell::testing::wait_loaded(view, 30));
  auto js = [&](const std::string& body) { return run_js(view, body, 30); };
  auto wait_for = [&](const std::string& expr) {
    return pump_until([&] { return js("return !!(" + expr + ");") == Json(true); }, 30);
  };
  ASSERT_TRUE(wait_for("document.querySelector('#view-releases h1')"));
  EXPECT_EQ(js("return window.__QM__ === undefined;"), Json(true));
  EXPECT_EQ(js("return document.querySelector('#view-releases h1').textContent;"), Json("Releases"));
  EXPECT_EQ(js("return document.querySelector('#app-version').textContent;"), Json("v4.7.15"));
  // Whether the network's catalogue answers from here or not, the view says
  // where it stands instead of staying blank.
  EXPECT_TRUE(wait_for("document.querySelector('#releases-state').textContent.startsWith('The catalogue ')"))
      << js("return document.querySelector('#releases-state').textContent;");

  const std::string open_menu_item =
      "document.querySelector('.menu summary').click();"
      "[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === NAME).click(); return 1;";
  auto open = [&](const char* name) {
    std::string script = open_menu_item;
    script.replace(script.find("NAME"), 4, Json(name).dump());
    js(script);
  };
  open("Library folder");
  EXPECT_TRUE(
      wait_for("document.querySelector('#library-panel [role=status]').textContent === "
               "'Library folder requires the desktop app.'"))
      << js("return document.querySelector('#library-panel').textContent;");
  js("document.querySelector('#library-panel .panel-close').click(); return 1;");
  open("Wallet");
  EXPECT_TRUE(
      wait_for("document.querySelector('#wallet-panel [role=status]').textContent === "
               "'Quillmarsh wallet requires the desktop app (AppImage).'"));
  gtk_widget_destroy(window);
}

// The node's id as the stand-in IPFS node reports it, as the lower-case hex of
// its bytes with "0x" (base58btc decoded), or "" when the API does not answer.
std::string node_id_hex() {
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:15001/api/v0/id";
  req.timeout = std::chrono::seconds(10);
  auto r = base::http::Client().send(req);
  if (!r || r->status != 200) return "";
  const Json body = Json::parse(r->body, nullptr, false);
  if (!body.is_object() || !body.contains("ID") || !body["ID"].is_string()) return "";
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> bytes;  // big-endian, grown as digits come in
  std::size_t zeros = 0;
  const std::string id = body["ID"].get<std::string>();
  for (char c : id) {
    const auto digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return "";
    if (digit == 0 && bytes.empty()) ++zeros;
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
      carry += *it * 58u;
      *it = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.insert(bytes.begin(), static_cast<unsigned char>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string hex = "0x" + std::string(zeros * 2, '0');
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

TEST(Page, BindingNotOfferedWithoutARegistryAndFillFromPageKeepsToPublicHosts) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(600);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));
  // The binding is signed with the node's own key: the node must be configured.
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90))
      << p.text("#footer-ipfs");
  const auto open_menu_item = [&](const std::string& name) {
    p.click(".menu summary");
    p.js("[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === " + Json(name).dump() +
         ").click(); return 1;");
  };

  // This build has no pinner registry: binding is not offered, locked or not.
  open_menu_item("Preferences");
  ASSERT_TRUE(p.wait_for("document.querySelector('#prefs-binding') && "
                         "document.querySelector('#prefs-binding').textContent.startsWith('This build')",
                         30))
      << p.text("#prefs-panel");
  EXPECT_EQ(p.text("#prefs-binding"), "This build has no pinner registry, so no binding is on chain.");
  EXPECT_EQ(p.js("return document.querySelector('#prefs-bind-node').hidden;"), Json(true));
  p.click("#prefs-panel .panel-close");

  // A wallet created, locked and unlocked through the page.
  p.click("#wallet-button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-create')", 30)) << p.text("#wallet-panel");
  p.type("#wallet-password", "bind password 1");
  p.type("#wallet-password2", "bind password 1");
  p.click("#wallet-create");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-phrase-done')", 90)) << p.text("#wallet-panel");
  p.click("#wallet-phrase-written");
  p.click("#wallet-phrase-done");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-lock')", 30)) << p.text("#wallet-panel");
  p.click("#wallet-lock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-unlock')", 30)) << p.text("#wallet-panel");
  p.type("#wallet-unlock-password", "bind password 1");
  p.click("#wallet-unlock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-address')", 60)) << p.text("#wallet-panel");
  const std::string address = p.text("#wallet-address");
  p.click("#wallet-panel .panel-close");

  // Unlocked, but still nowhere to send a binding: not offered, and no
  // call to unlock either.
  open_menu_item("Preferences");
  ASSERT_TRUE(p.wait_for("document.querySelector('#prefs-binding') && "
                         "document.querySelector('#prefs-binding').textContent.startsWith('This build') && "
                         "!document.querySelector('#prefs-auto-send').disabled",
                         30))
      << p.text("#prefs-panel");
  EXPECT_EQ(p.js("return document.querySelector('#prefs-bind-node').hidden;"), Json(true));
  EXPECT_EQ(p.text("#prefs-bind-note"), "");
  // The same payload the native side gives for this wallet and the page's chain.
  const Json payload_peer = p.js("return (await window.__QM__.invoke('pinner_bind_payload', {wallet: " +
                                 Json(address).dump() + ", chainId: 42161})).peerId;");
  EXPECT_EQ(payload_peer, Json(node_id_hex()));
  p.click("#prefs-panel .panel-close");

  // Fill from page: the native fetch keeps to public https hosts, so a page
  // on a loopback server is refused before any request reaches it.
  qm_test::ScriptedServer server({qm_test::ScriptedServer::answer(
      "200 OK", "<meta property=\"og:title\" content=\"Night Drive, by The Lanterns\">",
      "Content-Type: text/html\r\n")});
  open_menu_item("Sign in");
  ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=upload]')", 60))
      << p.js("return document.body.innerText;");
  p.click("nav.views [data-view=upload]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-fill')", 30));
  // No staff address is compiled into this build: the staff upload is not offered.
  EXPECT_EQ(p.js("return document.querySelector('#upload-staff').hidden;"), Json(true));
  const std::pair<std::string, std::string> refused[] = {
      {server.url("/album/night-drive"), "only https URLs are allowed"},
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/album/night-drive", "URL must use https port 443"},
      {"https://localhost/album/night-drive", "URL points at a private address"},
  };
  for (const auto& [url, message] : refused) {
    p.js("document.querySelector('#upload-fill-note').textContent = ''; return 1;");
    p.type("#upload-page-url", url);
    p.click("#upload-fill");
    EXPECT_TRUE(p.wait_for("document.querySelector('#upload-fill-note').textContent === " + Json(message).dump(), 30))
        << url << ": " << p.text("#upload-fill-note");
  }
  EXPECT_TRUE(server.heads().empty());
  EXPECT_EQ(p.js("return [document.querySelector('#upload-artist').value, "
                 "document.querySelector('#upload-album').value];"),
            Json::array({"", ""}));
}

// A release submitted through the upload form: added to the local node,
// signed by the wallet made in the page, written to the Ceramic node's feed,
// and listed among the person's uploads as pending. With signatures to be
// confirmed, a refusal in the dialog publishes nothing.
TEST(Page, ReleaseUploadedSignedAndListedAsPending) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));

  const std::string address = p.create_wallet("publish pass 1");
  ASSERT_FALSE(address.empty()) << p.text("#wallet-panel");
  ASSERT_TRUE(p.sign_in()) << p.js("return document.body.innerText;");

  // An album folder inside the library: used as it is, no consent asked.
  const Json root = p.js("return await window.__QM__.invoke('get_library_root');");
  ASSERT_TRUE(root.is_string()) << root.dump();
  const std::filesystem::path album = std::filesystem::path(root.get<std::string>()) / "Artist - Signed Album";
  std::filesystem::create_directories(album);
  std::ofstream(album / "01 Opening.flac") << std::string(5000, 'o');
  std::ofstream(album / "cover.jpg") << "jpeg";

  p.click("nav.views [data-view=upload]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-pick')", 30));
  // Enter in a text field submits the form: its check answers, and no
  // folder dialog opens. The message goes once the fields are filled.
  p.type("#upload-artist", "Artist");
  for (const char* field : {"#upload-artist", "#upload-album", "#upload-tags"}) {
    p.js("document.querySelector('#upload-note').textContent = ''; return 1;");
    p.key(field, GDK_KEY_Return);
    GtkWidget* opened = shell::testing::wait_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }, 1);
    EXPECT_EQ(opened, nullptr) << field;
    if (opened) gtk_dialog_response(GTK_DIALOG(opened), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent !== ''", 10)) << field;
    EXPECT_EQ(p.text("#upload-note"), "Artist and Album name are required") << field;
  }
  p.type("#upload-album", "Signed <i>Album</i>");
  EXPECT_EQ(p.text("#upload-note"), "");
  p.click("#upload-pick");
  ASSERT_TRUE(answer_chooser(album));
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-phase').textContent === '2 files.'", 60))
      << p.text("#upload-phase");
  // Sizes in a unit that shows them: the 4-byte cover is not "0.0 MiB".
  EXPECT_NE(p.text(".file-list").find("cover.jpg 4 bytes"), std::string::npos) << p.text(".file-list");
  EXPECT_NE(p.text(".file-list").find("01 Opening.flac 4.9 KiB"), std::string::npos) << p.text(".file-list");
  p.type("#upload-tags", "ambient, live");
  p.js(
      "document.querySelector('#upload-format').value = 'FLAC'; document.querySelector('#upload-license').value = 'CC0 "
      "1.0'; return 1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent.startsWith('Release uploaded')", 120))
      << p.text("#upload-note");
  const std::string note = p.text("#upload-note");
  const std::string prefix = "Release uploaded successfully! CID: ";
  ASSERT_EQ(note.substr(0, prefix.size()), prefix);
  const std::string cid = note.substr(prefix.size());
  EXPECT_EQ(cid.substr(0, 4), "bafy") << note;
  // What happens next, and where to follow it.
  EXPECT_EQ(p.js("return document.querySelector('#upload-next').hidden;"), Json(false));
  EXPECT_NE(p.text("#upload-next").find("awaits moderation"), std::string::npos) << p.text("#upload-next");
  EXPECT_NE(p.text("#upload-next").find("My uploads"), std::string::npos) << p.text("#upload-next");

  // Pressed again, by button or by Enter, the same release is not published twice.
  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent.startsWith('This release is already')", 30))
      << p.text("#upload-note");
  EXPECT_NE(p.text("#upload-note").find(cid), std::string::npos) << p.text("#upload-note");
  p.key("#upload-album", GDK_KEY_Return);
  shell::testing::pump_for(1);
  EXPECT_EQ(p.text("#upload-note").substr(0, 23), "This release is already");

  // The node holds the upload once: a document of the release model whose
  // signature holds under the wallet's capability, as the SDK reads it.
  const Json docs = sdk_documents("release");
  ASSERT_EQ(docs.size(), 1u) << docs.dump();
  EXPECT_TRUE(docs[0].value("verified", false)) << docs.dump();
  EXPECT_EQ(lowercase(docs[0].value("controller", "")), "did:pkh:eip155:42161:" + lowercase(address));
  const Json& doc = docs[0]["content"];
  EXPECT_EQ(doc.value("cid", ""), cid);
  EXPECT_EQ(doc.value("album", ""), "Signed <i>Album</i>");
  EXPECT_EQ(doc.value("status", ""), "pending");
  EXPECT_EQ(doc["tags"], Json::array({"ambient", "live"}));
  EXPECT_EQ(lowercase(doc.value("uploader", "")), lowercase(address)) << doc.dump();
  EXPECT_FALSE(doc.contains("signature")) << doc.dump();
  const Json hash = p.js("const d = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(" +
                         Json(cid).dump() + "))); return '0x' + [...d].map(b => b.toString(16).padStart(2, '0')).join('');");
  EXPECT_EQ(doc.value("contentHash", ""), hash) << doc.dump();

  // The album's chunk manifest is pinned on the node under the release's name,
  // and the signed document names it.
  const std::string manifest = doc.value("manifest", "");
  EXPECT_EQ(manifest.substr(0, 3), "baf") << doc.dump();
  const Json pins = p.js(
      "const r = await window.__QM__.invoke('kubo_http_post', {url: 'http://127.0.0.1:15001/api/v0/pin/ls?names=true', "
      "headers: {}, body: null});"
      "return JSON.parse(new TextDecoder().decode(new Uint8Array(r.body)));");
  ASSERT_TRUE(pins.contains("Keys") && pins["Keys"].contains(manifest)) << pins.dump();
  EXPECT_NE(pins["Keys"][manifest].value("Name", "").find("manifest"), std::string::npos) << pins.dump();
  const Json manifest_body = p.js(
      "const r = await window.__QM__.invoke('kubo_http_post', {url: 'http://127.0.0.1:15001/api/v0/cat?arg=" + manifest +
      "', headers: {}, body: null});"
      "return JSON.parse(new TextDecoder().decode(new Uint8Array(r.body)));");
  EXPECT_EQ(manifest_body.value("root", ""), cid) << manifest_body.dump();
  EXPECT_EQ(manifest_body["files"].size(), 2u) << manifest_body.dump();

  // The uploader's folder is recorded for previews under the release's hash.
  auto recorded = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p.home.path(), ec))
      if (e.path().filename() == "preview-hosting.json") return qm_test::slurp(e.path());
    return std::string();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorded().find(album.string()) == std::string::npos && std::chrono::steady_clock::now() < until)
    shell::testing::pump_for(0.2);
  const std::string state = recorded();
  EXPECT_NE(state.find(album.string()), std::string::npos) << state;
  EXPECT_NE(state.find(hash.get<std::string>().substr(2)), std::string::npos) << state;

  // Listed as the person's own upload, pending; not among the published releases.
  p.click("#upload-next button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#my-uploads-state') && "
                         "!document.querySelector('#my-uploads-state').textContent.startsWith('Loading')",
                         60));
  EXPECT_EQ(p.text("#my-uploads-state"), "1 upload: 1 pending");
  EXPECT_EQ(p.js("return document.querySelector('#my-uploads-pending').hidden;"), Json(false));
  EXPECT_NE(p.text("#my-uploads-pending").find("waits for a moderator"), std::string::npos);
  EXPECT_EQ(p.text("#my-uploads-list .release-title"), "Signed <i>Album</i> — Artist");
  EXPECT_EQ(p.text("#my-uploads-list .tag"), "pending");
  EXPECT_EQ(p.js("return document.querySelectorAll('#my-uploads-list i').length;"), Json(0));
  p.click("nav.views [data-view=releases]");
  p.click("#view-releases .view-head button");
  EXPECT_TRUE(
      p.wait_for("document.querySelector('#releases-state').textContent.startsWith('The catalogue is empty')", 60))
      << p.text("#releases-state");

  // Signatures confirmed in a dialog: signing in again asks, and a refusal
  // leaves the person signed out. Uploads themselves ask nothing of the
  // wallet: the session's key signs them.
  p.click("#wallet-button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#pref-confirm-signatures')", 30)) << p.text("#wallet-panel");
  p.click("#pref-confirm-signatures");
  ASSERT_TRUE(p.wait_for("document.querySelector('#pref-confirm-signatures') && "
                         "document.querySelector('#pref-confirm-signatures').checked",
                         30));
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).confirmSignatures;"), Json(true));
  p.click("#wallet-panel .panel-close");
  p.click("nav.views [data-view=upload]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-submit')", 30));
  p.type("#upload-album", "Second Album");
  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent.startsWith('Release uploaded')", 120))
      << p.text("#upload-note");
  EXPECT_EQ(p.js("return !!document.querySelector('#confirm-wallet-action');"), Json(false));
  EXPECT_EQ(sdk_documents("release").size(), 2u);

  p.click(".menu summary");
  p.js("[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Sign out').click(); return 1;");
  ASSERT_TRUE(p.wait_for("!document.querySelector('nav.views [data-view=my-uploads]')", 30));
  p.click(".menu summary");
  p.js("[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Sign in').click(); return 1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('#confirm-wallet-action')", 60)) << p.js("return document.body.innerText;");
  EXPECT_NE(p.text("#confirm-wallet-action").find("Allow this app to sign a message with the in-app wallet?"),
            std::string::npos);
  // The message itself, as text, so the person sees what they sign.
  EXPECT_NE(p.text("#confirm-wallet-action [data-detail=Message]").find("wants you to sign in"), std::string::npos)
      << p.text("#confirm-wallet-action");
  p.click("#confirm-wallet-action [data-answer=reject]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#signin-panel') && "
                         "document.querySelector('#signin-panel').textContent.includes('rejected')",
                         30))
      << p.js("return document.body.innerText;");
  EXPECT_EQ(p.js("return !!document.querySelector('nav.views [data-view=my-uploads]');"), Json(false));
}

// The Ceramic node's clock runs ahead of the page's: it finds the session's
// capability expired while the page still counts it valid. The upload form
// then says so and asks to sign in again from right there; everything typed
// stays, and after one new sign-in the same form publishes the release.
TEST(Page, SessionTheNodeFoundExpiredAsksToSignInAgainAndTheFormKeepsItsText) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  qm_test::EnvGuard node_clock("QM_STANDIN_CERAMIC_CLOCK_OFFSET", std::to_string(40 * 60));
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));
  const std::string password = "expiry pass 1";
  const std::string address = p.create_wallet(password);
  ASSERT_FALSE(address.empty()) << p.text("#wallet-panel");
  ASSERT_TRUE(p.sign_in()) << p.js("return document.body.innerText;");

  // A kept session whose capability ends in 30 minutes: valid to the page,
  // past its end (and the node's skew) to the node.
  const Json key = p.js("return await window.__QM__.invoke('wallet_export_private_key', {password: " +
                        Json(password).dump() + "});");
  ASSERT_TRUE(key.is_string()) << key.dump();
  const std::time_t ends = std::time(nullptr) + 30 * 60;
  char expires[32];
  std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&ends));
  const Json session = ceramic_sdk({"session", key.get<std::string>(), expires,
                                    "ceramic://*?model=" + catalogue_model("release"),
                                    "ceramic://*?model=" + catalogue_model("edit"),
                                    "ceramic://*?model=" + catalogue_model("format")});
  ASSERT_TRUE(session.contains("session")) << session.dump();
  p.js("localStorage.setItem('quillmarsh.ceramic-session', JSON.stringify({address: " + Json(lowercase(address)).dump() +
       ", session: " + session["session"].dump() + "})); window.__beforeReload = true; return 1;");
  webkit_web_view_reload(p.view);
  ASSERT_TRUE(p.wait_for("!window.__beforeReload && document.querySelector('nav.views [data-view=upload]')", 60))
      << p.js("return document.body.innerText;");

  const Json root = p.js("return await window.__QM__.invoke('get_library_root');");
  ASSERT_TRUE(root.is_string()) << root.dump();
  const std::filesystem::path album = std::filesystem::path(root.get<std::string>()) / "Artist - Kept Text";
  std::filesystem::create_directories(album);
  std::ofstream(album / "01 Opening.flac") << std::string(5000, 'k');
  p.click("nav.views [data-view=upload]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-pick')", 30));
  p.click("#upload-pick");
  ASSERT_TRUE(answer_chooser(album));
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-phase').textContent === '1 file.'", 60))
      << p.text("#upload-phase");
  p.type("#upload-artist", "Artist");
  p.type("#upload-album", "Kept <b>Text</b>");
  p.type("#upload-tags", "night, rain");
  ASSERT_TRUE(p.wait_for("[...document.querySelector('#upload-format').options].some(o => o.value === 'FLAC')", 60))
      << p.text("#upload-format-state");
  p.js("document.querySelector('#upload-format').value = 'FLAC'; "
       "document.querySelector('#upload-license').value = 'CC BY 4.0'; return 1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  const std::string form_state =
      "return ['#upload-artist', '#upload-album', '#upload-tags', '#upload-format', '#upload-license']"
      ".map(s => document.querySelector(s).value).concat(document.querySelector('#upload-folder').textContent);";
  const Json typed = p.js(form_state);

  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note .sign-in-again')", 120)) << p.text("#upload-note");
  EXPECT_NE(p.text("#upload-note").find("the catalogue session has expired: sign in again"), std::string::npos)
      << p.text("#upload-note");
  // Still in the form, still signed in, nothing typed lost, nothing published.
  EXPECT_EQ(p.js("return !!document.querySelector('#view-upload') && "
                 "!!document.querySelector('nav.views [data-view=upload][aria-current=page]');"),
            Json(true));
  EXPECT_EQ(p.js(form_state), typed);
  EXPECT_EQ(sdk_documents("release").size(), 0u);

  // Signing in again from the form: one signature of the unlocked wallet.
  p.click("#upload-note .sign-in-again");
  ASSERT_TRUE(p.wait_for("document.querySelector('#confirm-wallet-action') || "
                         "document.querySelector('#upload-note').textContent.startsWith('Signed in again')",
                         60))
      << p.js("return document.body.innerText;");
  if (p.js("return !!document.querySelector('#confirm-wallet-action');") == Json(true))
    p.click("#confirm-wallet-action [data-answer=allow]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent === 'Signed in again: submit once more.'", 60))
      << p.js("return document.body.innerText;");
  EXPECT_EQ(p.js(form_state), typed);
  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent.startsWith('Release uploaded')", 120))
      << p.text("#upload-note");
  const Json docs = sdk_documents("release");
  ASSERT_EQ(docs.size(), 1u) << docs.dump();
  EXPECT_TRUE(docs[0].value("verified", false)) << docs.dump();
  EXPECT_EQ(docs[0]["content"].value("album", ""), "Kept <b>Text</b>");
  EXPECT_EQ(docs[0]["content"]["tags"], Json::array({"night", "rain"}));
}

// A new person's first walk with the keyboard alone: Tab, Shift+Tab, Enter,
// Space, Escape and typed keys; the native folder chooser is answered as
// GTK's own dialog. Every step must be reachable and must put the focus
// somewhere the next key can go on from.
TEST(Page, NewPersonWalksEveryFlowWithTheKeyboardAlone) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  qm_test::EnvGuard no_appimage("APPIMAGE", std::nullopt);
  const qm_test::TempDir work("page-keys");
  const DevChain chain;
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));
  // Nothing takes the focus at start: the first Tab begins at the top.
  EXPECT_EQ(p.js("return document.activeElement === document.body;"), Json(true)) << p.focus_html();

  // Create a wallet: the panel opens on its first field, the phrase is
  // acknowledged with Space, and Escape closes the panel onto its button.
  ASSERT_TRUE(p.tab_to("#wallet-button")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.activeElement && document.activeElement.id === 'wallet-password'", 30))
      << p.focus_html();
  p.type_keys("keyboard walk 1");
  p.key(GDK_KEY_Tab);
  p.type_keys("keyboard walk 1");
  ASSERT_TRUE(p.tab_to("#wallet-create")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelectorAll('#wallet-mnemonic li').length >= 12", 90))
      << p.text("#wallet-panel");
  ASSERT_TRUE(p.tab_to("#wallet-phrase-written")) << p.focus_html();
  p.key(GDK_KEY_space);
  ASSERT_TRUE(p.tab_to("#wallet-phrase-done")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-address')", 30)) << p.text("#wallet-panel");
  const std::string address = p.text("#wallet-address");
  EXPECT_EQ(address.size(), 42u) << address;
  EXPECT_TRUE(p.wait_for("document.activeElement && !!document.activeElement.closest('#wallet-panel')", 10))
      << p.focus_html();
  p.key(GDK_KEY_Escape);
  ASSERT_TRUE(p.wait_for("!document.querySelector('#wallet-panel')", 10));
  EXPECT_TRUE(p.focused("#wallet-button")) << p.focus_html();

  // Sign in from the menu: Enter opens it and Tab walks its items; the
  // arrows do as a menu's do, from its button too, and wrap round.
  ASSERT_TRUE(p.tab_to(".menu summary")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('.menu').open", 10));
  ASSERT_TRUE(p.tab_to(".menu-list button:nth-child(4)")) << p.focus_html();
  EXPECT_EQ(p.js("return document.activeElement.textContent;"), Json("Sign in"));
  p.key(GDK_KEY_Escape);
  EXPECT_FALSE(p.js("return document.querySelector('.menu').open;").get<bool>());
  EXPECT_TRUE(p.focused(".menu summary")) << p.focus_html();
  p.key(GDK_KEY_Down);
  EXPECT_TRUE(p.js("return document.querySelector('.menu').open;").get<bool>());
  EXPECT_EQ(p.js("return document.activeElement.textContent;"), Json("Wallet"));
  p.key(GDK_KEY_Up);
  EXPECT_EQ(p.js("return document.activeElement.textContent;"), Json("Updates and diagnostics"));
  p.key(GDK_KEY_Up);
  EXPECT_EQ(p.js("return document.activeElement.textContent;"), Json("Sign in"));
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=upload]')", 60))
      << p.js("return document.body.innerText;");
  EXPECT_FALSE(p.js("return document.querySelector('.menu').open;").get<bool>());

  // Upload an album from the library folder: the view's tab, then the form
  // field by field; the folder button opens the chooser with Enter.
  const Json root = p.js("return await window.__QM__.invoke('get_library_root');");
  ASSERT_TRUE(root.is_string()) << root.dump();
  const std::filesystem::path album = std::filesystem::path(root.get<std::string>()) / "Keys - First Album";
  std::filesystem::create_directories(album);
  std::ofstream(album / "01 Typed.flac") << std::string(3000, 't');
  std::ofstream(album / "cover.jpg") << "jpeg";
  ASSERT_TRUE(p.tab_to("nav.views [data-view=upload]")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-artist')", 30));
  // The tab keeps the focus while the view changes under it.
  EXPECT_TRUE(p.focused("nav.views [data-view=upload]")) << p.focus_html();
  ASSERT_TRUE(p.tab_to("#upload-artist")) << p.focus_html();
  p.type_keys("Keys");
  p.key(GDK_KEY_Tab);
  p.type_keys("First Album");
  ASSERT_TRUE(p.tab_to("#upload-format")) << p.focus_html();
  ASSERT_TRUE(p.wait_for("[...document.querySelector('#upload-format').options].some(o => o.value === 'FLAC')", 60))
      << p.text("#upload-format-state");
  p.type_keys("F");
  EXPECT_EQ(p.js("return document.querySelector('#upload-format').value;"), Json("FLAC"));
  ASSERT_TRUE(p.tab_to("#upload-license")) << p.focus_html();
  p.type_keys("C");
  EXPECT_EQ(p.js("return document.querySelector('#upload-license').value;"), Json("CC BY 4.0"));
  ASSERT_TRUE(p.tab_to("#upload-tags")) << p.focus_html();
  p.type_keys("keys, walk");
  ASSERT_TRUE(p.tab_to("#upload-pick")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(answer_chooser(album));
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-phase').textContent === '2 files.'", 60))
      << p.text("#upload-phase");
  // Back from the native dialog, the focus is where it was.
  EXPECT_TRUE(p.wait_for("document.activeElement && document.activeElement.id === 'upload-pick'", 10))
      << p.focus_html();
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  ASSERT_TRUE(p.tab_to("#upload-submit")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent.startsWith('Release uploaded')", 120))
      << p.text("#upload-note");
  EXPECT_TRUE(p.wait_for("document.activeElement && document.activeElement.id === 'upload-submit'", 10))
      << p.focus_html();
  ASSERT_TRUE(p.tab_to("#upload-next button")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('#my-uploads-state') && "
                         "!document.querySelector('#my-uploads-state').textContent.startsWith('Loading')",
                         60));
  EXPECT_EQ(p.text("#my-uploads-state"), "1 upload: 1 pending");
  // The view opened from a button in the last one: its heading has the focus.
  EXPECT_TRUE(p.focused("#main-content h1")) << p.focus_html();
  EXPECT_EQ(p.js("return document.activeElement.textContent;"), Json("My uploads"));

  // Download a published release into a folder: back up to the Releases tab,
  // reload, and the release's own button.
  const auto published = work / "published";
  std::filesystem::create_directories(published);
  std::ofstream(published / "01 Heard.flac") << std::string(40000, 'h');
  std::ofstream(published / "cover.jpg") << "jpeg";
  const std::string cid = add_to_node(published);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(chain
                  .release({{"artist", "Heard"}, {"album", "Before"}, {"cid", cid}, {"manifest", kManifest},
                            {"format", "FLAC"}, {"tags", {"keys"}}},
                           kUploaderKey)
                  .contains("tx"));
  ASSERT_TRUE(p.tab_to("nav.views [data-view=releases]", true)) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases')", 30));
  ASSERT_TRUE(p.tab_to("#view-releases .view-head button")) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release')", 60)) << p.text("#releases-state");
  ASSERT_TRUE(p.tab_to("#view-releases .release .actions button:nth-child(2)")) << p.focus_html();
  EXPECT_EQ(p.js("return document.activeElement.textContent;"), Json("Download to folder"));
  const auto dest = work / "downloads";
  std::filesystem::create_directories(dest);
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(answer_chooser(dest));
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release .note').textContent.startsWith('Written')", 60))
      << p.text("#view-releases .release .note");
  EXPECT_EQ(qm_test::slurp(dest / "Heard - Before" / "01 Heard.flac"), std::string(40000, 'h'));
  EXPECT_TRUE(p.focused("#view-releases .release .actions button:nth-child(2)")) << p.focus_html();

  // The update panel from the version button, closed by Escape onto it again.
  ASSERT_TRUE(p.tab_to("#app-version", true)) << p.focus_html();
  p.key(GDK_KEY_Return);
  ASSERT_TRUE(p.wait_for("document.querySelector('#update-state') && "
                         "!document.querySelector('#update-state').textContent.startsWith('Looking')",
                         90))
      << p.text("#update-panel");
  EXPECT_TRUE(p.focused("#update-panel *")) << p.focus_html();
  EXPECT_NE(p.text("#update-state").find("cannot replace itself"), std::string::npos) << p.text("#update-state");
  p.key(GDK_KEY_Escape);
  ASSERT_TRUE(p.wait_for("!document.querySelector('#update-panel')", 10));
  EXPECT_TRUE(p.focused("#app-version")) << p.focus_html();
}

// Answers the folder chooser with Cancel, as a person who changed their mind.
bool cancel_chooser() {
  GtkWidget* d = shell::testing::wait_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
  if (!d) return false;
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  return true;
}

// The smallest window, peer text made of markup and as long as the release
// model takes, and commands that fail: every reachable view renders inside
// the window, no peer text becomes an element, and the page keeps answering.
TEST(Page, NarrowWindowWithHostilePeerTextAndFailingCommandsStaysUsable) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const qm_test::TempDir work("page-hostile");
  const DevChain chain;
  // Each field at the most its model takes (500 characters of artist or
  // album, 200 of license, 32 tags of 64): a reader refuses more.
  const std::string unbroken(500, 'W');
  std::string spaced;
  for (int i = 0; i < 45; ++i) spaced += "long words ";
  Json tags = Json::array({"<img src=x onerror=\"document.title='owned'\">", std::string(64, 'y'), "<a href=x>t</a>"});
  for (int i = 0; tags.size() < 32; ++i) tags.push_back("tag" + std::to_string(i));
  const auto release = [&](const std::string& id, Json fields) {
    Json data = {{"cid", "bafy" + id}, {"manifest", kManifest}, {"format", "<u>FLAC</u>"}, {"tags", tags}};
    data.update(fields);
    return data;
  };
  Program p(600);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  ASSERT_TRUE(chain.release(release("e1", {{"artist", unbroken},
                                           {"album", "<script>document.title='owned'</script><b>bold</b>"},
                                           {"license", "<i>CC</i>" + std::string(191, 'W')}}),
                            kUploaderKey)
                  .contains("tx"));
  ASSERT_TRUE(chain.release(release("e2", {{"artist", spaced},
                                           {"album", std::string(496, 'W') + "<br>"},
                                           {"license", spaced.substr(0, 200)},
                                           {"tags", {"<a href=x>t</a>"}}}),
                            kUploaderKey)
                  .contains("tx"));
  p.click("#view-releases .view-head button");

  // Elements that reach past the window's right edge, and the page's width.
  const auto overflow = [&] {
    return p.js(
        "const w = document.documentElement.clientWidth; const out = [];"
        "for (const e of document.querySelectorAll('body *')) {"
        "  const r = e.getBoundingClientRect();"
        "  if (r.width > 0 && r.right > w + 1 && !e.closest('[hidden]'))"
        "    out.push(e.tagName + '.' + e.className + '#' + e.id + ' ' + Math.round(r.right));"
        "}"
        "const fits = document.documentElement.scrollWidth <= window.innerWidth + 1;"
        "return fits && out.length === 0 ? '' : JSON.stringify({scrollWidth: document.documentElement.scrollWidth, "
        "innerWidth: window.innerWidth, wide: out.slice(0, 6)});");
  };
  const Json fits = "";
  const std::string peer_elements =
      "return document.querySelectorAll('main b, main i, main u, main br, main img, main script, main a[href=x], "
      ".panel b, .panel img').length;";
  // The panel's focus lands on its first enabled control, as the panel keys
  // put it. Judged when it lands: a control the panel enables once its reads
  // come back (the peering box) may come before it by then.
  const auto watch_panel_focus = [&](const std::string& panel) {
    p.js("window.__panelFocusFirst = null; const on = (e) => {"
         "  const panel = e.target.closest(" + Json(panel).dump() + "); if (!panel) return;"
         "  document.removeEventListener('focusin', on);"
         "  const all = [...panel.querySelectorAll('button, input, select, textarea, a[href], "
         "[tabindex]:not([tabindex=\"-1\"])')].filter(e => !e.disabled && e.getAttribute('aria-hidden') !== "
         "'true' && !e.closest('[hidden]'));"
         "  const first = all.find(e => !e.classList.contains('panel-close')) || all[0];"
         "  window.__panelFocusFirst = !!first && e.target === first;"
         "}; document.addEventListener('focusin', on); return 1;");
  };
  const auto escape = [&] {
    p.js(
        "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return "
        "1;");
  };
  const auto open_menu_item = [&](const std::string& name) {
    p.click(".menu summary");
    EXPECT_TRUE(p.wait_for("document.querySelector('.menu').open", 10));
    EXPECT_EQ(overflow(), fits) << "menu open";
    p.js("[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === " + Json(name).dump() +
         ").click(); return 1;");
    EXPECT_TRUE(p.wait_for("!document.querySelector('.menu').open", 10));
  };

  ASSERT_TRUE(p.wait_for("document.querySelectorAll('#view-releases .release').length === 2", 90))
      << p.text("#releases-state");
  EXPECT_EQ(p.text("#releases-state"), "2 releases");
  EXPECT_EQ(p.js(peer_elements), Json(0));
  EXPECT_NE(p.text("#view-releases").find("<script>document.title='owned'</script><b>bold</b>"), std::string::npos);
  EXPECT_NE(p.js("return document.title;"), Json("owned"));
  EXPECT_EQ(overflow(), fits) << "releases";
  EXPECT_EQ(p.js("const h = document.querySelector('.app-header'); return h.scrollWidth <= h.clientWidth;"),
            Json(true));
  // Halfway down the long list the header and footer are still in view.
  p.js("window.scrollTo(0, (document.documentElement.scrollHeight - window.innerHeight) / 2); return 1;");
  shell::testing::pump_for(0.3);
  EXPECT_EQ(p.js("return window.scrollY > 100 && document.documentElement.scrollHeight - window.innerHeight - "
                 "window.scrollY > 100;"),
            Json(true));
  EXPECT_EQ(p.js("return Math.round(document.querySelector('.app-header').getBoundingClientRect().top);"), Json(0));
  EXPECT_EQ(p.js("return Math.abs(document.querySelector('.app-footer').getBoundingClientRect().bottom - "
                 "window.innerHeight) <= 1;"),
            Json(true));
  p.js("window.scrollTo(0, 0); return 1;");
  // No tooltip in the header: none can linger over the close button of a panel it opens.
  EXPECT_EQ(p.js("return document.querySelectorAll('.app-header [title]').length;"), Json(0));
  // The menu closes on a click outside it, and on Escape with the focus back on its button.
  p.click(".menu summary");
  ASSERT_TRUE(p.wait_for("document.querySelector('.menu').open", 10));
  p.pointer_click("#view-releases h1");
  EXPECT_TRUE(p.wait_for("!document.querySelector('.menu').open", 10));
  p.click(".menu summary");
  ASSERT_TRUE(p.wait_for("document.querySelector('.menu').open", 10));
  p.key(".menu-list button", GDK_KEY_Escape);
  EXPECT_TRUE(p.wait_for("!document.querySelector('.menu').open", 10));
  EXPECT_EQ(p.js("return document.activeElement === document.querySelector('.menu summary');"), Json(true));

  // Each panel: opened from the menu, focused on its first control, inside
  // the window, and closed by Escape.
  for (const auto& [item, panel] : std::vector<std::pair<std::string, std::string>>{{"Wallet", "#wallet-panel"},
                                                                                     {"Library folder", "#library-panel"},
                                                                                     {"Preferences", "#prefs-panel"},
                                                                                     {"Updates and diagnostics", "#update-panel"}}) {
    watch_panel_focus(panel);
    open_menu_item(item);
    ASSERT_TRUE(p.wait_for("document.querySelector(" + Json(panel).dump() + ")", 30)) << item;
    EXPECT_TRUE(p.wait_for("document.activeElement && document.activeElement.closest(" + Json(panel).dump() + ")", 10))
        << item;
    EXPECT_EQ(p.js("return window.__panelFocusFirst;"), Json(true)) << item;
    shell::testing::pump_for(1.0);  // the panel's own reads come back
    EXPECT_EQ(overflow(), fits) << item;
    const std::string shown = p.text(panel);
    for (const char* raw : {"[object Object]", "undefined", "NaN", "{\""})
      EXPECT_EQ(shown.find(raw), std::string::npos) << raw << " in " << item << ": " << shown;
    escape();
    EXPECT_TRUE(p.wait_for("!document.querySelector(" + Json(panel).dump() + ")", 10)) << item;
  }

  // A library folder the native side refuses, through the page's own change
  // button and the real chooser: the command's text, and a panel that works.
  const auto refused = work / ".quillmarsh-ipfs" / "music";
  std::filesystem::create_directories(refused);
  open_menu_item("Library folder");
  ASSERT_TRUE(p.wait_for(
      "document.querySelector('#library-root') && document.querySelector('#library-root').textContent !== '…'"));
  const std::string root_before = p.text("#library-root");
  p.click("#library-change");
  // Busy while the chooser is open: Escape leaves the panel where it is.
  ASSERT_TRUE(p.wait_for("document.querySelector('#library-panel').hasAttribute('aria-busy')", 10));
  escape();
  shell::testing::pump_for(0.3);
  EXPECT_EQ(p.js("return !!document.querySelector('#library-panel');"), Json(true));
  ASSERT_TRUE(answer_chooser(refused));
  ASSERT_TRUE(p.wait_for("!document.querySelector('#library-change').disabled", 30)) << p.text("#library-panel");
  EXPECT_EQ(p.text("#library-panel [role=status]"), "library folder must not be inside the sidecar repo");
  EXPECT_EQ(p.text("#library-root"), root_before);
  // Cancel: said in words, nothing changed.
  p.click("#library-change");
  ASSERT_TRUE(cancel_chooser());
  ASSERT_TRUE(p.wait_for("!document.querySelector('#library-change').disabled", 30));
  EXPECT_EQ(p.text("#library-panel [role=status]"), "Folder selection cancelled.");
  // A deep library folder: its path is one unbroken text, and it still fits.
  auto deep = work / "library";
  for (int i = 0; i < 12; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  p.click("#library-change");
  ASSERT_TRUE(answer_chooser(deep));
  ASSERT_TRUE(p.wait_for("document.querySelector('#library-root').textContent === " + Json(deep.string()).dump(), 60))
      << p.text("#library-panel");
  EXPECT_EQ(overflow(), fits) << "deep library folder";
  // After the native chooser, Escape from the keyboard still closes the panel.
  p.key(GDK_KEY_Escape);
  ASSERT_TRUE(p.wait_for("!document.querySelector('#library-panel')", 10));

  // Signed in: the upload and my-uploads views; moderation and administration
  // need a role this person does not have.
  EXPECT_EQ(p.js("await window.__QM__.invoke('wallet_create', {password: 'password 1'}); return 1;"), Json(1));
  const Json status = p.js("return await window.__QM__.invoke('wallet_status');");
  const std::string address = status.value("address", "");
  ASSERT_EQ(address.size(), 42u) << status.dump();
  const Json key = p.js("return await window.__QM__.invoke('wallet_export_private_key', {password: 'password 1'});");
  ASSERT_TRUE(key.is_string()) << key.dump();
  ASSERT_TRUE(chain.release(release("e3", {{"artist", unbroken}, {"album", "<b>pending</b>"}, {"tags", Json::array()}}),
                            key.get<std::string>(), "none")
                  .contains("streamId"));
  open_menu_item("Sign in");
  ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=upload]')", 60))
      << p.js("return document.body.innerText.slice(0, 2000);");
  EXPECT_EQ(p.js("return [...document.querySelectorAll('nav.views button')].map(b => b.dataset.view);"),
            Json::array({"releases", "upload", "my-uploads"}));
  EXPECT_EQ(overflow(), fits) << "header signed in";
  // At this width the tabs stay on one row and the header as high as one control row.
  EXPECT_EQ(p.js("return new Set([...document.querySelectorAll('nav.views button')].map(b => "
                 "Math.round(b.getBoundingClientRect().top))).size;"),
            Json(1));
  EXPECT_EQ(p.js("return document.querySelector('.app-header').getBoundingClientRect().height < 64;"), Json(true))
      << p.js("return document.querySelector('.app-header').getBoundingClientRect().height;");

  p.click("nav.views [data-view=my-uploads]");
  ASSERT_TRUE(p.wait_for("document.querySelectorAll('#view-my-uploads .release').length === 1", 60))
      << p.text("main");
  EXPECT_EQ(p.js(peer_elements), Json(0));
  EXPECT_EQ(overflow(), fits) << "my-uploads";

  p.click("nav.views [data-view=upload]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-pick')", 30));
  EXPECT_EQ(overflow(), fits) << "upload";
  // The album chooser cancelled: the Part's words, and the form still answers.
  p.click("#upload-pick");
  ASSERT_TRUE(cancel_chooser());
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-phase').textContent === 'Folder selection cancelled.'", 30))
      << p.text("#upload-phase");
  p.click("#upload-submit");
  EXPECT_EQ(p.text("#upload-note"), "Artist and Album name are required");
  EXPECT_EQ(overflow(), fits) << "upload after failures";

  // Back to the releases: the list is still there and its buttons answer.
  p.click("nav.views [data-view=releases]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release')", 10));
  p.js(
      "[...document.querySelectorAll('#view-releases .release button')].find(b => b.textContent === 'Save as "
      "zip').click(); return 1;");
  ASSERT_TRUE(cancel_chooser());  // the save dialog is a chooser too
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#view-releases .release .note').textContent === 'Save cancelled.'", 30))
      << p.text("#view-releases .release .note");
  EXPECT_EQ(overflow(), fits) << "releases at the end";
}

// A release with a content hash that no peer offers: the single stand-in node
// finds no provider, so the native session ends "unavailable"; a play stopped
// while it still searches ends "stopped". At the minimum window width.
TEST(Page, PreviewWithNoPeerIsUnavailableAndStopShowsStopped) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const qm_test::TempDir work("page-preview");
  const DevChain chain;
  const auto journal = work / "kubo.journal";
  qm_test::EnvGuard journal_knob("QM_STANDIN_KUBO_JOURNAL", journal.string());
  // Each line of a provider search comes slowly, so a play is still searching when Stop comes.
  qm_test::EnvGuard slow_knob("QM_STANDIN_KUBO_FINDPROVS_SLOW", "2");
  Program p(600);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  const std::string hash = content_hash_of(kCid);
  ASSERT_EQ(chain.release({{"artist", "Tone <i>Maker</i>"}, {"album", "Sines"}, {"cid", kCid}, {"manifest", kManifest}},
                          kUploaderKey)
                .value("contentHash", ""),
            hash);
  p.click("#view-releases .view-head button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release .preview-button')", 60))
      << p.text("#releases-state");
  auto searches = [&] {
    const std::string lines = std::filesystem::exists(journal) ? qm_test::slurp(journal) : "";
    std::size_t n = 0;
    for (std::size_t at = 0; (at = lines.find("/api/v0/routing/findprovs", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(searches(), 0u);

  // Pointing at the control warms: the native side starts a provider search.
  p.js("document.querySelector('.preview-button').dispatchEvent(new MouseEvent('mouseenter')); return 1;");
  EXPECT_TRUE(pump_until([&] { return searches() >= 1; }, 30)) << qm_test::slurp(journal);

  p.click(".preview-button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#preview-player .preview-state')", 30));
  EXPECT_EQ(p.text("#preview-player .preview-title"), "Tone <i>Maker</i> — Sines");
  EXPECT_EQ(p.js("return document.querySelectorAll('#preview-player i').length;"), Json(0));
  ASSERT_TRUE(p.wait_for("document.querySelector('#preview-player .preview-state').textContent === 'Finding a peer…'", 30))
      << p.text("#preview-player");
  ASSERT_TRUE(p.wait_for("!document.querySelector('#preview-player .preview-head button').disabled", 10));
  p.click("#preview-player .preview-head button");
  EXPECT_TRUE(p.wait_for("document.querySelector('#preview-player .preview-state').textContent === 'Stopped'", 30))
      << p.text("#preview-player");
  EXPECT_EQ(p.js("return document.querySelector('#preview-player .preview-head button').disabled;"), Json(true));

  // Played again to its end: the search finds nobody, and nothing is left to stop.
  p.click(".preview-button");
  EXPECT_TRUE(p.wait_for("document.querySelector('#preview-player .preview-state').textContent === "
                         "'No preview available.'",
                         90))
      << p.text("#preview-player");
  EXPECT_EQ(p.js("return document.querySelector('#preview-player .preview-head button').disabled;"), Json(true));
  EXPECT_EQ(p.js("return document.querySelectorAll('#preview-player .preview-files li').length;"), Json(0));
  EXPECT_EQ(p.js("return document.documentElement.scrollWidth <= window.innerWidth + 1;"), Json(true));
}

// Waits up to `seconds` for a child of the test to end, then kills it.
void reap_or_kill(pid_t pid, double seconds) {
  int status = 0;
  if (!pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// No sound card here: the program's playback goes to `raw` through ALSA's
// file plugin, as 16-bit stereo at 48 kHz.
void play_into_file(const Program& p, const std::filesystem::path& raw) {
  qm_test::write_text(p.home / ".asoundrc",
                      "pcm.qm_raw { type file; slave.pcm \"null\"; file \"" + raw.string() +
                          "\"; format \"raw\" }\n"
                          "pcm.!default { type plug; slave { pcm \"qm_raw\"; format S16_LE; channels 2; rate 48000 } }\n");
}

// A second instance of the program that hosts an album's previews: the
// harness in a network namespace of its own, with its own stand-in node on the
// fixed ports there; both nodes share one network folder, through which the
// page's session reaches it (as tools/preview-two-instances.sh sets it up).
class HostingPeer {
 public:
  HostingPeer(const std::filesystem::path& dir, const std::filesystem::path& net) : out_(dir / "out") {
    std::filesystem::create_directories(dir / "lib");
    int fds[2];
    // Close-on-exec: a process this test starts later (the chain, a tool)
    // would otherwise hold the write end, and the peer would never see its
    // input end. dup2 below clears the flag on the peer's own copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string home = dir.string(), err = (dir / "err").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      ::setenv("QM_STANDIN_NET", net.c_str(), 1);
      const std::string bin = std::string(QM_BIN_DIR) + "/qm-invoke";
      const char* argv[] = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" --script >\"$1\" 2>\"$2\"",
                            bin.c_str(), out_.c_str(), err.c_str(), nullptr};
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~HostingPeer() {
    // Its script ends with its input; it then stops its own node.
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) reap_or_kill(pid_, 30);
  }
  HostingPeer(const HostingPeer&) = delete;
  HostingPeer& operator=(const HostingPeer&) = delete;

  bool send(const Json& line) {
    const std::string text = line.dump() + "\n";
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Its answers so far, one JSON value a line.
  std::vector<Json> answers() const {
    std::vector<Json> out;
    std::istringstream lines(std::filesystem::exists(out_) ? qm_test::slurp(out_) : "");
    for (std::string l; std::getline(lines, l);) out.push_back(Json::parse(l, nullptr, false));
    return out;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// A bootstrap node of the shared network, in a network namespace of its own:
// the hosting peer's node and the program's find a first peer in it at once,
// as nodes on the real network do, instead of waiting out their wait for one.
class BootstrapNode {
 public:
  BootstrapNode(const std::filesystem::path& dir, const std::filesystem::path& net) {
    std::filesystem::create_directories(dir);
    const std::string repo = (dir / "repo").string(), log = (dir / "log").string();
    const std::string bin = std::string(QM_BIN_DIR) + "/kubo";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("IPFS_PATH", repo.c_str(), 1);
      ::setenv("QM_STANDIN_NET", net.c_str(), 1);
      const char* argv[] = {"unshare", "-n", "sh", "-c",
                            "ip link set lo up && \"$0\" init >\"$1\" 2>&1 && exec \"$0\" daemon >>\"$1\" 2>&1",
                            bin.c_str(), log.c_str(), nullptr};
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Its record in the network folder says where it is.
    qm_test::eventually(
        [&] {
          std::error_code ec;
          for (const auto& e : std::filesystem::directory_iterator(net / "peers", ec)) {
            const Json rec = Json::parse(qm_test::slurp(e.path()), nullptr, false);
            if (!rec.is_object() || !rec.contains("Addresses") || rec["Addresses"].empty()) continue;
            address_ = rec["Addresses"][0].get<std::string>() + "/p2p/" + rec.value("ID", "");
            return true;
          }
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (address_.empty()) ADD_FAILURE() << "the bootstrap node did not start: " << qm_test::slurp(dir / "log");
  }
  ~BootstrapNode() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap_or_kill(pid_, 10);
  }
  BootstrapNode(const BootstrapNode&) = delete;
  BootstrapNode& operator=(const BootstrapNode&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A peer hosts an album of two short files: the page's Preview reaches it,
// plays the first file, goes on to the second by itself, and ends there.
TEST(Page, PreviewFromAHostingPeerPlaysEachFileToTheEnd) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  if (qm_test::run_program({"unshare", "-n", "true"}).status != 0) GTEST_SKIP() << "unshare -n is not permitted here";
  const qm_test::TempDir work("page-preview-two");
  const std::string hash = content_hash_of(kCid);
  const std::filesystem::path net = work / "net", album = work / "album";
  std::filesystem::create_directories(net);
  std::filesystem::create_directories(album);
  for (const auto& [name, freq] : {std::pair{"1-low.flac", "440"}, std::pair{"2-high.flac", "660"}})
    ASSERT_EQ(qm_test::run_program({"sox", "-n", "-r", "44100", "-c", "2", (album / name).string(), "synth", "2",
                                    "sine", freq, "vol", "0.5"})
                  .status,
              0);

  const BootstrapNode bootstrap(work / "bootstrap", net);
  ASSERT_FALSE(bootstrap.address().empty());
  const qm_test::EnvGuard bootstrap_peers("IPFS_BOOTSTRAP_ADDRS", bootstrap.address());
  HostingPeer host(work / "host", net);
  ASSERT_TRUE(host.send({{"cmd", "set_library_root"}, {"args", {{"path", (work / "host" / "lib").string()}}}}));
  host.send({{"cmd", "kubo_start"}});
  host.send({{"cmd", "preview_map_record"}, {"args", {{"contentHash", hash}, {"dir", album.string()}}}});
  host.send({{"cmd", "preview_hosting_set"}, {"args", {{"enabled", true}}}});
  host.send({{"cmd", "preview_offers_reconcile"},
             {"args", {{"published", Json::array({hash})}, {"reachability", "reachable"}}}});
  std::vector<Json> answered;
  ASSERT_TRUE(pump_until(
      [&] {
        answered = host.answers();
        return answered.size() >= 5;
      },
      90));
  ASSERT_EQ(answered[4]["ok"]["added"], Json(1)) << Json(answered).dump();

  const DevChain chain;
  qm_test::EnvGuard net_knob("QM_STANDIN_NET", net.string());
  Program p(900);
  ASSERT_NE(p.view, nullptr);
  play_into_file(p, work / "out.raw");
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  ASSERT_TRUE(chain.release({{"artist", "Tones"}, {"album", "Two"}, {"cid", kCid}, {"manifest", kManifest}}, kUploaderKey)
                  .contains("tx"));
  p.click("#view-releases .view-head button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release .preview-button')", 60))
      << p.text("#releases-state");

  // Every state text the player shows, in order, and the file marked with it.
  p.js(
      "window.__seen = []; const note = () => { const s = document.querySelector('#preview-player .preview-state'); "
      "const c = document.querySelector('#preview-player .preview-files [aria-current]'); "
      "const e = [s ? s.textContent : '', c ? c.textContent : '']; const l = window.__seen[window.__seen.length - 1]; "
      "if (!l || l[0] !== e[0] || l[1] !== e[1]) window.__seen.push(e); }; "
      "new MutationObserver(note).observe(document.querySelector('#preview-slot'), "
      "{subtree: true, childList: true, characterData: true, attributes: true}); return 1;");
  p.click(".preview-button");
  const bool ended = p.wait_for(
      "document.querySelector('#preview-player .preview-state').textContent === 'Ended' && "
      "document.querySelector('#preview-player .preview-files [aria-current]') && "
      "document.querySelector('#preview-player .preview-files [aria-current]').textContent.startsWith('2-high.flac')",
      120);
  const Json seen = p.js("return window.__seen;");
  ASSERT_TRUE(ended) << seen.dump() << " | host: " << qm_test::slurp(work / "host" / "err").substr(0, 4000);
  // The first file played to its end, then the second was asked for by the page.
  std::vector<std::string> first, second;
  for (const Json& e : seen) {
    const std::string current = e[1].get<std::string>();
    if (current.starts_with("1-low.flac")) first.push_back(e[0]);
    if (current.starts_with("2-high.flac")) second.push_back(e[0]);
  }
  ASSERT_FALSE(second.empty()) << seen.dump();
  EXPECT_NE(std::find(first.begin(), first.end(), "Playing"), first.end()) << seen.dump();
  EXPECT_NE(std::find(second.begin(), second.end(), "Playing"), second.end()) << seen.dump();
  EXPECT_EQ(second.back(), "Ended") << seen.dump();
  EXPECT_EQ(p.js("return [...document.querySelectorAll('#preview-player .preview-file')].map(b => "
                 "b.firstChild.textContent);"),
            Json({"1-low.flac", "2-high.flac"}));
  EXPECT_EQ(p.js("return document.querySelector('#preview-player .preview-head button').disabled;"), Json(true));
  EXPECT_GT(std::filesystem::exists(work / "out.raw") ? std::filesystem::file_size(work / "out.raw") : 0u, 0u);
}

// Two people, each with their own HOME and node on one network. The first
// adds an album from their program (headless, in a network namespace of its
// own) and hosts its previews; a moderator approves it on the chain. The
// second finds it in their catalogue, downloads it into a folder through
// their own node, which fetches every block from the first person's, and
// plays its preview.
TEST(Page, ReleaseOfOnePersonDownloadedAndPreviewedByAnother) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  if (qm_test::run_program({"unshare", "-n", "true"}).status != 0) GTEST_SKIP() << "unshare -n is not permitted here";
  const qm_test::TempDir work("page-two-people");
  const std::filesystem::path net = work / "net", album = work / "first" / "lib" / "Tones - Moved";
  std::filesystem::create_directories(net);
  std::filesystem::create_directories(album / "extras");
  ASSERT_EQ(qm_test::run_program({"sox", "-n", "-r", "44100", "-c", "2", (album / "1-low.flac").string(), "synth", "1",
                                  "sine", "440", "vol", "0.5"})
                .status,
            0);
  // Larger than one block of the node: a file of several.
  std::string booklet(600 * 1024, '\0');
  for (std::size_t i = 0; i < booklet.size(); ++i) booklet[i] = static_cast<char>(i * 7 % 251);
  qm_test::write_text(album / "booklet.pdf", booklet);
  qm_test::write_text(album / "extras" / "notes.txt", "liner notes");

  const BootstrapNode bootstrap(work / "bootstrap", net);
  ASSERT_FALSE(bootstrap.address().empty());
  const qm_test::EnvGuard bootstrap_peers("IPFS_BOOTSTRAP_ADDRS", bootstrap.address());
  HostingPeer first(work / "first", net);
  first.send({{"cmd", "set_library_root"}, {"args", {{"path", (work / "first" / "lib").string()}}}});
  first.send({{"cmd", "kubo_start"}});
  first.send({{"cmd", "kubo_add_path"}, {"args", {{"path", album.string()}}}});
  std::vector<Json> answered;
  const auto answers_reach = [&](std::size_t n) {
    return pump_until(
        [&] {
          answered = first.answers();
          return answered.size() >= n;
        },
        90);
  };
  ASSERT_TRUE(answers_reach(3)) << Json(answered).dump();
  const std::string cid = answered[2].value("ok", Json::object()).value("cid", "");
  ASSERT_FALSE(cid.empty()) << Json(answered).dump();
  const std::string hash = content_hash_of(cid);
  first.send({{"cmd", "preview_map_record"}, {"args", {{"contentHash", hash}, {"dir", album.string()}}}});
  first.send({{"cmd", "preview_hosting_set"}, {"args", {{"enabled", true}}}});
  first.send({{"cmd", "preview_offers_reconcile"},
              {"args", {{"published", Json::array({hash})}, {"reachability", "reachable"}}}});
  ASSERT_TRUE(answers_reach(6)) << Json(answered).dump();
  ASSERT_EQ(answered[5]["ok"]["added"], Json(1)) << Json(answered).dump();

  // The second person.
  const DevChain chain;
  qm_test::EnvGuard net_knob("QM_STANDIN_NET", net.string());
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  play_into_file(p, work / "out.raw");
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  ASSERT_TRUE(chain.release({{"artist", "Tones"}, {"album", "Moved"}, {"cid", cid}, {"manifest", kManifest},
                             {"format", "FLAC"}},
                            kUploaderKey)
                  .contains("tx"));
  p.click("#view-releases .view-head button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release .preview-button')", 60))
      << p.text("#releases-state");
  EXPECT_EQ(p.text("#view-releases .release-title"), "Moved — Tones");

  const auto dest = work / "second-downloads";
  std::filesystem::create_directories(dest);
  p.js("[...document.querySelectorAll('#view-releases .release button')].find(b => b.textContent === 'Download to "
       "folder').click(); return 1;");
  ASSERT_TRUE(answer_chooser(dest)) << p.text("#view-releases .release .note");
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release .note').textContent.startsWith('Written')", 90))
      << p.text("#view-releases .release .note");
  const auto folder = dest / "Tones - Moved";
  EXPECT_EQ(p.text("#view-releases .release .note"), "Written 3, skipped 0, of 3. The files are in " + folder.string() + ".");
  for (const char* name : {"1-low.flac", "booklet.pdf", "extras/notes.txt"}) {
    ASSERT_TRUE(std::filesystem::exists(folder / name)) << name;
    EXPECT_TRUE(qm_test::slurp(folder / name) == qm_test::slurp(album / name)) << name;
  }

  p.click(".preview-button");
  EXPECT_TRUE(p.wait_for("document.querySelector('#preview-player .preview-state') && "
                         "['Playing', 'Ended'].includes(document.querySelector('#preview-player .preview-state').textContent)",
                         120))
      << p.text("#preview-player") << " | first: " << qm_test::slurp(work / "first" / "err").substr(0, 4000);
  EXPECT_EQ(p.js("return [...document.querySelectorAll('#preview-player .preview-file')].map(b => "
                 "b.firstChild.textContent);"),
            Json({"1-low.flac"}));
  EXPECT_TRUE(pump_until(
      [&] { return std::filesystem::exists(work / "out.raw") && std::filesystem::file_size(work / "out.raw") > 0; }, 30));
}

// The catalogue session made at sign-in outlives the page: a reload takes it
// up again from the page's storage without a signature (the wallet is locked
// by then, so none could be given), and removing the wallet ends it.
TEST(Page, SignInKeptAcrossAReloadAndEndedByRemovingTheWallet) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));
  const std::string password = "session pass 1";
  const std::string address = p.create_wallet(password);
  ASSERT_FALSE(address.empty()) << p.text("#wallet-panel");
  ASSERT_TRUE(p.sign_in()) << p.js("return document.body.innerText;");
  const std::string stored_address =
      "(JSON.parse(localStorage.getItem('quillmarsh.ceramic-session') || '{}').address || null)";
  std::string lower = address;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(p.js("return " + stored_address + ";"), Json(lower));

  EXPECT_EQ(p.js("await window.__QM__.invoke('wallet_lock'); window.__beforeReload = true; return 1;"), Json(1));
  webkit_web_view_reload(p.view);
  ASSERT_TRUE(p.wait_for("!window.__beforeReload && document.querySelector('#wallet-button')", 60));
  ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=my-uploads]')", 60))
      << p.js("return document.body.innerText;");
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).unlocked;"), Json(false));
  EXPECT_EQ(p.js("return [...document.querySelectorAll('.menu-list button')].some(b => b.textContent === 'Sign out');"),
            Json(true));

  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_set_confirm_signatures', {enabled: true}));"), Json(true));
  p.click("#wallet-button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-unlock-password')", 30)) << p.text("#wallet-panel");
  // Removal asks first, with its own password box, and says what is lost.
  p.click("#wallet-remove");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-remove-confirm')", 10)) << p.text("#wallet-panel");
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).exists;"), Json(true));
  const std::string warning = p.text("#wallet-remove-warning");
  EXPECT_NE(warning.find(address), std::string::npos) << warning;
  EXPECT_NE(warning.find("Only its recovery phrase"), std::string::npos) << warning;
  EXPECT_TRUE(p.wait_for("document.activeElement && document.activeElement.id === 'wallet-remove-password'", 10));
  p.type("#wallet-remove-password", password);
  p.click("#wallet-remove-confirm");
  ASSERT_TRUE(p.wait_for("!document.querySelector('nav.views [data-view=my-uploads]')", 60))
      << p.js("return document.body.innerText;");
  EXPECT_EQ(p.js("return " + stored_address + ";"), Json(nullptr));
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).exists;"), Json(false));
  p.click("#wallet-panel .panel-close");

  // A new wallet starts with the default preferences, not the removed one's.
  ASSERT_FALSE(p.create_wallet("next wallet 1").empty()) << p.text("#wallet-panel");
  p.click("#wallet-button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#pref-confirm-signatures')", 30)) << p.text("#wallet-panel");
  EXPECT_EQ(p.js("return [document.querySelector('#pref-confirm-signatures').checked, "
                 "document.querySelector('#pref-auto-send').checked];"),
            Json::array({false, true}));
}

TEST(Page, UploadEditedByItsUploaderShowsTheNewTags) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));

  const std::string address = p.create_wallet("edit pass 1");
  ASSERT_FALSE(address.empty()) << p.text("#wallet-panel");
  ASSERT_TRUE(p.sign_in()) << p.js("return document.body.innerText;");

  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  // The person's upload already in the catalogue, written with the SDK under
  // a session of the same wallet's key.
  const Json key = p.js("return await window.__QM__.invoke('wallet_export_private_key', {password: 'edit pass 1'});");
  ASSERT_TRUE(key.is_string()) << key.dump();
  const std::string cid = kCid;
  const Json hash = p.js("const d = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(" +
                         Json(cid).dump() + "))); return '0x' + [...d].map(b => b.toString(16).padStart(2, '0')).join('');");
  const Json upload = {{"artist", "Artist"},
                       {"album", "Edited Album"},
                       {"format", "FLAC"},
                       {"license", "CC0 1.0"},
                       {"tags", {"old"}},
                       {"cid", cid},
                       {"manifest", kManifest},
                       {"contentHash", hash},
                       {"uploader", address},
                       {"submittedAt", static_cast<long long>(std::time(nullptr))},
                       {"status", "pending"}};
  const Json posted = ceramic_sdk({"signed-document", key.get<std::string>(), catalogue_model("release"), upload.dump(),
                                   "http://127.0.0.1:15101"});
  ASSERT_TRUE(posted.contains("streamId")) << posted.dump();
  p.click("nav.views [data-view=my-uploads]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#my-uploads-list .amend-edit')", 60)) << p.text("#my-uploads-state");
  EXPECT_EQ(p.text("#my-uploads-list .tags"), "old");

  p.click("#my-uploads-list .amend-edit");
  ASSERT_TRUE(p.wait_for("document.querySelector('#my-uploads-list .edit-tags')", 30));
  EXPECT_EQ(p.js("return document.querySelector('#my-uploads-list .edit-tags').value;"), Json("old"));
  p.type("#my-uploads-list .edit-tags", "ambient, <b>live</b>");
  p.type("#my-uploads-list .edit-tracklist", "Opening\nClosing");
  p.click("#my-uploads-list .edit-save");
  // Once published the list is read again: the edit is in the feed, signed by the wallet, and shown.
  ASSERT_TRUE(p.wait_for("[...document.querySelectorAll('#my-uploads-list .tags .tag')].map(t => t.textContent).join('|') "
                         "=== 'ambient|<b>live</b>'",
                         90))
      << p.js("return document.querySelector('#view-my-uploads').innerText;");
  // The edit is a document of the edit model, signed under the same wallet's
  // capability and naming the release's stream.
  const Json edits = sdk_documents("edit");
  ASSERT_EQ(edits.size(), 1u) << edits.dump();
  EXPECT_TRUE(edits[0].value("verified", false)) << edits.dump();
  EXPECT_EQ(lowercase(edits[0].value("controller", "")), "did:pkh:eip155:42161:" + lowercase(address));
  const Json& edit = edits[0]["content"];
  EXPECT_EQ(edit.value("kind", ""), "edit");
  EXPECT_EQ(edit.value("release", ""), posted["streamId"]);
  EXPECT_EQ(edit["tags"], Json::array({"ambient", "<b>live</b>"}));
  EXPECT_EQ(edit["tracklist"], Json::array({"Opening", "Closing"}));
  EXPECT_EQ(p.js("return document.querySelectorAll('#my-uploads-list b').length;"), Json(0));
}

// A Ceramic node's feed on 127.0.0.1, as the real node pages it: positions
// in the event list as resume tokens, and the CORS header that lets the
// page's origin read it. Counts the pages it served; the request for page
// `hold_at` (counting from 1) is answered only once release() is called, so a
// test sees the reader in the middle of the feed for as long as it needs.
class FeedNode {
 public:
  explicit FeedNode(const std::filesystem::path& file, int hold_at = 0) : hold_at_(hold_at) {
    const Json feed = Json::parse(qm_test::slurp(file), nullptr, false);
    if (feed.is_object() && feed["events"].is_array())
      for (const auto& e : feed["events"]) events_.push_back(e.dump());
    server_.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    server_.Get("/ceramic/liveness", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.Get("/ceramic/feed/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (++requests_ == hold_at_) {
        std::unique_lock lock(mutex_);
        released_cv_.wait(lock, [this] { return released_; });
      }
      const auto number = [&](const char* name, std::size_t fallback) {
        const std::string v = req.get_param_value(name);
        return v.empty() ? fallback : static_cast<std::size_t>(std::stoul(v));
      };
      const std::size_t from = std::min(number("resumeAt", 0), events_.size());
      const std::size_t to = std::min(from + number("limit", 100), events_.size());
      std::string body = "{\"events\": [";
      for (std::size_t i = from; i < to; ++i) body += (i > from ? "," : "") + events_[i];
      body += "], \"resumeToken\": \"" + std::to_string(to) + "\"}";
      res.set_content(body, "application/json");
      ++pages_;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FeedNode() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t size() const { return events_.size(); }
  int pages() const { return pages_; }
  int requests() const { return requests_; }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  const int hold_at_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> events_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> pages_{0};
};

// The catalogue worker in the embedded page, under the program's own scheme
// and content-security policy: it reads a catalogue of ten thousand signed
// uploads from a node while the page's own thread goes on answering.
TEST(Page, LargeCatalogueIsReadInTheWorkerWhileThePageAnswers) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const qm_test::TempDir work("page-worker");
  const auto file = work / "catalogue.json";
  // Made with the page's own libraries: a wallet's sign-in capability and a session key signing each upload.
  // One more, first, breaks its model's schema (an artist of 600 characters): it is never listed.
  const auto made = qm_test::run_program({std::string(QM_FRONTEND_DIR) + "/node_modules/.bin/vite-node", "--root",
                                          QM_FRONTEND_DIR, std::string(QM_FRONTEND_DIR) + "/src/test/make-catalogue.ts",
                                          "--", "10000", file.string(), "1"},
                                         {}, {}, std::chrono::minutes(4));
  ASSERT_EQ(made.status, 0) << made.err;
  // The third page is held until the page has been probed: the worker has
  // documents in hand and more to come the whole time.
  constexpr int kHeldPage = 3;
  FeedNode node(file, kHeldPage);
  ASSERT_EQ(node.size(), 10001u);

  std::string worker;
  for (const auto& a : qm_assets::table().assets)
    if (a.path.starts_with("/assets/worker-") && a.path.ends_with(".js")) worker = std::string(a.path);
  ASSERT_FALSE(worker.empty()) << "no worker script in the embedded page";

  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("window.__QM__", 30));
  const Json started = p.js(
      "window.__catalogue = {result: null, models: [], started: performance.now()};"
      "const w = new Worker(" + Json(worker).dump() + ", {type: 'module'});"
      "w.onmessage = (e) => {"
      "  const m = e.data;"
      "  if (m.type === 'model-done') window.__catalogue.models.push([m.model, m.documents]);"
      "  else if (m.type === 'result') window.__catalogue.ms = Math.round(performance.now() - window.__catalogue.started),"
      "    window.__catalogue.result = {releases: m.releases.length, complete: m.complete,"
      "    pending: m.releases.filter(r => r.status === 'pending').length, first: m.releases[0]?.album};"
      "  else if (m.type === 'error') window.__catalogue.result = {error: m.message};"
      "};"
      "w.onerror = (e) => { window.__catalogue.result = {error: 'worker: ' + (e.message || 'did not start')}; };"
      "w.postMessage({type: 'load', id: 1, endpoint: " + Json(node.url()).dump() + "});"
      "return 1;");
  ASSERT_EQ(started, Json(1)) << started.dump();

  // While the worker reads, the page answers a click and a round trip through
  // the native side. Probed once the worker has been served its first page
  // and before the held one is answered, however busy the machine is.
  ASSERT_TRUE(shell::testing::pump_until([&] { return node.pages() >= 1; }, 240))
      << "requests: " << node.requests() << ", " << p.js("return window.__catalogue.result;").dump();
  int answered_while_loading = 0;
  for (int i = 0; i < 5; ++i) {
    const Json probe = p.js(
        "const b = document.createElement('button'); let clicked = false;"
        "b.onclick = () => { clicked = true; }; document.body.append(b); b.click(); b.remove();"
        "const status = await window.__QM__.invoke('wallet_status', {});"
        "return {clicked, answered: typeof status === 'object', loading: window.__catalogue.result === null};",
        30);
    ASSERT_TRUE(probe.is_object()) << probe.dump();
    EXPECT_EQ(probe["clicked"], Json(true));
    EXPECT_EQ(probe["answered"], Json(true));
    EXPECT_EQ(probe["loading"], Json(true)) << p.js("return window.__catalogue.result;").dump();
    if (probe["loading"] == Json(true)) ++answered_while_loading;
    EXPECT_LT(node.pages(), kHeldPage);
    shell::testing::pump_for(0.1);
  }
  node.release();

  ASSERT_TRUE(p.wait_for("window.__catalogue.result !== null", 280)) << "pages served: " << node.pages();
  const Json result = p.js("return window.__catalogue.result;");
  EXPECT_EQ(result.value("releases", -1), 10000) << result.dump();
  EXPECT_EQ(result.value("pending", -1), 10000) << result.dump();
  EXPECT_EQ(result.value("complete", false), true) << result.dump();
  EXPECT_EQ(result.value("first", ""), "album0") << result.dump();
  std::cout << "catalogue worker: " << p.js("return window.__catalogue.ms;").dump() << " ms for "
            << node.size() << " documents, " << answered_while_loading << " probes answered while it read\n";
  EXPECT_EQ(p.js("return window.__catalogue.models;"), Json::parse(R"([["release", 10000], ["edit", 0], ["format", 0]])"));
}

// The engine's own Ed25519, which the catalogue worker verifies sessions
// with: present in the page's WebCrypto, and of one mind with the worker's
// JavaScript on signatures that hold and ones that do not. Signatures at the
// edges of the standard never reach it: this engine takes a scalar of L or
// more (printed here), and a small-order key as the key stops its web process,
// so the worker refuses both before asking.
TEST(Page, CatalogueSignaturesVerifiedByTheEnginesOwnEd25519) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("window.__QM__", 30));
  // Key, message, signature (hex) and the verdict; null where the worker refuses before the engine sees it.
  const Json cases = Json::parse(R"([["good","ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c","6120646f63756d656e74207369676e6564206279206974732073657373696f6e206b6579","d3a0de4e2dc628ff93b5888811888af3580de2c65b6cd6363f3c8db3d26699f21ea29a8c9fbc789cb7b5d09094a45aadeb96b8d6947408889da67ff04d997c01",true],["R changed","ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c","6120646f63756d656e74207369676e6564206279206974732073657373696f6e206b6579","d3a0de4f2dc628ff93b5888811888af3580de2c65b6cd6363f3c8db3d26699f21ea29a8c9fbc789cb7b5d09094a45aadeb96b8d6947408889da67ff04d997c01",false],["s changed","ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c","6120646f63756d656e74207369676e6564206279206974732073657373696f6e206b6579","d3a0de4e2dc628ff93b5888811888af3580de2c65b6cd6363f3c8db3d26699f21ea29a8c9fbc789cb6b5d09094a45aadeb96b8d6947408889da67ff04d997c01",false],["other message","ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c","6020646f63756d656e74207369676e6564206279206974732073657373696f6e206b6579","d3a0de4e2dc628ff93b5888811888af3580de2c65b6cd6363f3c8db3d26699f21ea29a8c9fbc789cb7b5d09094a45aadeb96b8d6947408889da67ff04d997c01",false],["other key","1398f62c6d1a457c51ba6a4b5f3dbd2f69fca93216218dc8997e416bd17d93ca","6120646f63756d656e74207369676e6564206279206974732073657373696f6e206b6579","d3a0de4e2dc628ff93b5888811888af3580de2c65b6cd6363f3c8db3d26699f21ea29a8c9fbc789cb7b5d09094a45aadeb96b8d6947408889da67ff04d997c01",false],["s + L","ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c","6120646f63756d656e74207369676e6564206279206974732073657373696f6e206b6579","d3a0de4e2dc628ff93b5888811888af3580de2c65b6cd6363f3c8db3d26699f20b7690e9b91f8bf48d52c833739e39c2eb96b8d6947408889da67ff04d997c11",null]])");
  Json verdicts = p.js(
      "const bytes = (h) => { const b = new Uint8Array(h.length / 2); for (let i = 0; i < b.length; i++) b[i] = parseInt(h.substr(2 * i, 2), 16); return b; };"
      "const out = {};"
      "for (const [name, key, message, signature] of " + cases.dump() + ") {"
      "  try {"
      "    const k = await crypto.subtle.importKey('raw', bytes(key), {name: 'Ed25519'}, false, ['verify']);"
      "    out[name] = await crypto.subtle.verify('Ed25519', k, bytes(signature), bytes(message));"
      "  } catch (e) { out[name] = 'threw ' + e.name; }"
      "}"
      "return JSON.stringify(out);");
  ASSERT_TRUE(verdicts.is_string()) << verdicts.dump();
  verdicts = Json::parse(verdicts.get<std::string>(), nullptr, false);
  for (const auto& c : cases) {
    const std::string name = c[0];
    if (c[4].is_boolean()) EXPECT_EQ(verdicts[name], c[4]) << name << ": " << verdicts.dump();
    else std::cout << "the engine alone on " << name << ": " << verdicts[name].dump() << "\n";
  }
}

}  // namespace

// The node bound to the wallet on the development chain through the
// Preferences panel: with auto-send off the bind asks first (a refusal sends
// nothing), with it on it goes unasked; the registry then reports the node;
// with the chain down the panel says so and nothing is sent.
TEST(Page, NodeBoundOnTheChainAsksOnlyWhenAutoSendIsOff) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  DevChain chain;
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90))
      << p.text("#footer-ipfs");
  const std::string address = p.create_wallet("chain bind 1");
  ASSERT_FALSE(address.empty()) << p.text("#wallet-panel");
  chain.fund(address);
  const auto sent = [&] { return chain.rpc("eth_getTransactionCount", Json::array({address, "latest"})); };
  const auto open_prefs = [&] {
    p.click(".menu summary");
    p.js("[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Preferences').click(); "
         "return 1;");
    return p.wait_for("document.querySelector('#prefs-bind-node') && !document.querySelector('#prefs-bind-node').disabled "
                      "&& !document.querySelector('#prefs-auto-send').disabled",
                      30);
  };
  const std::string note_settled = "document.querySelector('#prefs-bind-note').textContent !== 'Binding…' && "
                       "document.querySelector('#prefs-bind-note').textContent !== ''";

  ASSERT_TRUE(open_prefs()) << p.text("#prefs-panel");
  ASSERT_TRUE(p.wait_for("document.querySelector('#prefs-binding').textContent.startsWith('On chain')", 30))
      << p.text("#prefs-binding");
  EXPECT_EQ(p.text("#prefs-binding"), "On chain: the wallet is not bound to a node.");
  // Auto-send off: the bind asks, and a refusal sends nothing.
  EXPECT_EQ(p.js("return document.querySelector('#prefs-auto-send').checked;"), Json(true));
  p.click("#prefs-auto-send");
  const auto auto_send_is = [&](bool on) {
    return pump_until(
        [&] { return p.js("return (await window.__QM__.invoke('wallet_status')).autoSendRewards;") == Json(on); }, 30);
  };
  ASSERT_TRUE(auto_send_is(false));
  p.click("#prefs-bind-node");
  ASSERT_TRUE(p.wait_for("document.querySelector('#confirm-wallet-action')", 60)) << p.text("#prefs-bind-note");
  EXPECT_NE(p.text("#confirm-wallet-action").find("Allow this app to send a transaction from the in-app wallet?"),
            std::string::npos);
  // What would be sent: a call of bind on the registry, with no value.
  EXPECT_EQ(p.text("#confirm-wallet-action [data-detail=Value]"), "0 ETH");
  EXPECT_EQ(p.text("#confirm-wallet-action [data-detail=Data]").rfind("0x1ef2d761", 0), 0u)
      << p.text("#confirm-wallet-action");
  EXPECT_EQ(p.text("#confirm-wallet-action [data-detail=To]").size(), 42u) << p.text("#confirm-wallet-action");
  p.click("#confirm-wallet-action [data-answer=reject]");
  ASSERT_TRUE(p.wait_for(note_settled, 60));
  EXPECT_EQ(p.text("#prefs-bind-note"), "The bind was declined, so it was not sent.");
  EXPECT_EQ(sent(), Json("0x0"));

  // Auto-send on: the bind and the candidate commitment go unasked.
  p.click("#prefs-auto-send");
  ASSERT_TRUE(auto_send_is(true));
  p.click("#prefs-bind-node");
  ASSERT_TRUE(p.wait_for(note_settled, 120));
  EXPECT_EQ(p.js("return !!document.querySelector('#confirm-wallet-action');"), Json(false));
  // The peer id in the form people know it from, its bytes kept beside it.
  EXPECT_EQ(p.js("return document.querySelector('#prefs-bind-note .peer-id').dataset.hex;"), Json(node_id_hex()))
      << p.text("#prefs-bind-note");
  EXPECT_EQ(p.text("#prefs-bind-note .peer-id").rfind("12D3KooW", 0), 0u) << p.text("#prefs-bind-note");
  ASSERT_TRUE(p.wait_for("document.querySelector('#prefs-binding').textContent === 'On chain: the wallet is bound to "
                         "this node.'",
                         30))
      << p.text("#prefs-binding");
  EXPECT_EQ(sent(), Json("0x2"));  // one bind, one commitment

  // The chain gone: the panel says so, and nothing is sent.
  chain.stop();
  p.click("#prefs-bind-node");
  ASSERT_TRUE(p.wait_for(note_settled, 60));
  EXPECT_EQ(p.text("#prefs-bind-note").rfind("The chain cannot be reached", 0), 0u) << p.text("#prefs-bind-note");
  EXPECT_EQ(p.js("return !!document.querySelector('#confirm-wallet-action');"), Json(false));
}

namespace {

// One start of the program as a process of its own: this test binary again,
// running one phase of PageInstance.Phase in the given HOME (WebKit and GLib
// take their folders once a process, so each start needs its own). `given`
// reaches the phase; answers what the phase wrote, or null when it failed.
Json run_instance(const std::string& phase, const std::filesystem::path& home, const Json& given = Json::object()) {
  const qm_test::TempDir out_dir("page-instance");
  const auto out = out_dir / "out.json";
  const auto r = qm_test::run_program(
      {"/proc/self/exe", "--gtest_filter=PageInstance.Phase"}, {},
      {{"QM_PAGE_PHASE", phase}, {"QM_PAGE_HOME", home.string()}, {"QM_PAGE_GIVEN", given.dump()},
       {"QM_PAGE_OUT", out.string()}},
      std::chrono::minutes(5));
  const bool passed = r.status == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos;
  if (!passed) {
    ADD_FAILURE() << "phase " << phase << " failed:\n" << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
    return Json();
  }
  return std::filesystem::exists(out) ? Json::parse(qm_test::slurp(out), nullptr, false) : Json::object();
}

// The local Ceramic node's event log in a HOME, where the program keeps it.
std::filesystem::path ceramic_log_in(const std::filesystem::path& home) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home, ec))
    if (e.path().filename() == "standin-events.jsonl") return e.path();
  return {};
}

// An album of one file uploaded through the upload form, as the person does
// it, with the wallet unlocked and signed in.
void upload_through_page(Program& p, const std::string& title, const std::string& tags) {
  const Json root = p.js("return await window.__QM__.invoke('get_library_root');");
  ASSERT_TRUE(root.is_string()) << root.dump();
  const std::filesystem::path album = std::filesystem::path(root.get<std::string>()) / ("Artist - " + title);
  std::filesystem::create_directories(album);
  std::ofstream(album / "01 Opening.flac") << title << std::string(5000, 'o');
  p.click("nav.views [data-view=upload]");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-pick') && !document.querySelector('#upload-pick').disabled", 30));
  p.type("#upload-album", "");
  p.click("#upload-pick");
  ASSERT_TRUE(answer_chooser(album));
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-phase').textContent === '1 file.'", 60))
      << p.text("#upload-phase");
  p.type("#upload-artist", "Artist");
  p.type("#upload-album", title);
  p.type("#upload-tags", tags);
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-format-state').textContent === '' && "
                         "[...document.querySelector('#upload-format').options].some(o => o.value === 'FLAC')",
                         60))
      << p.text("#upload-format-state");
  p.js("document.querySelector('#upload-format').value = 'FLAC'; "
       "document.querySelector('#upload-license').value = 'CC0 1.0'; return 1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for("document.querySelector('#upload-note').textContent.startsWith('Release uploaded')", 120))
      << p.text("#upload-note");
}

constexpr const char* kOtherKey = "0x7777777777777777777777777777777777777777777777777777777777777777";

}  // namespace

// The person's program, started again and again as the catalogue test asks.
TEST(PageInstance, Phase) {
  const char* phase_env = std::getenv("QM_PAGE_PHASE");
  if (!phase_env) GTEST_SKIP() << "run by Page.CatalogueSignedInOnceReadByASecondInstance";
  const std::string phase = phase_env;
  const Json given = Json::parse(std::getenv("QM_PAGE_GIVEN"), nullptr, false);
  Json out = Json::object();
  const std::string password = "instance pass 1";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Program p(1100, std::filesystem::path(std::getenv("QM_PAGE_HOME")));
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-button')", 30));
  const std::string kept_session = "localStorage.getItem('quillmarsh.ceramic-session')";
  const auto signed_in = [&] { return p.js("return !!document.querySelector('nav.views [data-view=my-uploads]');"); };

  if (phase == "sign-in") {
    out["address"] = p.create_wallet(password);
    ASSERT_TRUE(p.sign_in()) << p.js("return document.body.innerText;");
    const Json key = p.js("return await window.__QM__.invoke('wallet_export_private_key', {password: " +
                          Json(password).dump() + "});");
    ASSERT_TRUE(key.is_string()) << key.dump();
    out["key"] = key;
  } else if (phase == "upload") {
    // Signed in from the kept session: no signature asked, the wallet still locked.
    ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=my-uploads]')", 60))
        << p.js("return document.body.innerText;");
    EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).unlocked;"), Json(false));
    EXPECT_EQ(p.js("return !!document.querySelector('#confirm-wallet-action');"), Json(false));
    const std::string address = given.value("address", "");
    // An upload names the album key, which needs the unlocked wallet.
    EXPECT_EQ(p.js("await window.__QM__.invoke('wallet_unlock', {password: " + Json(password).dump() +
                   "}); await new Promise(r => setTimeout(r, 500)); return 1;"),
              Json(1));

    ASSERT_NO_FATAL_FAILURE(upload_through_page(p, "Kept Session Album", "first"));
    const Json docs = sdk_documents("release");
    ASSERT_EQ(docs.size(), 1u) << docs.dump();
    const std::string stream = docs[0].value("streamId", "");
    out["document"] = docs[0]["content"];

    // The uploader's edit, through the page.
    p.click("nav.views [data-view=my-uploads]");
    ASSERT_TRUE(p.wait_for("document.querySelector('#my-uploads-list .amend-edit')", 60)) << p.text("#my-uploads-state");
    p.click("#my-uploads-list .amend-edit");
    ASSERT_TRUE(p.wait_for("document.querySelector('#my-uploads-list .edit-tags')", 30));
    p.type("#my-uploads-list .edit-tags", "edited, by uploader");
    p.click("#my-uploads-list .edit-save");
    ASSERT_TRUE(p.wait_for("[...document.querySelectorAll('#my-uploads-list .tags .tag')].map(t => t.textContent)"
                           ".join('|') === 'edited|by uploader'",
                           90))
        << p.js("return document.querySelector('#view-my-uploads').innerText;");

    // Written by others: an edit and a format under another wallet's session,
    // an upload that names this person as uploader, and this person's own
    // edit altered after it was signed.
    const auto now = static_cast<long long>(std::time(nullptr));
    const Json other_edit = {{"kind", "edit"},   {"release", stream}, {"tags", {"hijacked"}}, {"tracklist", Json::array()},
                             {"cover", nullptr}, {"editor", given.value("otherAddress", "")}, {"editedAt", now}};
    EXPECT_TRUE(ceramic_sdk({"signed-document", kOtherKey, catalogue_model("edit"), other_edit.dump(),
                             "http://127.0.0.1:15101"})
                    .contains("streamId"));
    const Json other_format = {{"kind", "format"}, {"release", stream}, {"format", "WAV"}, {"cid", kCid},
                               {"uploader", given.value("otherAddress", "")}, {"submittedAt", now}};
    EXPECT_TRUE(ceramic_sdk({"signed-document", kOtherKey, catalogue_model("format"), other_format.dump(),
                             "http://127.0.0.1:15101"})
                    .contains("streamId"));
    Json forged = out["document"];
    forged["album"] = "Forged Album";
    forged["cid"] = kCid;
    forged["contentHash"] = content_hash_of(kCid);
    EXPECT_TRUE(ceramic_sdk({"signed-document", kOtherKey, catalogue_model("release"), forged.dump(),
                             "http://127.0.0.1:15101"})
                    .contains("streamId"));
    out["forged"] = forged;
    Json own_edit = other_edit;
    own_edit["tags"] = {"signed"};
    own_edit["editor"] = address;
    own_edit["editedAt"] = now + 1;
    Json altered = own_edit;
    altered["tags"] = {"altered"};
    // The node refuses the altered one: its signature does not verify.
    EXPECT_NE(ceramic_sdk({"altered-document", given.value("key", ""), catalogue_model("edit"), own_edit.dump(),
                           altered.dump(), "http://127.0.0.1:15101"})
                  .value("refused", "")
                  .find("does not verify"),
              std::string::npos);
    // None of them counts here either.
    p.click("#view-my-uploads .view-head button");
    shell::testing::pump_for(3);
    ASSERT_TRUE(p.wait_for("[...document.querySelectorAll('#my-uploads-list .tags .tag')].map(t => t.textContent)"
                           ".join('|') === 'edited|by uploader'",
                           60))
        << p.js("return document.querySelector('#view-my-uploads').innerText;");
    EXPECT_EQ(p.js("return document.querySelectorAll('#my-uploads-list .release').length;"), Json(1));
  } else if (phase == "second") {
    // Another person: their own wallet, not signed in; the releases view.
    EXPECT_EQ(signed_in(), Json(false));
    EXPECT_FALSE(p.create_wallet(password).empty());
    ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ceramic').textContent === 'Ceramic: live'", 90));
    p.click("#view-releases .view-head button");
    ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release')", 60)) << p.text("#releases-state");
    shell::testing::pump_for(2);
    out["titles"] = p.js("return [...document.querySelectorAll('#view-releases .release-title')].map(e => e.textContent);");
    out["tags"] = p.js("return [...document.querySelectorAll('#view-releases .release .tags .tag')].map(e => e.textContent);");
    out["meta"] = p.js("return [...document.querySelectorAll('#view-releases .release-meta')].map(e => e.textContent);");
  } else if (phase == "expired") {
    ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=my-uploads]')", 60));
    // A session whose capability has ended, kept as the page keeps one: the
    // next start takes it as no session, and asks to sign in again.
    const Json expired = ceramic_sdk({"session", given.value("key", ""), "2020-01-08T00:00:00Z",
                                      "ceramic://*?model=" + catalogue_model("release"),
                                      "ceramic://*?model=" + catalogue_model("edit"),
                                      "ceramic://*?model=" + catalogue_model("format")});
    ASSERT_TRUE(expired.contains("session")) << expired.dump();
    p.js("localStorage.setItem('quillmarsh.ceramic-session', JSON.stringify({address: " +
         Json(lowercase(given.value("address", ""))).dump() + ", session: " + expired["session"].dump() +
         "})); window.__beforeReload = true; return 1;");
    webkit_web_view_reload(p.view);
    ASSERT_TRUE(p.wait_for("!window.__beforeReload && document.querySelector('#wallet-button')", 60));
    shell::testing::pump_for(3);
    EXPECT_EQ(signed_in(), Json(false));
    EXPECT_EQ(p.js("return " + kept_session + ";"), Json(nullptr));
    p.click(".menu summary");
    EXPECT_EQ(p.js("return [...document.querySelectorAll('.menu-list button')].some(b => b.textContent === 'Sign "
                   "in');"),
              Json(true));
    p.click(".menu summary");
    // Signing in again: one signature of the unlocked wallet.
    EXPECT_EQ(p.js("await window.__QM__.invoke('wallet_unlock', {password: " + Json(password).dump() +
                   "}); return 1;"),
              Json(1));
    ASSERT_TRUE(p.sign_in()) << p.js("return document.body.innerText;");
    EXPECT_NE(p.js("return " + kept_session + ";"), Json(nullptr));
  } else if (phase == "admin-roles" || phase == "moderate" || phase == "uploads" || phase == "uploader-view" ||
             phase == "chain-down") {
    // The staff and uploader steps of the moderation test, as `given` lists
    // them: each step a view, an action on a release or a person, and what
    // the page must then say.
    ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=my-uploads]')", 60))
        << p.js("return document.body.innerText;");
    EXPECT_EQ(p.js("await window.__QM__.invoke('wallet_unlock', {password: " + Json(password).dump() +
                   "}); await new Promise(r => setTimeout(r, 500)); return 1;"),
              Json(1));
    p.js(R"JS(
      window.__rowOf = (list, album) => [...document.querySelectorAll(list + ' li')].find(
          li => (li.querySelector('.release-title strong, .release-title') || {}).textContent?.startsWith(album));
      return 1;)JS");
    // A transaction asks every time: the person allows it.
    const auto allow = [&] {
      if (!p.wait_for("document.querySelector('#confirm-wallet-action')", 60)) return false;
      const bool says = p.text("#confirm-wallet-action").find("Allow this app to send a transaction") != std::string::npos;
      p.click("#confirm-wallet-action [data-answer=allow]");
      return says && p.wait_for("!document.querySelector('#confirm-wallet-action')", 10);
    };
    const auto open_view = [&](const std::string& view) {
      p.click("nav.views [data-view=" + view + "]");
    };
    for (const Json& step : given["steps"]) {
      const std::string what = step.value("do", "");
      SCOPED_TRACE(step.dump());
      if (what == "promote") {
        open_view("administration");
        ASSERT_TRUE(p.wait_for("document.querySelector('#admin-moderator-address')", 60)) << p.text("main");
        p.type("#admin-moderator-address", step.value("address", ""));
        p.click("#admin-promote");
        ASSERT_TRUE(allow()) << p.text("main");
        ASSERT_TRUE(p.wait_for("[...document.querySelectorAll('#admin-moderators li')].some(li => "
                               "li.dataset.address.toLowerCase() === " +
                                   Json(lowercase(step.value("address", ""))).dump() + ")",
                               60))
            << p.text("#view-administration");
      } else if (what == "retire") {
        open_view("administration");
        const std::string format = step.value("format", "");
        ASSERT_TRUE(p.wait_for("document.querySelector('#admin-formats li[data-format=\"" + format + "\"] button')", 60))
            << p.text("main");
        p.click("#admin-formats li[data-format=\"" + format + "\"] button");
        ASSERT_TRUE(allow());
        ASSERT_TRUE(p.wait_for("!document.querySelector('#admin-formats li[data-format=\"" + format + "\"]')", 60))
            << p.text("#view-administration");
        // The upload form no longer offers it.
        open_view("upload");
        ASSERT_TRUE(p.wait_for("document.querySelector('#upload-format-state') && "
                               "document.querySelector('#upload-format-state').textContent === ''",
                               60));
        out["formats"] = p.js("return [...document.querySelector('#upload-format').options].map(o => o.value);");
      } else if (what == "upload") {
        ASSERT_NO_FATAL_FAILURE(upload_through_page(p, step.value("album", ""), "moderated"));
        const std::string note = p.text("#upload-note");
        out[step.value("album", "")] = content_hash_of(note.substr(note.rfind(' ') + 1));
      } else if (what == "act") {
        // A moderator's or an administrator's action on a release in the queue.
        open_view(step.value("view", "moderation"));
        const std::string row = "window.__rowOf('#moderation-list', " + Json(step.value("album", "")).dump() + ")";
        const std::string button = row + ".querySelector('[data-action=" + step.value("action", "") + "]')";
        ASSERT_TRUE(p.wait_for(row + " && " + button, 60)) << p.text("#view-moderation");
        p.js(button + ".click(); return 1;");
        ASSERT_TRUE(allow()) << p.text("#view-moderation");
        ASSERT_TRUE(p.wait_for("!" + row + " || " + row + ".dataset.state === " + Json(step.value("state", "")).dump(),
                               90))
            << p.text("#view-moderation");
      } else if (what == "challenge") {
        open_view("my-uploads");
        const std::string row = "window.__rowOf('#my-uploads-list', " + Json(step.value("album", "")).dump() + ")";
        ASSERT_TRUE(p.wait_for(row + " && " + row + ".querySelector('[data-action=challenge]')", 60))
            << p.text("#view-my-uploads");
        p.js(row + ".querySelector('[data-action=challenge]').click(); return 1;");
        ASSERT_TRUE(allow());
        ASSERT_TRUE(p.wait_for(row + ".dataset.state === 'challenged'", 90)) << p.text("#view-my-uploads");
        out["challenged"] = p.js("return " + row + ".querySelector('.ledger-state').textContent;");
      } else if (what == "claim") {
        open_view("moderation");
        ASSERT_TRUE(p.wait_for("document.querySelector('#moderation-credits').textContent === " +
                                   Json(step.value("before", "")).dump(),
                               60))
            << p.text("#view-moderation");
        p.click("#moderation-claim");
        ASSERT_TRUE(allow());
        ASSERT_TRUE(p.wait_for("document.querySelector('#moderation-credits').textContent === 'Unclaimed reward "
                               "credits: 0'",
                               60))
            << p.text("#view-moderation");
      } else if (what == "list") {
        // What this person's releases view lists, after a reload.
        open_view("releases");
        p.click("#view-releases .view-head button");
        ASSERT_TRUE(p.wait_for("!document.querySelector('#releases-state').textContent.startsWith('Loading')", 60));
        shell::testing::pump_for(1);
        out["listed"] = p.js("return [...document.querySelectorAll('#view-releases .release-title')].map(e => "
                             "e.textContent);");
        out["releasesState"] = p.text("#releases-state");
      } else if (what == "stop-chain") {
        ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=administration]')", 60));
        ::kill(-step.value("pid", 0), SIGTERM);
        // Gone once its port no longer answers (the process itself is the test's to reap).
        ASSERT_TRUE(pump_until([&] { return !httplib::Client(step.value("url", "")).Get("/"); }, 30));
      } else if (what == "promote-refused") {
        // With the chain gone: the flow says so, and asks the wallet nothing.
        open_view("administration");
        ASSERT_TRUE(p.wait_for("document.querySelector('#admin-moderator-address')", 60)) << p.text("main");
        p.type("#admin-moderator-address", step.value("address", ""));
        p.click("#admin-promote");
        ASSERT_TRUE(p.wait_for("document.querySelector('#admin-moderators-note').textContent !== ''", 60));
        shell::testing::pump_for(1);
        EXPECT_EQ(p.js("return !!document.querySelector('#confirm-wallet-action');"), Json(false));
        out["promoteNote"] = p.text("#admin-moderators-note");
      } else {
        FAIL() << "no step " << what;
      }
    }
  } else {
    FAIL() << "no phase " << phase;
  }
  qm_test::write_text(std::getenv("QM_PAGE_OUT"), out.dump());
}

// A person signs in once and the program, started again, still has the
// session; their upload and their edit reach a second person's program (its
// own HOME and wallet) once a moderator approves it, while what others wrote
// about the release, a forged upload in the person's name and an altered
// event are left out; an ended session asks to sign in again.
TEST(Page, CatalogueSignedInOnceReadByASecondInstance) {
  const DevChain chain;
  const qm_test::TempDir first("page-first"), second("page-second");
  const std::string other_address = ceramic_sdk({"address", kOtherKey}).value("address", "");

  const Json signed_in = run_instance("sign-in", first.path());
  ASSERT_TRUE(signed_in.contains("key")) << signed_in.dump();
  const Json uploaded = run_instance(
      "upload", first.path(),
      {{"address", signed_in["address"]}, {"key", signed_in["key"]}, {"otherAddress", other_address}});
  ASSERT_TRUE(uploaded.contains("document")) << uploaded.dump();

  // A moderator approves the upload; the forged one is approved too, as far
  // as the ledger goes: its record names the person and its CID.
  for (const Json& doc : {uploaded["document"], uploaded["forged"]}) {
    const auto r = qm_test::run_program({"node", DevChain::tools_dir() + "/chain/catalogue-release.mjs", "--document",
                                         doc.dump(), "--rpc", chain.url(), "--ledger",
                                         chain.contract("moderationLedger")},
                                        {}, {{"QM_CONTRACTS_DIR", QM_CONTRACTS_DIR}}, std::chrono::minutes(2));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The second person's node has what the network delivered: the same events.
  const auto log = ceramic_log_in(first.path());
  ASSERT_FALSE(log.empty());
  const auto second_log = second.path() / std::filesystem::relative(log, first.path());
  std::filesystem::create_directories(second_log.parent_path());
  std::filesystem::copy_file(log, second_log);

  const Json seen = run_instance("second", second.path());
  EXPECT_EQ(seen["titles"], Json::array({"Kept Session Album — Artist"})) << seen.dump();
  EXPECT_EQ(seen["tags"], Json::array({"edited", "by uploader"})) << seen.dump();
  EXPECT_EQ(seen.dump().find("WAV"), std::string::npos) << seen.dump();

  const Json again = run_instance("expired", first.path(), {{"address", signed_in["address"]}, {"key", signed_in["key"]}});
  EXPECT_TRUE(again.is_object());
}

// The network's staff on the development chain, each person in a program of
// their own: an administrator promotes two moderators and retires a format
// the upload form then no longer offers; an uploader's two releases are
// approved and rejected; the approved one is listed for the uploader, the
// rejected one is not; a second review agrees, the uploader challenges the
// rejection, the administrator resolves it; the agreed approval is settled
// after its window and its moderator claims the credit; with the chain gone
// the administration and the releases view say so.
TEST(Page, ModeratedOnTheChainByStaffInProgramsOfTheirOwn) {
  const qm_test::TempDir admin("page-admin"), mod1("page-mod1"), mod2("page-mod2"), uploader("page-uploader");
  std::map<std::string, Json> people;
  for (const auto& [name, home] : {std::pair{"admin", &admin}, {"mod1", &mod1}, {"mod2", &mod2}, {"uploader", &uploader}}) {
    people[name] = run_instance("sign-in", home->path());
    ASSERT_TRUE(people[name].contains("address")) << name;
  }
  DevChain chain({"--admin", people["admin"].value("address", "")});
  for (auto& [name, who] : people) chain.fund(who.value("address", ""));
  const auto steps = [](Json list) { return Json{{"steps", std::move(list)}}; };
  // What one person's node got from the uploader's: the catalogue's events.
  const auto deliver = [&](const qm_test::TempDir& to) {
    const auto log = ceramic_log_in(uploader.path());
    ASSERT_FALSE(log.empty());
    const auto there = to.path() / std::filesystem::relative(log, uploader.path());
    std::filesystem::create_directories(there.parent_path());
    std::filesystem::copy_file(log, there, std::filesystem::copy_options::overwrite_existing);
  };
  const auto decision = [&](const std::string& content_hash) {
    const Json r = chain.rpc("eth_call", Json::array({{{"to", chain.contract("moderationLedger")},
                                                        {"data", "0x5c164624" + content_hash.substr(2)}},
                                                       "latest"}));
    const std::string hex = r.is_string() ? r.get<std::string>() : "";
    // The record's first two words: its state and the outcome in force.
    return hex.size() >= 2 + 128 ? std::pair{std::stoi(hex.substr(2 + 62, 2), nullptr, 16), hex[2 + 127] == '1'}
                                 : std::pair{-1, false};
  };

  const Json roles = run_instance("admin-roles", admin.path(),
                                  steps({{{"do", "promote"}, {"address", people["mod1"]["address"]}},
                                         {{"do", "promote"}, {"address", people["mod2"]["address"]}},
                                         {{"do", "retire"}, {"format", "WAV"}}}));
  EXPECT_EQ(roles["formats"], Json::array({"", "FLAC", "MP3 320", "MP3 V0"})) << roles.dump();

  const Json uploads = run_instance("uploads", uploader.path(),
                                    steps({{{"do", "upload"}, {"album", "Approved Album"}},
                                           {{"do", "upload"}, {"album", "Rejected Album"}}}));
  const std::string approved = uploads.value("Approved Album", ""), rejected = uploads.value("Rejected Album", "");
  ASSERT_EQ(approved.size(), 66u) << uploads.dump();
  ASSERT_EQ(rejected.size(), 66u) << uploads.dump();
  ASSERT_NO_FATAL_FAILURE(deliver(mod1));
  ASSERT_NO_FATAL_FAILURE(deliver(mod2));
  ASSERT_NO_FATAL_FAILURE(deliver(admin));

  const Json first = run_instance("moderate", mod1.path(),
                                  steps({{{"do", "act"}, {"album", "Approved Album"}, {"action", "approve"}, {"state", "decided"}},
                                         {{"do", "act"}, {"album", "Rejected Album"}, {"action", "reject"}, {"state", "decided"}}}));
  ASSERT_TRUE(first.is_object());
  // States: 1 decided, 2 agreed, 4 challenged, 5 settled.
  EXPECT_EQ(decision(approved), std::pair(1, true));
  EXPECT_EQ(decision(rejected), std::pair(1, false));
  const Json listed = run_instance("uploader-view", uploader.path(), steps({{{"do", "list"}}}));
  EXPECT_EQ(listed["listed"], Json::array({"Approved Album — Artist"})) << listed.dump();

  ASSERT_TRUE(run_instance("moderate", mod2.path(),
                           steps({{{"do", "act"}, {"album", "Approved Album"}, {"action", "agree"}, {"state", "confirmed"}},
                                  {{"do", "act"}, {"album", "Rejected Album"}, {"action", "agree"}, {"state", "confirmed"}}}))
                  .is_object());
  EXPECT_EQ(decision(approved), std::pair(2, true));
  EXPECT_EQ(decision(rejected), std::pair(2, false));
  const Json challenged =
      run_instance("uploader-view", uploader.path(), steps({{{"do", "challenge"}, {"album", "Rejected Album"}}, {{"do", "list"}}}));
  EXPECT_EQ(challenged["listed"], Json::array({"Approved Album — Artist"})) << challenged.dump();
  EXPECT_EQ(decision(rejected), std::pair(4, false));
  ASSERT_TRUE(run_instance("moderate", admin.path(),
                           steps({{{"do", "act"}, {"album", "Rejected Album"}, {"action", "resolve-approve"}, {"state", "settled"}}}))
                  .is_object());
  EXPECT_EQ(decision(rejected), std::pair(5, true));

  // A week and a day later the agreed approval can be settled, and credits its moderators.
  chain.rpc("evm_increaseTime", Json::array({8 * 86400}));
  chain.rpc("evm_mine", Json::array());
  ASSERT_TRUE(run_instance("moderate", mod1.path(),
                           steps({{{"do", "act"}, {"album", "Approved Album"}, {"action", "settle"}, {"state", "settled"}},
                                  {{"do", "claim"}, {"before", "Unclaimed reward credits: 1"}}}))
                  .is_object());
  EXPECT_EQ(decision(approved), std::pair(5, true));
  const std::string mod1_word = std::string(24, '0') + lowercase(people["mod1"].value("address", "")).substr(2);
  EXPECT_EQ(chain.rpc("eth_call", Json::array({{{"to", chain.contract("moderationLedger")}, {"data", "0x4e4403d2" + mod1_word}},
                                               "latest"})),
            Json("0x" + std::string(63, '0') + "1"));  // claimed: one credit
  const Json final_list = run_instance("uploader-view", uploader.path(), steps({{{"do", "list"}}}));
  EXPECT_EQ(final_list["listed"], Json::array({"Approved Album — Artist", "Rejected Album — Artist"})) << final_list.dump();

  // The chain gone while the administrator's program runs: each flow says
  // so in its own words, and nothing is asked of the wallet.
  const Json down = run_instance("chain-down", admin.path(),
                                 steps({{{"do", "stop-chain"}, {"pid", chain.pid}, {"url", chain.url()}},
                                        {{"do", "promote-refused"}, {"address", people["uploader"]["address"]}},
                                        {{"do", "list"}}}));
  EXPECT_NE(down.value("promoteNote", "").find("the chain cannot be reached"), std::string::npos) << down.dump();
  EXPECT_NE(down.value("promoteNote", "").find("Nothing was changed."), std::string::npos) << down.dump();
  EXPECT_EQ(down.value("releasesState", "").rfind("The chain cannot be reached", 0), 0u) << down.dump();
  EXPECT_EQ(down["listed"], Json::array()) << down.dump();
}
