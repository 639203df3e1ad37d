// One timed stop of the program with both stand-in daemons running, printed in
// nanoseconds:
//   close   : from the window manager's close request to the program's exit
//             (the node answering its shutdown call at once);
//   direct  : the stand-ins' own stop time: the same shutdown call to the
//             node and SIGTERM to the Ceramic stand-in, sent by this program,
//             until both are gone (the program is then killed, untimed).
// Needs an X display; holds the daemon-ports lock that the tests take.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<pid_t> standins_with(const std::string& marker, const char* comm_wanted = nullptr) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only process directories have all-digit names; std::stoi below relies on that.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = read(e.path() / "comm");
    if (comm != "kubo\n" && comm != "ceramic-one\n") continue;
    if (comm_wanted && comm != std::string(comm_wanted) + "\n") continue;
    if (read(e.path() / "environ").find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// A zombie keeps its /proc entry until it is reaped, so the state letter decides, not the entry's
// existence. The search runs from the right because a process name may itself contain a
// parenthesis: in "12 (a) b) S 1" the last one is followed by a space and then S. A missing file
// reads as empty and counts as gone.
bool alive(pid_t pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

Window find_window(Display* d, pid_t pid) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window r, parent, *children = nullptr, found = 0;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XWindowAttributes a;
    // Xlib hands back format-32 items as unsigned longs, even where a long has 64 bits, hence the
    // cast. The viewable test passes over a window that exists but is not yet shown.
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
      found = children[i];
    // Data can be returned even when the match fails, so it is freed on every pass.
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

template <class F>
bool wait_for(F check, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so a condition met during the final sleep still counts.
  return check();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[2]) != "close" && std::string(argv[2]) != "direct")) {
    std::fputs("usage: shutdown_bench BIN_DIR close|direct\n", stderr);
    return 2;
  }
  const std::string bin = argv[1];
  const bool close_mode = std::string(argv[2]) == "close";
  // The descriptor stays open until this process ends, which holds the lock for the whole run;
  // close-on-exec keeps the started program from inheriting it.
  const int lock = ::open("/tmp/quillmarsh-daemon-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) ::flock(lock, LOCK_EX);

  char tmpl[] = "/tmp/qm-shutdown-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  // Written as NAME=value, the form in which an entry appears in environ.
  const std::string marker = "QM_STANDIN_KUBO_JOURNAL=" + (home / "kubo.journal").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("QM_STANDIN_KUBO_JOURNAL", (home / "kubo.journal").c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string exe = bin + "/quillmarsh";
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  // Kills and reaps the child before removing its home, and returns 1 so that callers can return
  // it directly.
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "shutdown_bench: %s\n", why);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    fs::remove_all(home);
    return 1;
  };
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("no X display");
  httplib::Client api("127.0.0.1", 15001);
  std::vector<pid_t> daemons;
  Window w = 0;
  if (!wait_for([&] { return (daemons = standins_with(marker)).size() >= 2 && api.Post("/api/v0/id"); }, 60s) ||
      !wait_for([&] { return (w = find_window(d, pid)) != 0; }, 30s))
    return fail("the program did not come up");

  const auto t0 = Clock::now();
  Clock::time_point t1;
  if (close_mode) {
    // The message a window manager sends on a close request: WM_PROTOCOLS with WM_DELETE_WINDOW as
    // its first item, so the program goes through its ordinary close handling.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSendEvent(d, w, False, NoEventMask, &e);
    // XSendEvent only queues the message; without the flush it could sit in the buffer while the
    // loop below waits.
    XFlush(d);
    // WNOHANG returns 0 while the child still runs; the matching call also reaps it and fills in
    // status.
    if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 90s)) return fail("no exit");
    t1 = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("exit status not 0");
  } else {
    // Bounds the wait for an answer. The result is ignored because the processes' disappearance is
    // what gets checked.
    api.set_read_timeout(3, 0);
    (void)api.Post("/api/v0/shutdown");
    for (pid_t p : standins_with(marker, "ceramic-one")) ::kill(p, SIGTERM);
    if (!wait_for(
            [&] {
              for (pid_t p : daemons)
                if (alive(p)) return false;
              return true;
            },
            90s))
      return fail("the stand-ins did not stop");
    // Taken before the program is killed, so its own end is not counted.
    t1 = Clock::now();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  XCloseDisplay(d);
  fs::remove_all(home);
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  return 0;
}
