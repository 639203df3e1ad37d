#include "desktop/tray.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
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

// Names in the temporary folder and in each icon folder. Nothing else is
// ever put there, so nothing else is removed from there.
constexpr std::string_view kFolderPrefix = "quillmarsh-tray-";
constexpr const char* kIconFile = "quillmarsh-tray.png";
constexpr const char* kLockFile = "lock";
constexpr const char* kNewLockFile = "lock.new";
// A folder without its lock file was made by an older version, or is being
// made this moment by an instance starting beside us; only the first kind
// lasts this long.
constexpr std::time_t kLocklessGraceSeconds = 60;

// The icon's folder lives as long as the process: the tray host may read the
// icon again at any time. The process ends through _Exit (no static
// destructors) or by a signal, so each way out removes it explicitly. A kill
// or a crash leaves it: its lock file, locked for the process's lifetime,
// tells the next start that nobody holds it any more.
struct IconFolder {
  std::mutex mutex;
  std::filesystem::path dir;
  base::file::Fd lock_fd;
  // The same paths for the signal handler, which may only unlink and rmdir.
  char dir_text[PATH_MAX] = {};
  char file_text[PATH_MAX] = {};
  char lock_text[PATH_MAX] = {};
  std::atomic<pid_t> owner{0};  // a forked child before its exec is not the owner

  void set(const std::filesystem::path& d, base::file::Fd held) {
    std::lock_guard lock(mutex);
    dir = d;
    lock_fd = std::move(held);
    const auto file = d / kIconFile, lock_path = d / kLockFile;
    if (lock_path.native().size() >= sizeof lock_text || file.native().size() >= sizeof file_text) return;
    std::memcpy(dir_text, d.c_str(), d.native().size() + 1);
    std::memcpy(file_text, file.c_str(), file.native().size() + 1);
    std::memcpy(lock_text, lock_path.c_str(), lock_path.native().size() + 1);
    owner = ::getpid();
  }
  void remove() {
    std::lock_guard lock(mutex);
    owner = 0;
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    dir.clear();
    lock_fd.reset();
  }
  ~IconFolder() { remove(); }
};
IconFolder icon_folder;

// A terminating signal removes the folder, then ends the process as the
// signal would have (its default action, so the status still names it).
void remove_on_signal(int sig) {
  if (icon_folder.owner.load() == ::getpid()) {
    ::unlink(icon_folder.file_text);
    ::unlink(icon_folder.lock_text);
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

// Whether the icon folder open as `dir` belongs to no running instance.
bool left_over(int dir, const struct stat& st) {
  base::file::Fd lock(::openat(dir, kLockFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock) {
    if (errno != ENOENT) return false;
    return std::time(nullptr) - st.st_mtim.tv_sec >= kLocklessGraceSeconds;
  }
  struct stat lock_st;
  if (::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) return false;
  // The lock goes when its holder ends, however it ends: getting it proves
  // the holder gone. It may go again at once, as no instance ever takes up a
  // folder it did not make.
  return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

// Removes the icon folders of instances that were killed or crashed. The
// temporary folder is shared: only real folders (never a link) owned by us
// are looked into, through descriptors, and only the files we put in them are
// removed, so the folder itself goes only when nothing else is in it.
void sweep_left_folders(const std::filesystem::path& tmp) {
  base::file::Fd top(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return;
  DIR* listing = ::fdopendir(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing))
    if (std::string_view(e->d_name).starts_with(kFolderPrefix)) names.emplace_back(e->d_name);
  ::closedir(listing);
  for (const auto& name : names) {
    base::file::Fd dir(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;  // a link, a file, or gone meanwhile
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!left_over(dir.get(), st)) continue;
    for (const char* file : {kIconFile, kNewLockFile, kLockFile}) ::unlinkat(dir.get(), file, 0);
    ::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR);
  }
}

// The lock file of a folder just made, locked for the rest of the process.
// It is created and locked under another name and only then renamed: a file
// named kLockFile that can be locked was never a live instance's, so a sweep
// beside us cannot take our new folder for left over.
std::expected<base::file::Fd, std::error_code> lock_folder(const std::filesystem::path& dir) {
  base::file::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return std::unexpected(base::file::last_error());
  base::file::Fd lock(::openat(d.get(), kNewLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::renameat(d.get(), kNewLockFile, d.get(), kLockFile) != 0)
    return std::unexpected(base::file::last_error());
  return lock;
}

}  // namespace

// AppIndicator takes icons by name from a folder: the default icon is written
// there as a PNG of its own. The folder is made fresh and private (mkdtemp), so
// nothing placed in the shared temporary folder beforehand can stand in for it.
std::expected<std::filesystem::path, std::string> make_icon_folder(const shell::Icon& icon) {
  const auto tmp = std::filesystem::temp_directory_path();
  sweep_left_folders(tmp);
  std::string name = (tmp / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected("tray icon folder: " + base::file::last_error().message());
  const std::filesystem::path dir = name;
  auto lock = lock_folder(dir);
  if (!lock) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return std::unexpected("tray icon folder: " + lock.error().message());
  }
  icon_folder.set(dir, std::move(*lock));
  remove_on_terminating_signals();
  const auto file = dir / kIconFile;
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

namespace {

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
  auto dir = make_icon_folder(*icon);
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
