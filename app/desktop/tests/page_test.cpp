// The real page in the real WebKitGTK window, with the program's command
// handler, its state objects and the stand-in nodes: what a person sees at
// start without a click, and the wallet driven through the page's own controls.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/http.hpp"
#include "desktop/config.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/lib.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "qm_assets.hpp"
#include "shell/assets.hpp"
#include "shell/builder.hpp"
#include "support.hpp"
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

  explicit Program(int width) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    states = lib::create_states();
    shell::Builder builder;
    builder.facility(lib::opener_facility());
    builder.facility(lib::dialog_facility());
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
    if (view) webkit_web_view_stop_loading(view);
    lib::stop_sidecars(*states.ceramic, *states.kubo);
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
};

// The open toplevel dialog of a type, once it is mapped.
template <class Check>
GtkWidget* wait_dialog(Check is_kind, double seconds = 30) {
  GtkWidget* found = nullptr;
  pump_until(
      [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (is_kind(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        g_list_free(all);
        return found != nullptr;
      },
      seconds);
  return found;
}

// Answers the folder chooser as a person who opened `folder` and pressed Select.
bool answer_chooser(const std::filesystem::path& folder) {
  GtkWidget* d = wait_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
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
  GtkWidget* d = wait_dialog([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); });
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

  p.click("#wallet-button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-create')", 30)) << p.text("#wallet-panel");
  // The panel's keys: the first control has the focus.
  EXPECT_EQ(p.js("return document.activeElement && document.activeElement.className;"), Json("panel-close"));
  p.type("#wallet-password", "correct horse 1");
  p.type("#wallet-password2", "correct horse 1");
  p.click("#wallet-create");
  ASSERT_TRUE(p.wait_for("document.querySelectorAll('#wallet-mnemonic li').length >= 12", 90))
      << p.text("#wallet-panel");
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

  // A wrong password is refused with the native side's text, and the panel stays usable.
  p.type("#wallet-unlock-password", "wrong");
  p.click("#wallet-unlock");
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#wallet-unlock') && !document.querySelector('#wallet-unlock').disabled && "
                 "document.querySelector('#wallet-panel [role=status]').textContent !== 'Working…'",
                 60));
  EXPECT_NE(p.text("#wallet-panel [role=status]"), "");
  p.type("#wallet-unlock-password", "correct horse 1");
  p.click("#wallet-unlock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-address')", 60)) << p.text("#wallet-panel");
  EXPECT_EQ(p.text("#wallet-address"), address);
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).unlocked;"), Json(true));

  // Escape closes the panel when it is not busy.
  p.js(
      "document.querySelector('#wallet-panel').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: "
      "true})); return 1;");
  EXPECT_TRUE(p.wait_for("!document.querySelector('#wallet-panel')", 10));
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
  p.click(".menu summary");
  p.js("[...document.querySelectorAll('.menu-list button')].find(b => b.textContent === 'Sign in').click(); return 1;");
  ASSERT_TRUE(p.wait_for("document.querySelector('nav.views [data-view=upload]')", 60))
      << p.js("return document.body.innerText;");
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
  p.click("#upload-submit");
  ASSERT_TRUE(p.wait_for(
      "document.querySelector('#upload-note').textContent.startsWith('Added to the local IPFS node: bafy')", 90))
      << p.text("#upload-note");
  EXPECT_NE(p.text("#upload-note").find(", cover bafk"), std::string::npos) << p.text("#upload-note");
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
  const auto feed = work / "feed.json";
  std::ofstream(feed) << R"({"events": []})";
  qm_test::EnvGuard feed_knob("QM_STANDIN_CERAMIC_FEED", feed.string());
  Program p(1100);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#releases-state').textContent.startsWith('The catalogue is empty')", 60))
      << p.text("#releases-state");

  // A release on the node, and in the catalogue with peer text that looks like markup.
  const auto album = work / "album";
  std::filesystem::create_directories(album / "CD2");
  std::ofstream(album / "01 Intro.flac") << std::string(70000, 'a');
  std::ofstream(album / "CD2" / "02.flac") << "second track";
  std::ofstream(album / "cover.jpg") << "jpeg";
  const auto added = qm_test::run_program({std::string(QM_BIN_DIR) + "/kubo", "--api", "/ip4/127.0.0.1/tcp/15001",
                                           "add", "--cid-version=1", "-Q", "-r", album.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string cid = added.out;
  while (!cid.empty() && std::isspace(static_cast<unsigned char>(cid.back()))) cid.pop_back();
  const std::string long_tag(10000, 'x');
  std::ofstream(feed) << Json{{"events", Json::array({Json{{"id", "e1"},
                                                           {"data",
                                                            {{"artist", "AC/DC"},
                                                             {"album", "Live: <b>1991</b>"},
                                                             {"cid", cid},
                                                             {"format", "FLAC"},
                                                             {"tags", {"<img src=x onerror=alert(1)>", long_tag}}}}}})}}
                             .dump();
  p.click("#view-releases .view-head button");
  ASSERT_TRUE(p.wait_for("document.querySelector('#view-releases .release')", 30)) << p.text("#releases-state");
  EXPECT_EQ(p.text("#view-releases .release-title"), "Live: <b>1991</b> — AC/DC");
  EXPECT_EQ(p.js("return document.querySelectorAll('#view-releases .release b, #view-releases .release img').length;"),
            Json(0));
  EXPECT_EQ(p.js("return document.documentElement.scrollWidth <= window.innerWidth + 1;"), Json(true));

  const auto dest = work / "downloads";
  std::filesystem::create_directories(dest);
  p.js(
      "[...document.querySelectorAll('#view-releases .release button')].find(b => b.textContent === 'Download to "
      "folder').click(); return 1;");
  ASSERT_TRUE(answer_chooser(dest));
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#view-releases .release .note').textContent.startsWith('Written')", 60))
      << p.text("#view-releases .release .note");
  EXPECT_EQ(p.text("#view-releases .release .note"), "Written 3, skipped 0, of 3.");
  const auto folder = dest / "AC_DC - Live_ _b_1991_b_";
  EXPECT_EQ(qm_test::slurp(folder / "01 Intro.flac"), std::string(70000, 'a'));
  EXPECT_EQ(qm_test::slurp(folder / "CD2" / "02.flac"), "second track");
  EXPECT_EQ(qm_test::slurp(folder / "cover.jpg"), "jpeg");

  // The same files again: the native side reports them as already there.
  p.js(
      "[...document.querySelectorAll('#view-releases .release button')].find(b => b.textContent === 'Download to "
      "folder').click(); return 1;");
  ASSERT_TRUE(answer_chooser(dest));
  ASSERT_TRUE(
      p.wait_for("document.querySelector('#view-releases .release .note').textContent.startsWith('Written')", 60));
  EXPECT_EQ(p.text("#view-releases .release .note"), "Written 0, skipped 3, of 3.");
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

// A release with a content hash that no peer offers: the single stand-in node
// finds no provider, so the native session ends "unavailable"; a play stopped
// while it still searches ends "stopped". At the minimum window width.
TEST(Page, PreviewWithNoPeerIsUnavailableAndStopShowsStopped) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const qm_test::TempDir work("page-preview");
  const std::string hash = "0x" + std::string(62, '0') + "cd";
  const auto feed = work / "feed.json";
  std::ofstream(feed) << Json{{"events", Json::array({Json{{"id", "e1"},
                                                           {"data",
                                                            {{"artist", "Tone <i>Maker</i>"},
                                                             {"album", "Sines"},
                                                             {"cid", "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"},
                                                             {"contentHash", hash}}}}})}}
                             .dump();
  qm_test::EnvGuard feed_knob("QM_STANDIN_CERAMIC_FEED", feed.string());
  const auto journal = work / "kubo.journal";
  qm_test::EnvGuard journal_knob("QM_STANDIN_KUBO_JOURNAL", journal.string());
  // Each line of a provider search comes slowly, so a play is still searching when Stop comes.
  qm_test::EnvGuard slow_knob("QM_STANDIN_KUBO_FINDPROVS_SLOW", "2");
  Program p(600);
  ASSERT_NE(p.view, nullptr);
  ASSERT_TRUE(shell::testing::wait_loaded(p.view, 30));
  ASSERT_TRUE(p.wait_for("document.querySelector('#footer-ipfs').textContent === 'IPFS: live'", 90));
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

}  // namespace
