// Under Xvfb: the raiser against a window manager played by the test, the
// watchdog on a real WebKitGTK page, and the message command's real GTK dialog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/config.hpp"
#include "desktop/lib.hpp"
#include "desktop/native_message_dialog.hpp"
#include "desktop/webview_watch.hpp"
#include "nodes/tests/kubo_daemon_support.hpp"
#include "qm_assets.hpp"
#include "shell/builder.hpp"
#include "shell/log.hpp"
#include "support.hpp"
#include "testing/process_test_support.hpp"
#include "testing/test_support.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;

// ---- the raiser, with the test as the window manager ----

struct XErrors {
  static inline std::atomic<int> seen{0};
  static inline Display* display = nullptr;
  static int handler(Display* d, XErrorEvent*) {
    if (d == display) ++seen;
    return 0;
  }
};

class RaiserWm : public ::testing::Test {
 protected:
  void SetUp() override {
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no X display";
    root = DefaultRootWindow(d);
    // Map, configure and activate requests now come to this connection.
    XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d, False);
    pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    name_atom = XInternAtom(d, "_NET_WM_NAME", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }

  Window make(std::optional<long> pid, std::optional<std::string> net_name, std::optional<std::string> wm_name) {
    Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    if (pid)
      XChangeProperty(d, w, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&*pid), 1);
    if (net_name)
      XChangeProperty(d, w, name_atom, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(net_name->data()), static_cast<int>(net_name->size()));
    if (wm_name)
      XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(wm_name->data()), static_cast<int>(wm_name->size()));
    return w;
  }
  void set_list(const char* name, std::vector<long> ids) {
    XChangeProperty(d, root, XInternAtom(d, name, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  }
  // Activation requests and map requests received, per window.
  struct Seen {
    std::map<Window, int> activated, mapped;
    bool well_formed = true;
  };
  Seen drain() {
    XSync(d, False);
    Seen s;
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == active) {
        ++s.activated[e.xclient.window];
        s.well_formed &=
            e.xclient.format == 32 && e.xclient.data.l[0] == 1 && e.xclient.data.l[1] == 0 && e.xclient.data.l[2] == 0;
      } else if (e.type == MapRequest) {
        ++s.mapped[e.xmaprequest.window];
      }
    }
    return s;
  }

  Display* d = nullptr;
  Window root = 0;
  Atom pid_atom = 0, name_atom = 0, utf8 = 0, active = 0;
};

TEST_F(RaiserWm, RaisesOnlyOurWindowsWithTheTitle) {
  const long me = ::getpid();
  const Window ours = make(me, "  Saved\t", std::nullopt);
  const Window ours_wm_name = make(me, std::nullopt, "Saved");
  const Window foreign = make(me + 1, "Saved", std::nullopt);
  const Window no_pid = make(std::nullopt, "Saved", std::nullopt);
  const Window other_title = make(me, "Saved!", std::nullopt);
  const Window latin1 = make(me, std::nullopt, "Sav\xe9");  // Latin-1 in WM_NAME: decoded lossily
  (void)latin1;
  // Listed twice, in both lists, and a window that does not exist: each is
  // tested once per pass, and the bad one raises an error the raiser absorbs.
  set_list("_NET_CLIENT_LIST_STACKING", {static_cast<long>(ours), 0x3fffff1});
  set_list("_NET_CLIENT_LIST", {static_cast<long>(foreign), static_cast<long>(ours), static_cast<long>(ours)});
  XSync(d, False);

  // The toolkit's error handler (here the test's) still sees errors of its own connection.
  XErrors::display = d;
  XSetErrorHandler(&XErrors::handler);

  native_message_dialog::raise_x11_windows_named("Saved", static_cast<std::uint32_t>(me));
  Seen s = drain();
  EXPECT_EQ(s.activated, (std::map<Window, int>{{ours, 1}, {ours_wm_name, 1}}));
  EXPECT_EQ(s.mapped, (std::map<Window, int>{{ours, 1}, {ours_wm_name, 1}}));
  EXPECT_TRUE(s.well_formed);
  EXPECT_EQ(s.activated.count(foreign) + s.activated.count(no_pid) + s.activated.count(other_title), 0u);

  XErrors::seen = 0;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, 0x3fffff2, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data);
  XSync(d, False);
  if (data) XFree(data);
  EXPECT_EQ(XErrors::seen.load(), 1);
}

