// The facilities the program registers with the shell: the URL opener, the
// dialog facility (the page's alert becomes a native message dialog) and the log.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "shell/json.hpp"
#include "desktop/config.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/lib.hpp"
#include "shell/file_log.hpp"

namespace lib {

namespace {

// A click on an outside link (target "_blank", or with Ctrl or Shift) opens in
// the desktop's default handler instead of navigating the page.
constexpr const char* kOpenerScript = R"JS((function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var el = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!el || !el.href) return;
    if (!(el.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(el.href, window.location.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__QM__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();)JS";

constexpr const char* kDialogScript = R"JS((function () {
  function call(op, args) { return window.__QM__.invoke('plugin:dialog|' + op, args); }
  window.alert = function (message) { call('message', { message: String(message) }).catch(function () {}); };
  window.confirm = async function (message) { return await call('confirm', { message: String(message) }); };
})();)JS";

// Opener scopes: the command scope of the main window, then the global scope.
constexpr std::string_view kOpenerPatterns[] = {"ipns://*", "ipfs://**", "mailto:*", "tel:*", "http://*", "https://*"};

// A facility operation whose arguments are taken like a command's.
shell::FacilityOp op(const char* name, std::function<void(Call&, shell::Responder)> body) {
  return
      [name, body = std::move(body)](const shell::AppHandle& app, const shell::Json& args, shell::Responder responder) {
        Call call(app, name, args);
        try {
          body(call, responder);
        } catch (const TakeError& e) {
          responder.reject_text(e.text);
        }
      };
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // Iterative glob with backtracking over the last star; "**" is two stars.
  std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool opener_url_allowed(std::string_view url) {
  for (auto pattern : kOpenerPatterns)
    if (url_pattern_matches(pattern, url)) return true;
  return false;
}

std::expected<std::string, std::string> deployment_script(std::string_view text) {
  // Nesting bounded as for outside text: the file is whatever the setting names.
  // The parser's own text says what is wrong: too deep, or where the syntax
  // (invalid UTF-8 among it) breaks.
  auto settings = shell::parse_json(text);
  if (!settings) return std::unexpected(settings.error().message);
  if (!settings->is_object()) return std::unexpected("not a JSON object");
  // A string literal with every non-ASCII character escaped: nothing in the
  // file can end the literal or the script early.
  const std::string literal = shell::Json(settings->dump()).dump(-1, ' ', true);
  return "Object.defineProperty(window, '__QM_DEPLOYMENT__', { value: Object.freeze(JSON.parse(" + literal +
         ")) });";
}

shell::Facility deployment_facility() {
  shell::Facility f;
  f.name = "deployment";
  const char* path = std::getenv(kDeploymentVar);
  if (!path || !*path) return f;
  // Settings are a few lines: a larger file is a mistake, not a deployment.
  auto text = base::file::read_all(path, 1 << 20);
  auto script = text ? deployment_script(*text) : std::unexpected(text.error().message());
  if (!script) {
    std::fprintf(stderr, "%s %s ignored: %s\n", kDeploymentVar, base::text::lossy_utf8(path).c_str(),
                 script.error().c_str());
    return f;
  }
  f.page_script = std::move(*script);
  return f;
}

shell::Facility opener_facility() {
  shell::Facility f;
  f.name = "opener";
  f.page_script = kOpenerScript;
  f.ops["open_url"] = op("open_url", [](Call& c, shell::Responder responder) {
    auto url = c.arg<std::string>("url");
    if (c.opt<std::string>("with")) return responder.reject_text("Not allowed to open url " + url + " with a program");
    if (!opener_url_allowed(url)) return responder.reject_text("Not allowed to open url " + url);
    c.app()->run_on_loop([u = url, responder] {
      GError* error = nullptr;
      if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
        responder.resolve(nullptr);
      } else {
        responder.reject_text(std::string("Failed to open url: ") + (error ? error->message : "unknown error"));
        if (error) g_error_free(error);
      }
    });
  });
  return f;
}

shell::Facility dialog_facility() {
  shell::Facility f;
  f.name = "dialog";
  f.page_script = kDialogScript;
  f.ops["message"] = op("message", [](Call& c, shell::Responder responder) {
    shell::MessageDialogSpec spec;
    spec.message = c.arg<std::string>("message");
    spec.title = c.opt<std::string>("title").value_or(config::kProductName);
    auto kind = c.opt<std::string>("kind").value_or("info");
    spec.kind = kind == "error"     ? shell::MessageKind::Error
                : kind == "warning" ? shell::MessageKind::Warning
                                    : shell::MessageKind::Info;
    spec.parent_window = config::kMainWindow;
    c.app()->show_message(std::move(spec), [responder](bool ok) { responder.resolve(ok); });
  });
  // A file (or, with `directory`, a folder) the user picks: its path, or null
  // when the dialog is cancelled.
  f.ops["open"] = op("open", [](Call& c, shell::Responder responder) {
    const bool directory = c.opt<bool>("directory").value_or(false);
    std::string title = c.opt<std::string>("title").value_or(directory ? "Select Folder" : "Open File");
    const std::string given = c.opt<std::string>("defaultPath").value_or("");
    // The picker blocks until the user answers, and even a stat of a given
    // path may wait on a slow file system: neither on the loop thread.
    std::thread([app = c.app(), directory, title = std::move(title), given, responder] {
      // The dialog starts in the given folder, or in the folder of a given file.
      std::optional<std::filesystem::path> start;
      if (!given.empty() && given.find('\0') == std::string::npos) {
        std::error_code ec;
        const std::filesystem::path p(given);
        if (std::filesystem::is_directory(p, ec))
          start = p;
        else if (std::filesystem::is_directory(p.parent_path(), ec))
          start = p.parent_path();
      }
      const auto picked = directory ? app->pick_folder(title, start) : app->pick_file(title, start);
      if (!picked) return responder.resolve(nullptr);
      // The page reads paths as JSON text, which carries only UTF-8.
      if (!base::text::is_utf8(picked->native()))
        return responder.reject_text("the picked path is not UTF-8 text; rename it and pick it again");
      responder.resolve(picked->string());
    }).detach();
  });
  return f;
}

shell::Facility log_facility() {
  shell::Facility f;
  f.name = "log";
  f.ops["log"] = [](const shell::AppHandle&, const shell::Json& args, shell::Responder responder) {
    auto r = shell::log::write_page_record(args);
    if (r)
      responder.resolve(nullptr);
    else
      responder.reject_text(r.error());
  };
  return f;
}

}  // namespace lib
