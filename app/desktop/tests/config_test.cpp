// The application context: the page's policy, the embedded front end as the
// scheme serves it, the version, and the opener's URL scopes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/config.hpp"
#include "desktop/lib.hpp"
#include "qm_assets.hpp"

namespace {

// The whole rendered text is compared, so the order of the directives, the order of the sources
// within them and the "; " between them all count, and a change to the policy has to be repeated
// here. Scripts get no 'unsafe-inline' as styles do, so inline script is refused by this text. The
// script hashes are not part of it, because they are added when a page is served.
TEST(Config, PolicyText) {
  EXPECT_EQ(shell::render_csp(config::content_security_policy()),
            "default-src 'self' ipc: http://ipc.localhost https://ipc.localhost; "
            "connect-src ipc: http://ipc.localhost https://ipc.localhost http://localhost:* http://127.0.0.1:* "
            "https: wss:; "
            "font-src 'self'; "
            "img-src 'self' data: blob: asset: http://asset.localhost http://127.0.0.1:* http://localhost:* https:; "
            "media-src 'self' blob: asset: http://asset.localhost; "
            "style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; "
            "worker-src 'self' blob:; "
            "frame-ancestors 'none'; "
            "base-uri 'self'");
}

TEST(Config, MainWindowAndIdentity) {
  auto ctx = config::build_context(qm_assets::table());
  EXPECT_EQ(ctx.config.product_name, "Quillmarsh");
  EXPECT_EQ(ctx.config.version, "4.7.15");
  EXPECT_EQ(ctx.config.identifier, "org.quillmarsh.desktop");
  // Fatal on a mismatch, because the next line indexes the first window.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillmarsh");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 600);
  // An unset optional means no limit was configured, which differs from a limit of zero. The
  // window has a least width but neither a least height nor a greatest width.
  EXPECT_FALSE(w.min_height.has_value());
  EXPECT_FALSE(w.max_width.has_value());
  // The window is configured hidden, so it stays off the screen until something shows it.
  EXPECT_FALSE(w.visible);
  ASSERT_TRUE(ctx.default_icon.has_value());
  // RGBA takes four bytes a pixel, so 4096 bytes are 1024 pixels, as in an icon of 32 by 32.
  EXPECT_EQ(ctx.default_icon->rgba.size(), 4096u);
}

TEST(Config, BuiltVersionParses) {
  auto v = config::parse_version(config::kVersion);
  EXPECT_EQ(v.major, 4u);
  EXPECT_EQ(v.minor, 7u);
  EXPECT_EQ(v.patch, 15u);
  // The rejected texts break one rule apiece: empty, two parts, four parts, a letter for a number,
  // a leading zero, a suffix, an empty middle part, a leading space.
  for (const char* bad : {"", "4.7", "4.7.15.1", "4.7.x", "04.7.15", "4.7.15-rc1", "4..15", " 4.7.15"})
    EXPECT_THROW((void)config::parse_version(bad), std::invalid_argument) << bad;
}

// The embedded table as the build generated it from frontend/dist.
TEST(EmbeddedFrontEnd, EveryScriptHashMatchesItsScriptAndNothingElse) {
  auto table = qm_assets::table();
  ASSERT_FALSE(table.assets.empty()) << "the front end was not built before the program";
  std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
  std::size_t scripts = 0;
  for (const auto& a : table.assets) {
    auto body = shell::decompress(a);
    ASSERT_TRUE(body) << a.path;
    EXPECT_EQ(body->size(), a.size);
    std::string source = shell::sha256_source(*body);
    // Comparing the two booleans checks both directions at once: a script whose hash is absent
    // fails, and so does a page, style or image whose hash is listed as if it were a script.
    bool listed = std::find(hashes.begin(), hashes.end(), source) != hashes.end();
    bool script = a.path.ends_with(".js") || a.path.ends_with(".mjs");
    EXPECT_EQ(listed, script) << a.path;
    scripts += script;
  }
  // A hash that belongs to no asset escapes the loop but makes the list longer than the count of
  // scripts. The check after it is needed because 0 == 0 would pass for a front end without
  // scripts.
  EXPECT_EQ(scripts, hashes.size());
  EXPECT_GE(scripts, 1u);
}

TEST(EmbeddedFrontEnd, IndexIsServedWithEveryScriptHashInItsPolicy) {
  auto table = qm_assets::table();
  // The root path has to resolve to the index page, so "/" and "/index.html" name the same asset.
  const shell::Asset* index = shell::find_asset(table, "/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  auto html = shell::decompress(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div id=\"app\"></div>"), std::string::npos);
  std::string csp = shell::csp_for_asset(config::content_security_policy(), table, "/index.html");
  // The expected directive is rebuilt as 'self' followed by the hashes in table order, each after
  // one space. Searching for it with "; worker-src" appended proves that nothing follows the last
  // hash: for hashes h1 and h2 the policy must hold "script-src 'self' h1 h2; worker-src".
  std::string script_src = "script-src 'self'";
  for (auto h : table.script_hashes) script_src += " " + std::string(h);
  EXPECT_NE(csp.find(script_src + "; worker-src"), std::string::npos) << csp;
}

