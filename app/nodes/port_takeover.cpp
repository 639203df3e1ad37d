/*
 * Finds the processes listening on a TCP port and ends those that bear one of this program's own
 * names. tcp_listen_pids asks lsof first and scans /proc when lsof cannot run or names nobody.
 * kill_tcp_listeners checks each pid with process_name_matches, sends SIGTERM, sleeps for the
 * given pause, then looks the port up afresh and sends SIGKILL to matching listeners that remain.
 * Lookups that fail yield fewer or no pids rather than an error.
 */
#include "nodes/port_takeover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "shell/log.hpp"

extern char** environ;

namespace sidecar {
namespace {

constexpr std::string_view kTarget = "app_lib::sidecar";

// Decimal or hexadecimal digits with an optional leading '+', within max.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base, unsigned long long max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Tested before multiplying, so v cannot overflow. With max 0xFFFF and base 16, 0xFFF followed
    // by F passes, as 4095 is within (65535 - 15) / 16, while 0x1000 followed by any digit is
    // refused.
    if (v > (max - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base)) return std::nullopt;
    v = v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
  }
  return static_cast<T>(v);
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The last path component, or the text itself when it has none.
std::string_view last_component(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  // Trailing slashes are gone by now: "/opt/bin/node/" gives "node", and "/" alone comes back as
  // itself.
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos || s.size() == 1) return s;
  return s.substr(slash + 1);
}

bool own_name(std::string_view name) {
  return std::find(std::begin(kOwnProcessNames), std::end(kOwnProcessNames), name) != std::end(kOwnProcessNames);
}

std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  // unique drops only neighbouring duplicates, hence the sort first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Collects the inode of each socket that listens on the port, for IPv4 and IPv6. In a table row
// the second field ends in the port as hex (15001 is 3A99), the fourth is the state, 0A for
// listening, and the tenth is the inode.
std::set<std::uint64_t> listening_inodes(std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::file::read_all(table);
    if (!text) continue;
    std::string_view rest = *text;
    bool header = true;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (header) {
        header = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto f = split_ws(line);
      if (f.size() < 10) continue;
      auto colon = f[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      auto local_port = parse_unsigned<std::uint16_t>(f[1].substr(colon + 1), 16, 0xFFFF);
      if (!local_port || *local_port != port || f[3] != "0A") continue;
      if (auto inode = parse_unsigned<std::uint64_t>(f[9], 10, ULLONG_MAX)) inodes.insert(*inode);
    }
  }
  return inodes;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// None means lsof could not be run; an empty list means it was started but printed no pid.
std::optional<std::vector<std::uint32_t>> tcp_listen_pids_lsof(std::uint16_t port,
                                                               std::span<const char* const> candidates) {
  const char* lsof = nullptr;
  for (const char* p : candidates)
    if (::access(p, X_OK) == 0) {
      lsof = p;
      break;
    }
  if (!lsof) return std::nullopt;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Has to come before the descriptors from 3 up are closed, or out[1] would be gone.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of this program's reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string filter = "-iTCP:" + std::to_string(port);
  // -nP keeps addresses and ports as numbers and -t prints bare pids. The strings must outlive the
  // spawn call, as argv points into them.
  std::string args[] = {lsof, "-nP", "-sTCP:LISTEN", "-t", filter};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, lsof, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  while (true) {
    // Returns zero once no write end is open any more. That is why the parent closed its own copy
    // above; otherwise this loop would wait forever.
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child so that no zombie stays. The status is not consulted; lsof also exits non-zero
  // when nothing matches.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  std::vector<std::uint32_t> pids;
  for (auto token : split_ws(text))
    if (auto v = parse_unsigned<std::uint32_t>(token, 10, 0xFFFFFFFFull)) pids.push_back(*v);
  return pids;
}

// Works by inode: a socket's entry under /proc/pid/fd is a link that names its inode, which is
// compared with those listening on the port. It sees only processes whose fd folder this user may
// read.
std::vector<std::uint32_t> tcp_listen_pids_proc(std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return {};
  std::vector<std::uint32_t> pids;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return {};
  constexpr std::string_view kSocket = "socket:[";
  while (dirent* e = ::readdir(proc.get())) {
    auto pid = parse_unsigned<std::uint32_t>(e->d_name, 10, 0xFFFFFFFFull);
    if (!pid) continue;
    const std::string fd_dir = "/proc/" + std::to_string(*pid) + "/fd";
    std::unique_ptr<DIR, DirCloser> fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;  // gone, or another user's
    while (dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      char target[256];
      const std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      // readlink adds no terminator and cuts silently, so a completely filled buffer is treated as
      // truncated.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      if (t.size() <= kSocket.size() || !t.starts_with(kSocket) || !t.ends_with(']')) continue;
      // "socket:[12345]" loses its first 8 characters and the bracket, leaving 12345.
      auto inode =
          parse_unsigned<std::uint64_t>(t.substr(kSocket.size(), t.size() - kSocket.size() - 1), 10, ULLONG_MAX);
      if (inode && inodes.contains(*inode)) {
        pids.push_back(*pid);
        break;
      }
    }
  }
  return sorted_unique(std::move(pids));
}

std::vector<std::uint32_t> tcp_listen_pids(std::uint16_t port) {
  if (auto found = tcp_listen_pids_lsof(port); found && !found->empty()) return sorted_unique(std::move(*found));
  return tcp_listen_pids_proc(port);
}

// A process that has gone reads as empty text and so does not match.
bool process_name_matches(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string comm = base::file::read_all(dir + "/comm").value_or("");
  if (own_name(last_component(base::text::trim_ascii(comm)))) return true;

  // The kernel cuts comm to 15 characters, so a longer name can only be found here. The arguments
  // are separated by NUL, and each is reduced to its last path component before the comparison.
  const std::string cmdline = base::file::read_all(dir + "/cmdline").value_or("");
  if (!base::text::is_utf8(cmdline)) return false;
  std::string_view rest = cmdline;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (!piece.empty() && own_name(last_component(piece))) return true;
  }
  return false;
}

// Blocks the caller for the pause, unless nobody listens at first.
void kill_tcp_listeners(std::uint16_t port, std::chrono::milliseconds pause) {
  // kill(2) takes a signed pid: 0 and values past INT_MAX would reach whole groups.
  auto signal_pid = [](std::uint32_t pid, int sig) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    ::kill(static_cast<pid_t>(pid), sig);
  };
  const auto first = tcp_listen_pids(port);
  if (first.empty()) return;
  for (auto pid : first) {
    if (process_name_matches(pid))
      signal_pid(pid, SIGTERM);
    else
      shell::log::warn(kTarget, "not killing pid {} on port {}: not a quillmarsh sidecar", pid, port);
  }
  std::this_thread::sleep_for(pause);
  // A new lookup leaves out those that stopped listening during the pause, and the name is checked
  // again since a pid may by now belong to another process.
  for (auto pid : tcp_listen_pids(port))
    if (process_name_matches(pid)) signal_pid(pid, SIGKILL);
}

}  // namespace sidecar
