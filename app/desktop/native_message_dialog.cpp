/*
 * Shows message dialogs through the shell and, for a limited number of passes, tries to bring the
 * dialog's window to the front on X11. ask_app_message brings the main window forward, starts a
 * detached thread that finds the dialog by process id and title and raises it, then shows the
 * dialog. The answer sets the shared stop flag and reaches the callback through a one-shot
 * channel; show_app_message is the blocking form of the same path. libX11 is loaded at run time,
 * so where the library or an X server is absent a pass does nothing.
 */
#include "desktop/native_message_dialog.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "desktop/config.hpp"

// Last: Xlib's macros would clash with the headers above. Types only; the
// functions are looked up at run time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace native_message_dialog {

namespace {

// libX11, opened on first use and kept: only the types come from its headers,
// nothing of it is linked.
struct X11 {
  decltype(&XOpenDisplay) open_display;
  decltype(&XDefaultRootWindow) default_root_window;
  decltype(&XInternAtom) intern_atom;
  decltype(&XGetWindowProperty) get_window_property;
  decltype(&XQueryTree) query_tree;
  decltype(&XFree) free;
  decltype(&XMapRaised) map_raised;
  decltype(&XRaiseWindow) raise_window;
  decltype(&XSetInputFocus) set_input_focus;
  decltype(&XSendEvent) send_event;
  decltype(&XFlush) flush;
  decltype(&XCloseDisplay) close_display;
  decltype(&XSetErrorHandler) set_error_handler;
};

// Guards the lazy load below. g_x11 is filled once and never reset, so the pointer x11() hands out
// stays valid after the lock is released.
std::mutex g_x11_mutex;
std::optional<X11> g_x11;

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

const X11* x11() {
  std::lock_guard lock(g_x11_mutex);
  if (g_x11) return &*g_x11;
  void* lib = nullptr;
  for (const char* name :
       {"libX11.so.6", "libX11.so", "/usr/lib/x86_64-linux-gnu/libX11.so.6", "/usr/lib/x86_64-linux-gnu/libX11.so"}) {
    if ((lib = dlopen(name, RTLD_LAZY))) break;
  }
  if (!lib) return nullptr;  // the next pass tries again
  X11 x{};
  // The table is published only when complete: the first missing symbol ends the && chain and
  // g_x11 stays empty, so callers never meet a null function pointer.
  bool ok = bind(lib, "XOpenDisplay", x.open_display) && bind(lib, "XDefaultRootWindow", x.default_root_window) &&
            bind(lib, "XInternAtom", x.intern_atom) && bind(lib, "XGetWindowProperty", x.get_window_property) &&
            bind(lib, "XQueryTree", x.query_tree) && bind(lib, "XFree", x.free) &&
            bind(lib, "XMapRaised", x.map_raised) && bind(lib, "XRaiseWindow", x.raise_window) &&
            bind(lib, "XSetInputFocus", x.set_input_focus) && bind(lib, "XSendEvent", x.send_event) &&
            bind(lib, "XFlush", x.flush) && bind(lib, "XCloseDisplay", x.close_display) &&
            bind(lib, "XSetErrorHandler", x.set_error_handler);
  if (!ok) return nullptr;  // the library stays open; dlopen counts references
  g_x11 = x;
  return &*g_x11;
}

// Xlib's error handler is process-wide. Ours swallows errors of the raiser's
// own connections (a window gone between listing and raising, focus on an
// unmapped window) and hands every other error to the handler it replaced, so
// the toolkit's connection is judged as before.
std::mutex g_handler_mutex;
std::set<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int raiser_error_handler(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_handler_mutex);
    if (g_our_displays.contains(display)) return 0;
    previous = g_previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

void adopt_display(const X11& x, Display* display) {
  std::lock_guard lock(g_handler_mutex);
  g_our_displays.insert(display);
  // Installed once for the life of the process. A second installation could return our own handler
  // as the previous one, and foreign errors would then call it without end.
  if (!g_handler_installed) {
    g_previous_handler = x.set_error_handler(&raiser_error_handler);
    g_handler_installed = true;
  }
}

// Called after XCloseDisplay, which can still deliver errors of the connection's last requests;
// they are swallowed only while the display is in the set.
void release_display(Display* display) {
  std::lock_guard lock(g_handler_mutex);
  g_our_displays.erase(display);
}

struct RaiseContext {
  std::string title;
  Atom net_wm_pid, net_wm_name, utf8_string;
  std::uint32_t pid;
};

// A list property of the root (window ids), at most 4096 of them.
std::vector<Window> window_list(const X11& x, Display* d, Window root, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  // The length counts 32-bit units, one per window id. A property that is missing or of another
  // type still returns Success, but with count 0, and so gives an empty list.
  const int rc =
      x.get_window_property(d, root, property, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data);
  if (rc == Success && data && count > 0 && format == 32) {
    // Format-32 data comes as C longs, whatever the width of long.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) x.free(data);
  return out;
}

// Reads at most 1024 32-bit units, that is 4096 bytes. Nullopt covers a missing property, a type
// other than the one wanted, items that are not bytes, and text with nothing left once trailing
// NULs are removed.
std::optional<std::string> read_string_prop(const X11& x, Display* d, Window w, Atom property, Atom type_wanted) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc =
      x.get_window_property(d, w, property, 0, 1024, False, type_wanted, &type, &format, &count, &after, &data);
  if (rc != Success || !data || count == 0 || format != 8) {
    if (data) x.free(data);
    return std::nullopt;
  }
  std::string text = base::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), count));
  x.free(data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// Process id and title must both agree: the id alone would also fit the program's other windows,
// the title alone another program's. XA_WM_NAME is read only when _NET_WM_NAME yields no text, not
// when it differs. Titles are compared trimmed, so "Save " matches "Save".
bool window_is_ours(const X11& x, Display* d, Window w, const RaiseContext& ctx) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc =
      x.get_window_property(d, w, ctx.net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  if (rc != Success || !data || count == 0 || format != 32) {
    if (data) x.free(data);
    return false;
  }
  // A format-32 item arrives as a C long, 8 bytes on 64-bit Linux, so it is read as one and then
  // narrowed to 32 bits.
  const auto pid = static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(data));
  x.free(data);
  if (pid != ctx.pid) return false;
  auto name = read_string_prop(x, d, w, ctx.net_wm_name, ctx.utf8_string);
  if (!name) name = read_string_prop(x, d, w, XA_WM_NAME, XA_STRING);
  if (!name) return false;
  return base::text::trim(*name) == base::text::trim(ctx.title);
}