TEST(Opener, UrlScopes) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ipfs://bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi/track.flac", true},
           {"ipfs://bafy", true},
           {"ipns://k51qzi5uqu5d", true},
           {"mailto:someone@example.org", true},
           {"tel:+15555550100", true},
           {"http://example.org/a/b?c=d", true},
           {"https://example.org/", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"ftp://example.org/", false},
           {"HTTPS://example.org/", false},  // patterns are case-sensitive
           {"qm://localhost/index.html", false},
           {"", false},
       })
    EXPECT_EQ(lib::opener_url_allowed(c.url), c.allowed) << c.url;
}

// Keys have the form "facility|operation". The total, the count per facility and the sample keys
// back each other up: 8+4+5+22+8+1+12+4+28+2+1+1 is 96, so granting or withdrawing an operation
// means changing both numbers.
TEST(Grants, TheTableOfFacilityOperations) {
  const shell::Grants g = config::grants();
  EXPECT_EQ(g.allowed.size(), 96u);
  EXPECT_EQ(g.window_labels, (std::set<std::string>{"main"}));
  std::map<std::string, int> per_facility;
  // The facility is the text before the bar, so "window|title" counts towards "window". A key
  // without a bar would be counted under its full text and break the comparison below.
  for (const auto& key : g.allowed) ++per_facility[key.substr(0, key.find('|'))];
  EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 12},
                                                      {"webview", 4},
                                                      {"window", 28},
                                                      {"dialog", 2},
                                                      {"log", 1},
                                                      {"opener", 1}}));
  // What the page uses is in; whatever changes windows, saves or opens files is out.
  for (const char* key : {"event|listen", "event|unlisten", "log|log", "opener|open_url", "dialog|message",
                          "dialog|open", "window|title", "window|internal_toggle_maximize"})
    EXPECT_TRUE(g.allowed.contains(key)) << key;
  for (const char* key :
       {"window|set_title", "window|close", "window|hide", "window|show", "window|minimize", "window|start_dragging",
        "webview|create_webview", "webview|set_webview_zoom", "dialog|save", "dialog|confirm", "dialog|ask",
        "opener|open_path", "opener|reveal_item_in_dir", "app|app_hide", "app|default_window_icon"})
    EXPECT_FALSE(g.allowed.contains(key)) << key;
}

// A star may stand for nothing ("ac") and may run across slashes ("a/b/c"). The pattern must cover
// the whole text: "a*c" fails on "abcd" because the d is left over, and "abc" fails on "ab"
// because the pattern is not used up.
TEST(Opener, GlobStarsMatchAnyRun) {
  EXPECT_TRUE(lib::url_pattern_matches("a*c", "abbbc"));
  EXPECT_TRUE(lib::url_pattern_matches("a*c", "ac"));
  EXPECT_TRUE(lib::url_pattern_matches("a**", "a/b/c"));
  EXPECT_TRUE(lib::url_pattern_matches("*b*", "abc"));
  EXPECT_FALSE(lib::url_pattern_matches("a*c", "abcd"));
  EXPECT_FALSE(lib::url_pattern_matches("abc", "ab"));
}

}  // namespace