TEST_F(RaiserWm, PassesStopWhenTheFlagIsSet) {
  const long me = ::getpid();
  const Window ours = make(me, "Ask", std::nullopt);
  XSync(d, False);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  native_message_dialog::spawn_linux_dialog_raiser("Ask", stop);
  std::this_thread::sleep_for(450ms);
  stop->store(true);
  std::this_thread::sleep_for(250ms);  // at most one pass after the flag
  const int passes = drain().activated[ours];
  EXPECT_GE(passes, 2);
  EXPECT_LE(passes, native_message_dialog::kRaiserPasses);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(drain().activated[ours], 0);
}

// ---- GTK and WebKit, in one process ----

struct Recorder : shell::log::Logger {
  std::mutex m;
  std::vector<std::string> lines;
  void write(const shell::log::Record& r) override {
    std::lock_guard lock(m);
    lines.push_back(std::string(r.message));
  }
  bool has(const std::string& s) {
    std::lock_guard lock(m);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
};

std::shared_ptr<Recorder> recorder() {
  static auto r = [] {
    auto p = std::make_shared<Recorder>();
    shell::log::install(p);
    shell::log::set_max_level(shell::log::Level::Info);
    return p;
  }();
  return r;
}

// Every live web process of this process (the view's, and any spare one WebKit keeps).
std::vector<pid_t> web_process_children() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z' && comm.starts_with("WebKitWebProces")) out.push_back(std::stoi(name));
  }
  return out;
}

struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int loads = 0;
  std::mutex m;
  std::vector<shell::MessageDialogSpec> asked;
  std::shared_ptr<webview_watch::Watch> watch;

  Page() {
    if (!gtk_init_check(nullptr, nullptr)) return;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) ++static_cast<Page*>(p)->loads;
                     }),
                     this);
    webview_watch::Page page;
    page.is_responsive = [this] { return webkit_web_view_get_is_web_process_responsive(view) != 0; };
    page.reload = [this] { webkit_web_view_reload(view); };
    page.terminate = [this] { webkit_web_view_terminate_web_process(view); };
    page.on_loop = [](std::function<void()> fn) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      return true;
    };
    // The user answers "Reload" at once, from a thread as the dialog facility does.
    page.ask = [this](shell::MessageDialogSpec spec, std::function<void(bool)> answer) {
      {
        std::lock_guard lock(m);
        asked.push_back(spec);
      }
      std::thread([answer] { answer(true); }).detach();
    };
    webview_watch::Timing timing;
    timing.ask_after = 300ms;  // instead of a minute
    watch = webview_watch::Watch::create(std::move(page), timing);
    webview_watch::attach(view, watch);
    webkit_web_view_load_uri(view, "data:text/html,<p>watched</p>");
  }
};

Page& page() {
  static Page* p = new Page();  // GTK is process-wide
  return *p;
}