// Asks in two ways: directly, by mapping, raising and focusing the window, and through the window
// manager with a message to the root, since a manager may override the direct calls. Mapping comes
// first because X refuses focus to a window that is not viewable.
void raise_one(const X11& x, Display* d, Window root, Window w, Atom net_active_window) {
  x.map_raised(d, w);
  x.raise_window(d, w);
  x.set_input_focus(d, w, RevertToParent, CurrentTime);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = d;
  event.xclient.window = w;
  event.xclient.message_type = net_active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // source: an application
  event.xclient.data.l[1] = 0;  // timestamp
  event.xclient.data.l[2] = 0;  // requester's active window: none
  x.send_event(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

// Folds ASCII letters only, after trimming: " Warning " gives Warning, while an unknown word such
// as "critical" falls back to Info, as a missing label does.
shell::MessageKind message_kind_from_label(const std::optional<std::string>& label) {
  if (!label) return shell::MessageKind::Info;
  std::string folded(base::text::trim(*label));
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "error") return shell::MessageKind::Error;
  if (folded == "warning") return shell::MessageKind::Warning;
  return shell::MessageKind::Info;
}

// The result both titles the dialog and drives the raiser's search, so the two must use the same
// one. A title of blanks alone becomes the product name.
std::string effective_title(std::string_view title) {
  const std::string_view trimmed = base::text::trim(title);
  return trimmed.empty() ? std::string(config::kProductName) : std::string(trimmed);
}

void bring_main_window_forward(const shell::AppHandle& app) {
  if (!app->has_window(config::kMainWindow)) return;
  // Outcomes dropped: a request that cannot be delivered changes nothing here.
  (void)app->window_request(config::kMainWindow, shell::WindowRequest::Unminimize);
  (void)app->window_request(config::kMainWindow, shell::WindowRequest::Show);
  (void)app->window_request(config::kMainWindow, shell::WindowRequest::Focus);
}

// Makes one pass on a connection that lives only for this call and is used by this thread alone.
// It is adopted before any window is touched, so a window that vanishes midway causes no more than
// a swallowed error.
void raise_x11_windows_named(const std::string& title, std::uint32_t pid) {
  const X11* x = x11();
  if (!x) return;
  Display* d = x->open_display(nullptr);
  if (!d) return;
  adopt_display(*x, d);
  const Window root = x->default_root_window(d);
  const Atom net_active_window = x->intern_atom(d, "_NET_ACTIVE_WINDOW", False);
  const Atom client_list = x->intern_atom(d, "_NET_CLIENT_LIST", False);
  const Atom client_list_stacking = x->intern_atom(d, "_NET_CLIENT_LIST_STACKING", False);
  const RaiseContext ctx{title, x->intern_atom(d, "_NET_WM_PID", False), x->intern_atom(d, "_NET_WM_NAME", False),
                         x->intern_atom(d, "UTF8_STRING", False), pid};

  std::set<Window> seen;
  // A window can be in both lists and among the root's children; it is checked and raised at most
  // once per pass.
  auto consider = [&](Window w) {
    if (!seen.insert(w).second) return;
    if (window_is_ours(*x, d, w, ctx)) raise_one(*x, d, root, w, net_active_window);
  };
  for (Window w : window_list(*x, d, root, client_list_stacking)) consider(w);
  for (Window w : window_list(*x, d, root, client_list)) consider(w);
  // Covers windows that appear in neither list; only direct children of the root are searched.
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (x->query_tree(d, root, &root_return, &parent, &children, &n) && children && n > 0) {
    std::vector<Window> copy(children, children + n);
    x->free(children);
    for (Window w : copy) consider(w);
  } else if (children) {
    x->free(children);
  }
  x->flush(d);
  x->close_display(d);
  release_display(d);
}

// The thread is detached and owns its title and a share of the flag, so the caller need not join
// or outlive it. It ends after kRaiserPasses passes or at the first check that finds stop set; a
// pass already begun is completed.
void spawn_linux_dialog_raiser(std::string title, std::shared_ptr<std::atomic<bool>> stop) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  try {
    std::thread([title = std::move(title), stop = std::move(stop), pid] {
      for (int pass = 0; pass < kRaiserPasses; ++pass) {
        if (stop->load()) return;
        raise_x11_windows_named(title, pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(kRaiserIntervalMs));
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void ask_app_message(const shell::AppHandle& app, const std::string& title, const std::string& message,
                     const std::optional<std::string>& kind, std::function<void(std::string)> answered) {
  const std::string effective = effective_title(title);
  bring_main_window_forward(app);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Started before the dialog is shown, so early passes may find no window; the repeats can catch
  // it once it appears.
  spawn_linux_dialog_raiser(effective, stop);

  // A one-shot channel: the dialog's answer once, or "Cancel" when the
  // facility drops the handler uncalled (the last copy going answers).
  struct Channel {
    explicit Channel(std::function<void(std::string)> f) : fn(std::move(f)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { give("Cancel"); }
    void give(std::string answer) {
      // Whichever answer comes first wins: after "Ok" has been given, the destructor's "Cancel"
      // does nothing.
      std::call_once(once, [&] {
        if (fn) fn(std::move(answer));
      });
    }
    std::function<void(std::string)> fn;
    std::once_flag once;
  };
  // Shared because std::function needs a copyable handler, while a second Channel would give a
  // second answer.
  auto channel = std::make_shared<Channel>(std::move(answered));

  shell::MessageDialogSpec spec;
  spec.title = effective;
  spec.message = message;  // shown as it is, untrimmed, never a format
  spec.kind = message_kind_from_label(kind);
  if (app->has_window(config::kMainWindow)) spec.parent_window = config::kMainWindow;
  app->show_message(std::move(spec), [stop, channel = std::move(channel)](bool ok) mutable {
    stop->store(true);
    channel->give(ok ? "Ok" : "Cancel");
    channel.reset();
  });
}

// Blocks until the answer comes, so unless show_message answers before it returns, another thread
// has to deliver it. A handler dropped uncalled still ends the wait, with "Cancel". The channel's
// single answer matters here, as a second set_value would throw.
std::string show_app_message(const shell::AppHandle& app, const std::string& title, const std::string& message,
                             const std::optional<std::string>& kind) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto result = answer->get_future();
  ask_app_message(app, title, message, kind, [answer](std::string a) { answer->set_value(std::move(a)); });
  return result.get();
}

}  // namespace native_message_dialog
