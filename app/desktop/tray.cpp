#include "desktop/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file.hpp"
#include "desktop/config.hpp"
#include "shell/log.hpp"

namespace tray {

namespace {

void show_and_focus(const shell::AppHandle& app) {
  if (!app->has_window(config::kMainWindow)) return;
  (void)app->window_request(config::kMainWindow, shell::WindowRequest::Show);
  (void)app->window_request(config::kMainWindow, shell::WindowRequest::Focus);
}

// The few AppIndicator calls the tray makes (the library is not linked).
struct Indicator {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* self, int status);
  using SetMenu = void (*)(void* self, GtkMenu* menu);
  using SetIconThemePath = void (*)(void* self, const char* path);
  using SetIconFull = void (*)(void* self, const char* icon_name, const char* description);
  using SetTitle = void (*)(void* self, const char* title);
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconThemePath set_icon_theme_path = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTitle set_title = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::optional<Indicator> open_indicator(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    void* lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib) continue;
    Indicator ind;
    ind.make = reinterpret_cast<Indicator::New>(dlsym(lib, "app_indicator_new"));
    ind.set_status = reinterpret_cast<Indicator::SetStatus>(dlsym(lib, "app_indicator_set_status"));
    ind.set_menu = reinterpret_cast<Indicator::SetMenu>(dlsym(lib, "app_indicator_set_menu"));
    ind.set_icon_theme_path =
        reinterpret_cast<Indicator::SetIconThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
    ind.set_icon_full = reinterpret_cast<Indicator::SetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
    ind.set_title = reinterpret_cast<Indicator::SetTitle>(dlsym(lib, "app_indicator_set_title"));
    if (ind.make && ind.set_status && ind.set_menu && ind.set_icon_theme_path && ind.set_icon_full) return ind;
    dlclose(lib);
  }
  return std::nullopt;
}

// The icon's folder lives as long as the process: the tray host may read the
// icon again at any time. The process ends through _Exit (no static
// destructors) or by a signal, so each way out removes it explicitly.
struct IconFolder {
  std::mutex mutex;
  std::filesystem::path dir;
  // The same paths for the signal handler, which may only unlink and rmdir.
  char dir_text[PATH_MAX] = {};
  char file_text[PATH_MAX] = {};
  std::atomic<pid_t> owner{0};  // a forked child before its exec is not the owner

  void set(const std::filesystem::path& d, const std::filesystem::path& file) {
    std::lock_guard lock(mutex);
    dir = d;
    if (d.native().size() >= sizeof dir_text || file.native().size() >= sizeof file_text) return;
    std::memcpy(dir_text, d.c_str(), d.native().size() + 1);
    std::memcpy(file_text, file.c_str(), file.native().size() + 1);
    owner = ::getpid();
  }
  void remove() {
    std::lock_guard lock(mutex);
    owner = 0;
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
  ~IconFolder() { remove(); }
};
IconFolder icon_folder;

// A terminating signal removes the folder, then ends the process as the
// signal would have (its default action, so the status still names it).
void remove_on_signal(int sig) {
  if (icon_folder.owner.load() == ::getpid()) {
    ::unlink(icon_folder.file_text);
    ::rmdir(icon_folder.dir_text);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void remove_on_terminating_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    // A signal someone chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    if (current.sa_handler != SIG_DFL) continue;  // handled already by someone else
    struct sigaction action {};
    action.sa_handler = remove_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

// AppIndicator takes icons by name from a folder: the default icon is written
// there as a PNG of its own. The folder is made fresh and private (mkdtemp), so
// nothing placed in the shared temporary folder beforehand can stand in for it.
std::expected<std::filesystem::path, std::string> write_icon_file(const shell::Icon& icon) {
  std::string name = (std::filesystem::temp_directory_path() / "quillmarsh-tray-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected("tray icon folder: " + base::file::last_error().message());
  const std::filesystem::path dir = name;
  const auto file = dir / "quillmarsh-tray.png";
  icon_folder.set(dir, file);
  remove_on_terminating_signals();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("tray icon: " + text);
  }
  return dir;
}

struct MenuAction {
  shell::AppHandle app;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  handle_menu(action->app, action->id);
}

}  // namespace

void remove_icon_folder() { icon_folder.remove(); }

std::vector<MenuItem> menu_items() {
  return {{"show", std::string("Show ") + config::kProductName}, {"hide", "Hide"}, {"quit", "Quit"}};
}

void handle_menu(const shell::AppHandle& app, const std::string& id) {
  if (id == "show") {
    show_and_focus(app);
  } else if (id == "hide") {
    if (app->has_window(config::kMainWindow))
      (void)app->window_request(config::kMainWindow, shell::WindowRequest::Hide);
  } else if (id == "quit") {
    app->request_exit(0);
  }
}

void handle_icon_event(const shell::AppHandle& app, const IconEvent& event) {
  if (event.kind == IconEvent::Kind::Click && event.button == IconEvent::Button::Left &&
      event.state == IconEvent::State::Up)
    show_and_focus(app);
}

std::expected<void, std::string> setup_tray(const shell::AppHandle& app, const std::optional<shell::Icon>& icon,
                                            const std::vector<std::string>& library_names) {
  if (!icon || icon->width <= 0 || icon->height <= 0)
    return std::unexpected(std::string("missing default window icon"));
  auto indicator = open_indicator(library_names);
  if (!indicator) {
    shell::log::warn(kTarget, "tray: no AppIndicator library found; running without a tray icon");
    return {};
  }
  auto dir = write_icon_file(*icon);
  if (!dir) {
    remove_icon_folder();
    return std::unexpected(dir.error());
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : menu_items()) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(on_activate), new MenuAction{app, item.id},
        [](gpointer d, GClosure*) { delete static_cast<MenuAction*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }
  // The indicator lives as long as the process; its handle is not kept.
  void* ind = indicator->make(config::kIdentifier, "quillmarsh-tray", kCategoryApplicationStatus);
  if (!ind) {
    remove_icon_folder();
    return std::unexpected(std::string("tray: the indicator could not be made"));
  }
  indicator->set_icon_theme_path(ind, dir->c_str());
  indicator->set_icon_full(ind, "quillmarsh-tray", config::kProductName);
  if (indicator->set_title) indicator->set_title(ind, config::kProductName);
  indicator->set_menu(ind, GTK_MENU(menu));
  indicator->set_status(ind, kStatusActive);
  // This library has no tooltip setter and reports no primary click: the
  // tooltip and the left-click handler have nothing to attach to here.
  return {};
}

}  // namespace tray
