/*
 * Puts together the shell's application context from constants: identity, one window that starts
 * hidden, the page's content policy, the icon and the granted operations. build_context is the
 * entry point and calls the other functions here for their parts. The icon is drawn at compile
 * time into static storage, and the context gets only a view of it. The version text is parsed on
 * the way purely as a check, so a malformed one throws before a context is returned.
 */
#include "desktop/config.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace config {

namespace {

// The endpoints named in the policy: the shell's IPC and file-serving origins.
constexpr const char* kIpcHttp = "http://ipc.localhost";
constexpr const char* kIpcHttps = "https://ipc.localhost";
constexpr const char* kAssetHttp = "http://asset.localhost";

constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  // A round disc on a transparent field: the mark the tray and windows show.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  // The array starts zeroed, so a pixel the loop leaves alone is fully transparent.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Doubling the coordinates puts the centre between pixels 15 and 16 without fractions: x =
      // 15 gives -1 and x = 16 gives 1, so the disc comes out symmetric.
      int dx = 2 * x - 31, dy = 2 * y - 31;
      int d2 = dx * dx + dy * dy;
      // Rows follow one another with four bytes a pixel: x = 1, y = 2 starts at byte (64 + 1) * 4
      // = 260.
      auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      // Radii are in doubled units too, so 29 means 14.5 pixels. The corner pixel has 31 * 31 + 31
      // * 31 = 1922, above 841, and stays clear.
      if (d2 <= 29 * 29) {
        // From 10.5 pixels outwards the disc gets the light rim colour: x = 16, y = 3 gives 1 +
        // 625 = 626, which lies between 441 and 841.
        bool ring = d2 >= 21 * 21;
        p[0] = ring ? 0xe8 : 0x2f;
        p[1] = ring ? 0xe6 : 0x6f;
        p[2] = ring ? 0xe3 : 0xb5;
        p[3] = 0xff;
      }
    }
  return px;
}

// It must keep static storage, since default_icon hands out a span into it.
constexpr auto kIcon = make_icon();

}  // namespace

// One pointer walks the text and each part is written straight into v. "4.7.15" is read as 4, then
// a dot and 7, then a dot and 15, which leaves the pointer at the end.
SemVer parse_version(const std::string& text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') throw std::invalid_argument("unexpected character in version: " + text);
      ++p;
    }
    // A part must start with a digit, and a 0 may not be followed by another: "0.1.2" passes,
    // "01.2.3" and "1..2" do not.
    if (p == end || *p < '0' || *p > '9' || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9'))
      throw std::invalid_argument("invalid version number: " + text);
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // A digit is known to be there, so only overflow can fail here, such as 4294967296 where
    // unsigned has 32 bits.
    if (ec != std::errc()) throw std::invalid_argument("invalid version number: " + text);
    p = next;
  }
  if (p != end) throw std::invalid_argument("unexpected trailing text in version: " + text);
  return v;
}