TEST(Watchdog, BusyPageIsOfferedAReloadAndReloaded) {
  recorder();
  Page& p = page();
  ASSERT_TRUE(p.view) << "no display";
  ASSERT_TRUE(shell::testing::wait_loaded(p.view));
  const int loads = p.loads;
  // A script that never yields: the web process stops answering.
  EXPECT_EQ(shell::testing::run_js(p.view, "setTimeout(() => { for (;;) {} }, 50); return 1;"), 1);
  // WebKit notices a silent web process when input waits for it: keep
  // pressing a key in the view, as a user facing a frozen window would.
  auto last_nudge = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(shell::testing::pump_until(
      [&] {
        if (std::chrono::steady_clock::now() - last_nudge > 250ms) {
          last_nudge = std::chrono::steady_clock::now();
          shell::testing::press_key(GTK_WIDGET(p.view), GDK_KEY_a);
        }
        std::lock_guard lock(p.m);
        return !p.asked.empty();
      },
      60));
  EXPECT_EQ(p.asked[0].title, "Quillmarsh is not responding");
  EXPECT_TRUE(recorder()->has("webview: page stopped responding"));
  // "Reload" ends the web process; the watchdog reloads the page.
  ASSERT_TRUE(shell::testing::pump_until([&] { return p.loads > loads; }, 60));
  EXPECT_TRUE(recorder()->has("webview: user chose to reload the frozen page"));
  EXPECT_TRUE(recorder()->has("webview: page process ended by the app; reloading"));
  EXPECT_EQ(shell::testing::run_js(p.view, "return 2 + 3;"), 5);
}

TEST(Watchdog, KilledWebProcessReloadsThePage) {
  recorder();
  Page& p = page();
  ASSERT_TRUE(p.view) << "no display";
  ASSERT_TRUE(shell::testing::wait_loaded(p.view));
  EXPECT_EQ(shell::testing::run_js(p.view, "return 1;"), 1);
  const int loads = p.loads;
  const auto web = web_process_children();
  ASSERT_FALSE(web.empty());
  // JavaScriptCore's fault handler passes on the first signal sent from
  // outside (it puts back the default action); the next one ends the process.
  for (int round = 0; round < 2; ++round) {
    for (pid_t pid : web) ::kill(pid, SIGSEGV);
    shell::testing::pump_for(0.2);
  }
  ASSERT_TRUE(shell::testing::pump_until([&] { return p.loads > loads; }, 60)) << [&] {
    std::lock_guard lock(recorder()->m);
    std::string all;
    for (const auto& l : recorder()->lines) all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(recorder()->has("webview: page process crashed; reloading"));
  EXPECT_EQ(shell::testing::run_js(p.view, "return 7;"), 7);
}

// The command's dialog in the real GTK host: parented on and raised over the
// main window, answered through the button.
TEST(MessageDialog, RealDialogRaisedOverTheMainWindow) {
  Page& p = page();  // GTK initialised, and a window of another title to stay below
  ASSERT_TRUE(p.view) << "no display";
  shell::AppContext context;
  context.config.identifier = "org.example.qmdialog";
  context.config.package_name = "qmdialog";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Quillmarsh";
  main.url = "none.html";
  context.config.windows = {main};
  shell::Builder builder;
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  const shell::AppHandle app = (*built)->handle();

  auto answer = std::async(std::launch::async, [app] {
    return native_message_dialog::show_app_message(app, "  Saved  ", "Done: 100% %s", "Warning");
  });
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(shell::testing::pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Saved") == 0 &&
          gtk_widget_get_mapped(GTK_WIDGET(l->data)))
        dialog = GTK_WINDOW(l->data);
    g_list_free(all);
    return dialog != nullptr;
  }));
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  ASSERT_NE(parent, nullptr);
  EXPECT_STREQ(gtk_window_get_title(parent), "Quillmarsh");
  GtkMessageType type;
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "Done: 100% %s");
  g_free(text);

  // The raiser has focused the dialog, which stacks above the main window.
  Display* xd = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window dialog_x = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(dialog)));
  const Window main_x = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(parent)));
  EXPECT_TRUE(shell::testing::pump_until(
      [&] {
        Window focus;
        int revert;
        XGetInputFocus(xd, &focus, &revert);
        return focus == dialog_x;
      },
      10));
  Window r, parent_x, *children = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(xd, DefaultRootWindow(xd), &r, &parent_x, &children, &n));
  int dialog_at = -1, main_at = -1;
  for (unsigned i = 0; i < n; ++i) {
    if (children[i] == dialog_x) dialog_at = static_cast<int>(i);
    if (children[i] == main_x) main_at = static_cast<int>(i);
  }
  if (children) XFree(children);
  EXPECT_GT(dialog_at, main_at);  // bottom to top

  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(shell::testing::pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), "Ok");
}

}  // namespace

