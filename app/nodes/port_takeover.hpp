#pragma once
// Freeing a daemon's port from left-over processes: find the processes that
// listen on a TCP port and stop those, and only those, named like one of our
// daemons or their wrapper shell.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sidecar {

// Names that mark a process as ours (its comm, or a command-line piece's last component).
inline constexpr std::string_view kOwnProcessNames[] = {"ceramic-one", "qm-sidecar", "kubo", "ipfs"};
inline constexpr std::chrono::milliseconds kTakeoverPause{400};

// Ids of the processes listening on the port, ascending, without duplicates:
// through lsof when it runs and names any, else through /proc.
[[nodiscard]] std::vector<std::uint32_t> tcp_listen_pids(std::uint16_t port);
// Where lsof is looked for, in order: by absolute path, never through the search path.
inline constexpr const char* kLsofPaths[] = {"/usr/bin/lsof", "/usr/sbin/lsof", "/bin/lsof", "/sbin/lsof"};
// The lsof half: none when lsof cannot be run; its numbers otherwise.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> tcp_listen_pids_lsof(
    std::uint16_t port, std::span<const char* const> candidates = kLsofPaths);
// The /proc half: listening sockets of /proc/net/tcp and tcp6 matched to the
// processes whose fd folders hold them.
[[nodiscard]] std::vector<std::uint32_t> tcp_listen_pids_proc(std::uint16_t port);

// Whether the process is one of ours by its comm or its command line.
[[nodiscard]] bool process_name_matches(std::uint32_t pid);

// SIGTERM to our listeners (others are logged and left alone), a pause, then
// SIGKILL to ours that still listen. Returns at once when nothing listens.
void kill_tcp_listeners(std::uint16_t port, std::chrono::milliseconds pause = kTakeoverPause);

}  // namespace sidecar
