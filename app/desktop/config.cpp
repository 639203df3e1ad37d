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
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      int dx = 2 * x - 31, dy = 2 * y - 31;
      int d2 = dx * dx + dy * dy;
      auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (d2 <= 29 * 29) {
        bool ring = d2 >= 21 * 21;
        p[0] = ring ? 0xe8 : 0x2f;
        p[1] = ring ? 0xe6 : 0x6f;
        p[2] = ring ? 0xe3 : 0xb5;
        p[3] = 0xff;
      }
    }
  return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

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
    if (p == end || *p < '0' || *p > '9' || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9'))
      throw std::invalid_argument("invalid version number: " + text);
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc()) throw std::invalid_argument("invalid version number: " + text);
    p = next;
  }
  if (p != end) throw std::invalid_argument("unexpected trailing text in version: " + text);
  return v;
}

shell::Csp content_security_policy() {
  return {
      {"default-src", {"'self'", "ipc:", kIpcHttp, kIpcHttps}},
      {"connect-src", {"ipc:", kIpcHttp, kIpcHttps, "http://localhost:*", "http://127.0.0.1:*", "https:", "wss:"}},
      {"font-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:", "asset:", kAssetHttp, "http://127.0.0.1:*", "http://localhost:*",
                   "https:"}},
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
  g.allowed = {"event|listen", "event|unlisten", "log|log", "dialog|message", "opener|open_url"};
  g.window_labels = {kMainWindow};
  return g;
}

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
  ctx.config.windows = {main};

  ctx.config.csp = content_security_policy();
  (void)parse_version(kVersion);  // the package version must parse (throws otherwise)
  ctx.assets = assets;
  ctx.default_icon = default_icon();
  ctx.grants = grants();
  return ctx;
}

}  // namespace config