// ---- the real program, closed like a window manager closes it ----

namespace program {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processes whose environment names this journal: the stand-ins of this run.
std::vector<pid_t> standins_with(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = read(e.path() / "comm");
    if (comm != "kubo\n" && comm != "ceramic-one\n") continue;
    if (read(e.path() / "environ").find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

bool alive(pid_t pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

Window find_window(Display* d, pid_t pid, const char* title) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window r, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name && std::string(name) == title) found = children[i];
      if (name) XFree(name);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

void send_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// Starts the program with its folders in `home`, the stand-ins' journals
// there, and these variables besides; its output goes to home/out and home/err.
pid_t start_program(const qm_test::TempDir& home, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string kubo_journal = (home / "kubo.journal").string();
  const std::string ceramic_journal = (home / "ceramic.journal").string();
  const std::string out = (home / "out").string(), err = (home / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("QM_STANDIN_KUBO_JOURNAL", kubo_journal.c_str(), 1);
    ::setenv("QM_STANDIN_CERAMIC_JOURNAL", ceramic_journal.c_str(), 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    const std::string exe = std::string(QM_BIN_DIR) + "/quillmarsh";
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

// Its exit status once it ended within `limit`; otherwise it is killed and
// the answer is -2 (-1: it did not exit normally).
int reap(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

// The program started as a desktop starts it, with folders of its own under
// `home` (its temporary folder is home/tmp) and the stand-ins' journals there.
// `held`, a descriptor of the test without close-on-exec, stays open in it
// as one its starter left it. Standard output and error go to home/out, home/err.
pid_t launch(const qm_test::TempDir& home, int held = -1) {
  std::filesystem::create_directories(home / "tmp");
  const std::string out = (home / "out").string(), err = (home / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    ::setenv("QM_STANDIN_KUBO_JOURNAL", (home / "kubo.journal").c_str(), 1);
    ::setenv("QM_STANDIN_CERAMIC_JOURNAL", (home / "ceramic.journal").c_str(), 1);
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    if (held >= 0) ::fcntl(held, F_SETFD, 0);
    const std::string exe = std::string(QM_BIN_DIR) + "/quillmarsh";
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

// The tray icon folders in a temporary folder.
std::vector<std::string> tray_folders(const std::filesystem::path& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tmp, ec))
    if (e.path().filename().string().starts_with("quillmarsh-tray-")) out.push_back(e.path().filename().string());
  return out;
}

// Every process descended from `root`, with its command name.
std::map<pid_t, std::string> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::map<pid_t, std::string> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [p, pp] : parent)
      if ((pp == root || out.contains(pp)) && !out.contains(p)) {
        std::string comm = read("/proc/" + std::to_string(p) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out[p] = comm;
        grew = true;
      }
  }
  return out;
}

// Whether a process holds a descriptor whose link reads `target` (e.g. "pipe:[123]").
bool holds(pid_t pid, const std::string& target) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).string() == target) return true;
  }
  return false;
}

}  // namespace program

