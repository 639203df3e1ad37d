// The real page in the real WebKitGTK window, with the program's command
// handler, its state objects and the stand-in nodes: what a person sees at
// start without a click, and the wallet driven through the page's own controls.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "desktop/config.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/lib.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "qm_assets.hpp"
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
    const Json v = js("const e = document.querySelector(" + Json(selector).dump() + "); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "<missing " + selector + ">";
  }
  // Types into an input as a person would: value set, input event fired.
  void type(const std::string& selector, const std::string& value) {
    js("const e = document.querySelector(" + Json(selector).dump() + "); e.value = " + Json(value).dump() +
       "; e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  }
  void click(const std::string& selector) {
    js("document.querySelector(" + Json(selector).dump() + ").click(); return 1;");
  }
};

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
  EXPECT_TRUE(p.wait_for("document.querySelector('#releases-state').textContent.startsWith('The catalogue is empty')", 60))
      << p.text("#releases-state");
  // Preview hosting is not in this build: no count in the footer.
  EXPECT_EQ(p.js("return document.querySelector('#footer-previews').hidden;"), Json(true));
  // The page's fonts are the bundled ones, loaded from the application origin.
  EXPECT_EQ(p.js("await document.fonts.ready; return document.fonts.check('16px \"IBM Plex Sans\"');"), Json(true));
  // Views that need sign-in are not offered.
  EXPECT_EQ(p.js("return [...document.querySelectorAll('nav.views button')].map(b => b.dataset.view);"),
            Json::array({"releases"}));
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
  ASSERT_TRUE(p.wait_for("document.querySelectorAll('#wallet-mnemonic li').length >= 12", 90)) << p.text("#wallet-panel");
  // Shown once: leaving the phrase view drops it from the page.
  p.click("#wallet-phrase-done");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-address')", 30)) << p.text("#wallet-panel");
  const std::string address = p.text("#wallet-address");
  EXPECT_EQ(address.size(), 42u) << address;
  EXPECT_EQ(p.js("return document.querySelector('#wallet-mnemonic');"), Json(nullptr));
  EXPECT_TRUE(p.wait_for("document.querySelector('#wallet-button').textContent.startsWith('" + address.substr(0, 6) + "')", 10));

  p.click("#wallet-lock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-unlock')", 30)) << p.text("#wallet-panel");
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).unlocked;"), Json(false));
  EXPECT_EQ(p.text("#wallet-button"), "Wallet locked");

  // A wrong password is refused with the native side's text, and the panel stays usable.
  p.type("#wallet-unlock-password", "wrong");
  p.click("#wallet-unlock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-unlock') && !document.querySelector('#wallet-unlock').disabled && "
                         "document.querySelector('#wallet-panel [role=status]').textContent !== 'Working…'", 60));
  EXPECT_NE(p.text("#wallet-panel [role=status]"), "");
  p.type("#wallet-unlock-password", "correct horse 1");
  p.click("#wallet-unlock");
  ASSERT_TRUE(p.wait_for("document.querySelector('#wallet-address')", 60)) << p.text("#wallet-panel");
  EXPECT_EQ(p.text("#wallet-address"), address);
  EXPECT_EQ(p.js("return (await window.__QM__.invoke('wallet_status')).unlocked;"), Json(true));

  // Escape closes the panel when it is not busy.
  p.js("document.querySelector('#wallet-panel').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;");
  EXPECT_TRUE(p.wait_for("!document.querySelector('#wallet-panel')", 10));
}

}  // namespace
