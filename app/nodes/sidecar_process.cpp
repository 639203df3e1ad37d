#include "nodes/sidecar_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "shell/log.hpp"

extern char** environ;

namespace sidecar {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::sidecar";

using base::file::last_error;

std::mutex& last_resolved_mutex() {
  static std::mutex m;
  return m;
}
// Daemon name -> display text of the path last resolved for it; only grows.
std::map<std::string, std::string, std::less<>>& last_resolved_table() {
  static std::map<std::string, std::string, std::less<>> table;
  return table;
}

// An fd numbered 3 or above (close-on-exec), so that the child's dup2 onto
// 0, 1 and 2 never overwrites another source.
std::expected<base::file::Fd, std::error_code> above_stdio(base::file::Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_error());
  return base::file::Fd(moved);
}

std::expected<base::file::Fd, std::error_code> open_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return above_stdio(base::file::Fd(fd));
}

std::expected<base::file::Fd, std::error_code> target_fd(StdioTarget t) {
  if (!t.fd) return open_null();
  return above_stdio(std::move(t.fd));
}

// The highest descriptor number a process may hold, plus one; read before a
// fork, since the child may only make async-signal-safe calls.
int descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1 << 20) return 1 << 20;
  return static_cast<int>(r.rlim_cur);
}

// Marks every descriptor from `first` on close-on-exec. Async-signal-safe.
void cloexec_from(int first, int limit) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one up to the limit.
  for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The program's environment with the command's changes applied in order.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : cmd.env) {
    std::erase_if(vars, [&](const auto& v) { return v.first == name; });
    if (value) vars.emplace_back(name, *value);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The parent-death signal follows the thread that forked, not the process: a
// daemon forked from a pooled thread that later ends for want of work would be
// told its parent died. Daemons are forked from this one thread instead, which
// lives as long as the program. Its state is never freed, so the end of the
// process finds nothing of it to tear down.
class Spawner {
 public:
  // Null where there is none to be had: no thread to spare, or a forked copy
  // of the program (which has the state but not the thread).
  static Spawner* get() {
    static Spawner* const one = []() -> Spawner* {
      try {
        return new Spawner;
      } catch (const std::system_error&) {
        return nullptr;
      }
    }();
    return one && one->owner_ == ::getpid() ? one : nullptr;
  }

  template <class F>
  auto run(F fn) -> decltype(fn()) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

const char* const kWrapperScript =
    "bin=\"$1\"\n"
    "shift\n"
    "echo \"qm-sidecar: starting $bin\" >&2\n"
    "\"$bin\" \"$@\" </dev/null &\n"
    "child=$!\n"
    "echo \"qm-sidecar: pid $child\" >&2\n"
    "trap 'kill -TERM \"$child\" 2>/dev/null; wait \"$child\" 2>/dev/null' EXIT INT HUP TERM\n"
    "wait \"$child\"\n"
    "status=$?\n"
    "echo \"qm-sidecar: exit $status\" >&2\n"
    "exit \"$status\"\n";

// ---------------------------------------------------------------- resolving

std::vector<fs::path> sidecar_folders(const shell::AppHandle& app) {
  std::vector<fs::path> folders;
  if (auto exe = app.paths().executable_dir()) folders.push_back(*exe);
  if (auto res = app.paths().resource_dir()) {
    folders.push_back(*res);
    folders.push_back(*res / "binaries");
  }
  return folders;
}

std::vector<fs::path> sidecar_candidate_paths(const std::vector<fs::path>& folders, std::string_view name) {
  const std::string triple = host_target_triple();
  const std::string suffixed = fmt::format("{}-{}", name, triple);
  const bool windows = triple.find("windows") != std::string::npos;
  std::vector<fs::path> out;
  for (const auto& folder : folders) {
    out.push_back(folder / suffixed);
    out.push_back(folder / std::string(name));
    if (windows) {
      out.push_back(folder / (suffixed + ".exe"));
      out.push_back(folder / (std::string(name) + ".exe"));
    }
  }
  return out;
}

Result<fs::path> resolve_from_candidates(const std::vector<fs::path>& candidates, std::string_view name,
                                         std::string_view label, std::string_view hint) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;  // follows links; a folder is skipped
    shell::log::info(kTarget, "{}: resolved {}", label, candidate.string());
    std::lock_guard lock(last_resolved_mutex());
    auto& table = last_resolved_table();
    auto it = table.find(name);
    if (it == table.end())
      table.emplace(std::string(name), candidate.string());
    else
      it->second = candidate.string();
    return candidate;
  }
  const std::string expected = candidates.empty() ? fmt::format("binaries/{}", name) : candidates.front().string();
  return std::unexpected(err(fmt::format("{} binary not found. {} (expected {}).", label, hint, expected)));
}

Result<fs::path> resolve_binary(const shell::AppHandle& app, std::string_view name, std::string_view label,
                                std::string_view hint) {
  return resolve_from_candidates(sidecar_candidate_paths(sidecar_folders(app), name), name, label, hint);
}