TEST(ProgramShutdown, ClosingTheWindowHidesItStopsBothDaemonsAndExitsZero) {
  using namespace program;
  daemon_test::PortsLock ports;
  const qm_test::TempDir home("shutdown");
  const std::string kubo_journal = (home / "kubo.journal").string();
  const std::string err = (home / "err").string();
  // A pipe whose write end the program inherits, as from a starter that reads
  // the other end until it ends.
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  base::file::Fd read_end(held[0]), write_end(held[1]);
  const std::string held_pipe = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(held[1])).string();
  const pid_t pid = launch(home, held[1]);
  write_end.reset();
  ASSERT_GT(pid, 0);
  auto reap = [&](std::chrono::seconds limit) { return program::reap(pid, limit); };

  // Both stand-ins up, the node's API answering, the window shown.
  std::vector<pid_t> daemons;
  const bool up = qm_test::eventually(
      [&] {
        daemons = standins_with("QM_STANDIN_KUBO_JOURNAL=" + kubo_journal);
        return daemons.size() >= 2 && daemon_test::port_open(15001);
      },
      60s);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = 0;
  qm_test::eventually([&] { return (w = find_window(d, pid, "Quillmarsh")) && viewable(d, w); }, 30s);
  if (!up || !w) {
    reap(0s);
    FAIL() << "daemons " << daemons.size() << ", window " << w << "\n" << read(err);
  }

  // The tray's icon folder is there while the program runs, and none of its
  // children (daemons, their wrappers, the web engine's helpers) holds the
  // inherited pipe.
  EXPECT_TRUE(qm_test::eventually([&] { return tray_folders(home / "tmp").size() == 1; }, 30s));
  const auto children = descendants(pid);
  EXPECT_GE(children.size(), 4u);  // two wrappers, two daemons, and the web engine's helpers
  for (const auto& [child, comm] : children) EXPECT_FALSE(holds(child, held_pipe)) << comm << " " << child;

  send_close(d, w);
  bool hidden_while_running = false;
  while (!hidden_while_running && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    XWindowAttributes a;
    hidden_while_running = XGetWindowAttributes(d, w, &a) && a.map_state == IsUnmapped;
    std::this_thread::sleep_for(5ms);
  }
  send_close(d, w);  // a second close during the stop starts nothing new
  const int status = reap(90s);
  XCloseDisplay(d);
  EXPECT_EQ(status, 0) << read(err);
  EXPECT_TRUE(hidden_while_running);

  const std::string journal = read(kubo_journal);
  std::size_t shutdowns = 0;
  for (std::size_t at = journal.find("/api/v0/shutdown"); at != std::string::npos;
       at = journal.find("/api/v0/shutdown", at + 1))
    ++shutdowns;
  EXPECT_EQ(shutdowns, 1u) << journal;
  EXPECT_TRUE(qm_test::eventually(
      [&] {
        for (pid_t p : daemons)
          if (alive(p)) return false;
        return true;
      },
      10s))
      << "a daemon outlived the program";
  EXPECT_EQ(tray_folders(home / "tmp"), std::vector<std::string>{});
  // Nobody holds the pipe's write end any more: its reader sees the end.
  pollfd p{read_end.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
}

// The window closed while the IPFS node's start waits on a node whose API never
// comes up: the program ends long before that wait (a minute) could, and
// leaves no node behind.
TEST(ProgramShutdown, ClosingDuringANodeStartThatHangsExitsPromptly) {
  using namespace program;
  daemon_test::PortsLock ports;
  const qm_test::TempDir home("hanging-start");
  const std::string kubo_journal = (home / "kubo.journal").string();
  const pid_t pid = start_program(home, {{"QM_STANDIN_KUBO_API_DELAY", "never"}});
  ASSERT_GT(pid, 0);

  std::vector<pid_t> daemons;
  const bool up = qm_test::eventually(
      [&] {
        daemons = standins_with("QM_STANDIN_KUBO_JOURNAL=" + kubo_journal);
        return daemons.size() >= 2;
      },
      60s);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = 0;
  qm_test::eventually([&] { return (w = find_window(d, pid, "Quillmarsh")) && viewable(d, w); }, 30s);
  if (!up || !w) {
    reap(pid, 0s);
    FAIL() << "daemons " << daemons.size() << ", window " << w << "\n" << read(home / "err");
  }
  ASSERT_FALSE(daemon_test::port_open(15001));  // the start is in its wait for the API

  send_close(d, w);
  const int status = reap(pid, 30s);
  XCloseDisplay(d);
  EXPECT_EQ(status, 0) << read(home / "err");
  EXPECT_TRUE(qm_test::eventually(
      [&] {
        for (pid_t p : daemons)
          if (alive(p)) return false;
        return true;
      },
      10s))
      << "a daemon outlived the program";
}