shell::Csp content_security_policy() {
  // A listed directive replaces default-src for its kind instead of adding to it, which is why
  // 'self' is repeated. Kinds without an entry, such as object-src, fall back to default-src.
  // frame-ancestors and base-uri have no such fallback, so dropping their entries would lift those
  // limits altogether.
  return {
      {"default-src", {"'self'", "ipc:", kIpcHttp, kIpcHttps}},
      {"connect-src", {"ipc:", kIpcHttp, kIpcHttps, "http://localhost:*", "http://127.0.0.1:*", "https:", "wss:"}},
      {"font-src", {"'self'"}},
      {"img-src",
       {"'self'", "data:", "blob:", "asset:", kAssetHttp, "http://127.0.0.1:*", "http://localhost:*", "https:"}},
      {"media-src", {"'self'", "blob:", "asset:", kAssetHttp}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"worker-src", {"'self'", "blob:"}},
      {"frame-ancestors", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
}

shell::Grants grants() {
  shell::Grants g;
  // The shell's default grant of its nine built-in facilities, then the four
  // granted one by one. Nothing that changes a window or webview, no save
  // dialog, no confirm, no opening of files with a program.
  g.allowed = {
      "app|name",
      "app|version",
      "app|identifier",
      "app|bundle_type",
      "app|shell_version",
      "app|supports_multiple_windows",
      "app|register_listener",
      "app|remove_listener",
      "event|emit",
      "event|emit_to",
      "event|listen",
      "event|unlisten",
      "image|new",
      "image|from_bytes",
      "image|from_path",
      "image|rgba",
      "image|size",
      "menu|new",
      "menu|create_default",
      "menu|get",
      "menu|items",
      "menu|text",
      "menu|is_checked",
      "menu|is_enabled",
      "menu|append",
      "menu|prepend",
      "menu|insert",
      "menu|remove",
      "menu|remove_at",
      "menu|set_text",
      "menu|set_checked",
      "menu|set_enabled",
      "menu|set_accelerator",
      "menu|set_icon",
      "menu|popup",
      "menu|set_as_app_menu",
      "menu|set_as_window_menu",
      "menu|set_as_help_menu_for_nsapp",
      "menu|set_as_windows_menu_for_nsapp",
      "path|basename",
      "path|dirname",
      "path|extname",
      "path|is_absolute",
      "path|join",
      "path|normalize",
      "path|resolve",
      "path|resolve_directory",
      "resources|close",
      "tray|new",
      "tray|get_by_id",
      "tray|remove_by_id",
      "tray|set_icon",
      "tray|set_icon_as_template",
      "tray|set_icon_with_as_template",
      "tray|set_menu",
      "tray|set_show_menu_on_left_click",
      "tray|set_temp_dir_path",
      "tray|set_title",
      "tray|set_tooltip",
      "tray|set_visible",
      "webview|get_all_webviews",
      "webview|internal_toggle_devtools",
      "webview|webview_position",
      "webview|webview_size",
      "window|get_all_windows",
      "window|title",
      "window|theme",
      "window|scale_factor",
      "window|inner_position",
      "window|outer_position",
      "window|inner_size",
      "window|outer_size",
      "window|current_monitor",
      "window|primary_monitor",
      "window|available_monitors",
      "window|monitor_from_point",
      "window|cursor_position",
      "window|activity_name",
      "window|scene_identifier",
      "window|is_always_on_top",
      "window|is_closable",
      "window|is_decorated",
      "window|is_enabled",
      "window|is_focused",
      "window|is_fullscreen",
      "window|is_maximizable",
      "window|is_maximized",
      "window|is_minimizable",
      "window|is_minimized",
      "window|is_resizable",
      "window|is_visible",
      "window|internal_toggle_maximize",
      "dialog|message",
      "dialog|open",
      "log|log",
      "opener|open_url",
  };
  // This has to be the label build_context gives its window, hence the shared constant.
  g.window_labels = {kMainWindow};
  return g;
}

// The two sides must agree with the array: 32 * 32 pixels of four bytes make its 4096 bytes.
shell::Icon default_icon() { return shell::Icon{std::span<const std::uint8_t>(kIcon), 32, 32}; }

shell::AppContext build_context(shell::AssetTable assets) {
  shell::AppContext ctx;
  ctx.config.product_name = kProductName;
  ctx.config.version = kVersion;
  ctx.config.identifier = kIdentifier;
  ctx.config.package_name = kPackageName;

  shell::WindowConfig main;
  main.label = kMainWindow;
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1280;
  main.height = 800;
  main.min_width = 600;
  main.visible = false;  // the setup hook shows it once it is maximized
  // The window is copied in here, so a setting made on `main` below this line would not reach the
  // context.
  ctx.config.windows = {main};

  ctx.config.csp = content_security_policy();
  (void)parse_version(kVersion);  // the package version must parse (throws otherwise)
  ctx.assets = assets;
  ctx.default_icon = default_icon();
  ctx.grants = grants();
  return ctx;
}

}  // namespace config