std::optional<std::string> last_resolved(std::string_view name) {
  std::lock_guard lock(last_resolved_mutex());
  const auto& table = last_resolved_table();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- environment and logs

void apply_sidecar_log_env(Command& cmd) {
  for (const char* var : {kCeramicLogVar, kKuboLogVar})
    if (std::getenv(var) == nullptr) cmd.set_env(var, "info");
}

std::expected<void, std::error_code> rotate_if_large(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size <= kLogRotateThreshold) return {};
  fs::path target = path;
  target += ".1";
  fs::remove(target, ec);  // a failure shows in the rename
  fs::rename(path, target, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<SidecarLogs, std::error_code> open_sidecar_logs(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  const fs::path out_path = dir / fmt::format("{}.stdout.log", name);
  const fs::path err_path = dir / fmt::format("{}.stderr.log", name);
  for (const auto& p : {out_path, err_path})
    if (auto r = rotate_if_large(p); !r) return std::unexpected(r.error());
  auto out = base::file::open_append(out_path, 0666);
  if (!out) return std::unexpected(out.error());
  auto errf = base::file::open_append(err_path, 0666);
  if (!errf) return std::unexpected(errf.error());  // the first file closes with `out`
  return SidecarLogs{std::move(*out), std::move(*errf)};
}

// ---------------------------------------------------------------- spawning

std::expected<ChildProcess, std::error_code> spawn_watched_stdio(const Command& cmd, StdioTarget out, StdioTarget err,
                                                                 bool low_priority) {
  Command wrapper;
  wrapper.program = kWrapperProgram;
  wrapper.args = {"-c", kWrapperScript, kWrapperName, cmd.program.string()};
  wrapper.args.insert(wrapper.args.end(), cmd.args.begin(), cmd.args.end());
  wrapper.env = cmd.env;
  wrapper.cwd = cmd.cwd;
  auto spawn = [&] { return spawn_watched_unix(wrapper, std::move(out), std::move(err), low_priority); };
  if (Spawner* spawner = Spawner::get()) return spawner->run(spawn);
  return spawn();
}

std::expected<ChildProcess, std::error_code> spawn_watched_unix(const Command& cmd, StdioTarget out, StdioTarget err,
                                                                bool low_priority) {
  // Everything the child needs is built before the fork: between fork and exec
  // only async-signal-safe calls are made.
  auto in_fd = open_null();
  if (!in_fd) return std::unexpected(in_fd.error());
  auto out_fd = target_fd(std::move(out));
  if (!out_fd) return std::unexpected(out_fd.error());
  auto err_fd = target_fd(std::move(err));
  if (!err_fd) return std::unexpected(err_fd.error());

  const std::string program = cmd.program.string();
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
  base::file::Fd report_read(report[0]), report_write(report[1]);

  // Saved before the fork: a parent that died before the death signal was
  // armed shows as a changed parent pid (a subreaper may adopt us, not only 1).
  const pid_t parent = ::getpid();
  const int fd_limit = descriptor_limit();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_error());
  if (pid == 0) {
    // A blocked SIGTERM or an ignored SIGPIPE of this program must not reach the daemon.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);

    int code = 0;
    if (::setpgid(0, 0) != 0 || ::dup2(in_fd->get(), 0) < 0 || ::dup2(out_fd->get(), 1) < 0 ||
        ::dup2(err_fd->get(), 2) < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
      code = errno;
    } else {
      // Whatever else this program holds open (sockets, pipes, files, also
      // ones opened without close-on-exec by libraries) stays behind: the
      // daemon lives long, and a pipe end it kept would never see its end.
      // Only marked here, so the report pipe still answers a failed exec.
      cloexec_from(3, fd_limit);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(kOrphanExitCode);
      if (low_priority) {
        ::setpriority(PRIO_PROCESS, 0, kLowPriorityNice);
        ::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, kLowPriorityIoprio);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      code = errno;
    }
    ssize_t ignored = ::write(report_write.get(), &code, sizeof code);
    (void)ignored;
    ::_exit(kOrphanExitCode);
  }

  report_write.reset();
  ::setpgid(pid, pid);  // also from this side, so the group exists before we signal it
  int code = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &code, sizeof code);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return std::unexpected(std::error_code(code, std::system_category()));
  }
  ChildProcess child;
  child.pid = pid;
  child.pgid = pid;
  return child;
}

// ---------------------------------------------------------------- watching and stopping

bool child_running(std::optional<ChildProcess>& slot) {
  if (!slot) return false;
  int status = 0;
  if (::waitpid(slot->pid, &status, WNOHANG) == 0) return true;
  slot.reset();  // ended, or the question failed
  return false;
}

void stop_child_with_grace(ChildProcess& child, std::chrono::milliseconds grace) {
  if (child.pid <= 0) return;
  const pid_t pid = child.pid;
  const pid_t group = child.pgid > 0 ? child.pgid : pid;
  // A descriptor that becomes readable when the child ends: the wait wakes at
  // its exit rather than at the next poll step. Without one (an old kernel),
  // the 50 ms steps.
  base::file::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::kill(-group, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (true) {
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= grace) break;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    if (exited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace - spent).count() + 1;
      pollfd p{exited.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(kStopPoll);
    }
  }
  ::kill(-group, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

void take_and_stop(std::optional<ChildProcess>& slot, std::chrono::milliseconds grace) {
  std::optional<ChildProcess> child;
  child.swap(slot);
  if (!child) return;
  stop_child_with_grace(*child, grace);
}

void stop_owned(std::optional<int>& spare_fd, std::optional<ChildProcess>& slot) {
  if (spare_fd) {
    ::close(*spare_fd);
    spare_fd.reset();
  }
  take_and_stop(slot);
}

}  // namespace sidecar