// A SIGTERM ends the program as it always did, and its tray folder goes with it.
TEST(ProgramShutdown, TermSignalRemovesTheTrayFolder) {
  using namespace program;
  daemon_test::PortsLock ports;
  const qm_test::TempDir home("term");
  const pid_t pid = launch(home);
  ASSERT_GT(pid, 0);
  const bool made = qm_test::eventually([&] { return tray_folders(home / "tmp").size() == 1; }, 60s);
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool ended = qm_test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(made) << read(home / "err");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(tray_folders(home / "tmp"), std::vector<std::string>{});
  // The daemons go too, by their parent-death signal.
  EXPECT_TRUE(qm_test::eventually(
      [&] { return standins_with("QM_STANDIN_KUBO_JOURNAL=" + (home / "kubo.journal").string()).empty(); }, 30s));
}

// A program killed outright leaves its tray folder behind; the next start
// removes it, and only its own folder is left.
TEST(ProgramShutdown, KilledProgramsTrayFolderIsGoneAtTheNextStart) {
  using namespace program;
  daemon_test::PortsLock ports;
  const qm_test::TempDir home("killed");
  const std::string kubo_journal = (home / "kubo.journal").string();
  const pid_t first = launch(home);
  ASSERT_GT(first, 0);
  const bool made = qm_test::eventually([&] { return tray_folders(home / "tmp").size() == 1; }, 60s);
  const auto left = tray_folders(home / "tmp");
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ASSERT_TRUE(made) << read(home / "err");
  EXPECT_EQ(tray_folders(home / "tmp"), left);
  // The daemons go by their parent-death signal; the next start may have the ports.
  ASSERT_TRUE(qm_test::eventually([&] { return standins_with("QM_STANDIN_KUBO_JOURNAL=" + kubo_journal).empty(); }, 30s));

  const pid_t next = launch(home);
  ASSERT_GT(next, 0);
  std::vector<std::string> now;
  const bool swept = qm_test::eventually(
      [&] {
        now = tray_folders(home / "tmp");
        return now.size() == 1 && now != left;
      },
      60s);
  ::kill(next, SIGTERM);
  const int status = reap(next, 60s);
  EXPECT_TRUE(swept) << "folders: " << now.size() << "\n" << read(home / "err");
  EXPECT_NE(status, -2);
  EXPECT_EQ(tray_folders(home / "tmp"), std::vector<std::string>{});
  EXPECT_TRUE(qm_test::eventually([&] { return standins_with("QM_STANDIN_KUBO_JOURNAL=" + kubo_journal).empty(); }, 30s));
}

namespace grants {

// Starts a call of a facility operation in the page without awaiting it, so
// that a dialog it opens can be answered meanwhile; outcome() then waits for
// {"ok": value} or {"err": text}.
void start_call(WebKitWebView* view, const std::string& key, const shell::Json& args) {
  shell::testing::run_js(
      view, "window.__call = null; window.__QM__.invoke(" + shell::Json("plugin:" + key).dump() + ", " + args.dump() +
                ").then(v => { window.__call = {ok: v}; }, e => { window.__call = {err: String(e)}; });"
                " return true;");
}

shell::Json outcome(WebKitWebView* view) {
  shell::Json r;
  shell::testing::pump_until(
      [&] {
        r = shell::testing::run_js(view, "return window.__call;");
        return !r.is_null();
      },
      30);
  return r;
}

// The mapped toplevel dialog that `is_kind` accepts, once it shows.
GtkWidget* wait_dialog(bool (*is_kind)(gpointer), double seconds = 30) {
  return shell::testing::wait_dialog(is_kind, seconds);
}

bool is_chooser(gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }
bool is_message(gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }

// Picks `path` in the open chooser as a person would and presses its button.
bool pick(GtkWidget* dialog, const std::filesystem::path& path) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_select_filename(chooser, path.c_str());
  const bool ready = shell::testing::pump_until(
      [&] {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        const bool same = name && path == name;
        g_free(name);
        return same;
      },
      10);
  gtk_dialog_response(GTK_DIALOG(dialog), ready ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  return ready;
}

std::string current_folder(GtkWidget* dialog) {
  std::string folder;
  shell::testing::pump_until(
      [&] {
        gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        folder = f ? f : "";
        g_free(f);
        return !folder.empty();
      },
      10);
  return folder;
}

}  // namespace grants

// The real grant set in the shell, with the program's page and facilities.
// From the window "main" every granted operation that exists runs and answers
// its real value, a granted key that nothing implements answers the shell's
// not-found text, and what is not granted is refused; from a window of another
// label everything is refused.
TEST(GrantsInTheShell, GrantedOperationsRunFromMainOnly) {
  using grants::outcome;
  using grants::start_call;
  using shell::Json;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto* log = qm_test::CapturedLog::get();
  ASSERT_NE(log, nullptr) << "another logger is installed in this process";
  const qm_test::TempDir dir("grants");
  std::filesystem::create_directories(dir / "picked");
  qm_test::write_text(dir / "a.txt", "a");

  shell::AppContext context = config::build_context(qm_assets::table());
  context.config.windows[0].visible = true;
  shell::WindowConfig other = context.config.windows[0];
  other.label = "other";
  other.title = "Other";
  context.config.windows.push_back(other);
  const shell::Grants granted = context.grants;
  shell::Builder builder;
  builder.facility(lib::opener_facility());
  builder.facility(lib::dialog_facility());
  builder.facility(lib::log_facility());
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  const shell::AppHandle app = (*built)->handle();
  auto view = [&](const char* label) {
    WebKitWebView* v = nullptr;
    app->with_webview(label, [&](void* p) { v = WEBKIT_WEB_VIEW(p); });
    return v;
  };
  WebKitWebView* main = view("main");
  WebKitWebView* second = view("other");
  ASSERT_TRUE(main && second);
  ASSERT_TRUE(shell::testing::wait_loaded(main, 30));
  ASSERT_TRUE(shell::testing::wait_loaded(second, 30));

  // Operations that answer at once, with what each answers from "main".
  struct Case {
    const char* key;
    Json args;
    Json answer;
  };
  const std::vector<Case> immediate = {
      {"window|title", Json::object(), Json{{"ok", "Quillmarsh"}}},
      {"event|listen", Json{{"event", "probe"}}, Json{{"ok", nullptr}}},
      {"event|unlisten", Json{{"event", "probe"}}, Json{{"ok", nullptr}}},
      {"log|log", Json{{"level", 3}, {"message", "from the page"}}, Json{{"ok", nullptr}}},
      // The opener's own refusals; what it accepts reaches a recorder in the facilities' tests.
      {"opener|open_url", Json{{"url", "file:///etc/passwd"}},
       Json{{"err", "Not allowed to open url file:///etc/passwd"}}},
      {"opener|open_url", Json{{"url", "https://example.org/"}, {"with", "firefox"}},
       Json{{"err", "Not allowed to open url https://example.org/ with a program"}}},
  };
  log->take();
  for (const auto& c : immediate) {
    start_call(main, c.key, c.args);
    EXPECT_EQ(outcome(main), c.answer) << c.key << " " << c.args.dump();
  }
  const auto lines = log->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO webview from the page"), lines.end());

  // The dialogs, answered where a person would answer them.
  start_call(main, "dialog|message", Json{{"message", "Probe"}});
  GtkWidget* message = grants::wait_dialog(grants::is_message);
  ASSERT_NE(message, nullptr);
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_OK);
  EXPECT_EQ(outcome(main), (Json{{"ok", true}}));

  start_call(main, "dialog|open", Json{{"directory", true}, {"defaultPath", dir.path().string()}});
  GtkWidget* folder = grants::wait_dialog(grants::is_chooser);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(folder)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(grants::current_folder(folder), dir.path().string());
  EXPECT_TRUE(grants::pick(folder, dir / "picked"));
  EXPECT_EQ(outcome(main), (Json{{"ok", (dir / "picked").string()}}));

  // A file, starting in the folder of the file given.
  start_call(main, "dialog|open", Json{{"defaultPath", (dir / "a.txt").string()}, {"title", "Pick one"}});
  GtkWidget* file = grants::wait_dialog(grants::is_chooser);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(file)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(file)), "Pick one");
  EXPECT_EQ(grants::current_folder(file), dir.path().string());
  EXPECT_TRUE(grants::pick(file, dir / "a.txt"));
  EXPECT_EQ(outcome(main), (Json{{"ok", (dir / "a.txt").string()}}));

  start_call(main, "dialog|open", Json::object());
  GtkWidget* cancelled = grants::wait_dialog(grants::is_chooser);
  ASSERT_NE(cancelled, nullptr);
  gtk_dialog_response(GTK_DIALOG(cancelled), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(outcome(main), (Json{{"ok", nullptr}}));

  // The page's alert shows the message dialog and returns at once; its confirm is refused.
  EXPECT_EQ(shell::testing::run_js(main, "alert('Hello from the page'); return 1;"), 1);
  message = grants::wait_dialog(grants::is_message);
  ASSERT_NE(message, nullptr);
  gchar* text = nullptr;
  g_object_get(message, "text", &text, nullptr);
  EXPECT_STREQ(text, "Hello from the page");
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_OK);
  EXPECT_EQ(shell::testing::run_js(main,
                                   "try { await confirm('Sure?'); return 'answered'; }"
                                   " catch (e) { return String(e); }"),
            "dialog|confirm not allowed");

  // The other keys from "main", and every key from "other", called with no
  // arguments: granted but not built, or refused.
  const std::set<std::string> implemented = {"window|title",    "event|listen",   "event|unlisten", "log|log",
                                             "opener|open_url", "dialog|message", "dialog|open"};
  std::vector<std::string> keys(granted.allowed.begin(), granted.allowed.end());
  for (const char* k : {"window|set_title", "window|close", "dialog|save", "dialog|confirm", "opener|open_path",
                        "opener|reveal_item_in_dir"})
    keys.push_back(k);
  auto call_all = [](WebKitWebView* v, const Json& list) {
    return shell::testing::run_js(v,
                                  "const out = {}; for (const k of " + list.dump() +
                                      ") { try { await window.__QM__.invoke('plugin:' + k, {}); out[k] = 'ran'; }"
                                      " catch (e) { out[k] = String(e); } } return out;",
                                  60);
  };
  Json from_main = Json::array(), from_other = Json::array();
  for (const auto& k : keys) {
    if (!implemented.contains(k)) from_main.push_back(k);
    from_other.push_back(k);
  }
  const Json main_out = call_all(main, from_main);
  ASSERT_TRUE(main_out.is_object()) << main_out.dump();
  for (const auto& k : from_main) {
    const std::string key = k.get<std::string>();
    EXPECT_EQ(main_out.value(key, ""),
              granted.allowed.contains(key) ? "command plugin:" + key + " not found" : key + " not allowed")
        << "main " << key;
  }
  const Json other_out = call_all(second, from_other);
  ASSERT_TRUE(other_out.is_object()) << other_out.dump();
  for (const auto& k : from_other) {
    const std::string key = k.get<std::string>();
    EXPECT_EQ(other_out.value(key, ""), key + " not allowed") << "other " << key;
  }
  // The built ones are refused from "other" without running: no dialog opened.
  EXPECT_EQ(grants::wait_dialog(grants::is_chooser, 0.5), nullptr);
  EXPECT_EQ(grants::wait_dialog(grants::is_message, 0.5), nullptr);
}
