#pragma once
// Daemon child processes: finding the executable, starting it under a small
// /bin/sh wrapper in a process group of its own with rotated log files and a
// parent-death signal, and stopping it with SIGTERM, then SIGKILL after a grace.
// The child handle and the slot operations (child_running, take_and_stop,
// stop_owned) are declared in sidecar.hpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "nodes/sidecar.hpp"

namespace sidecar {

inline constexpr std::uint64_t kLogRotateThreshold = 2 * 1024 * 1024;  // larger than this is rotated
inline constexpr std::chrono::milliseconds kStopPoll{50};
inline constexpr const char* kWrapperProgram = "/bin/sh";
inline constexpr const char* kWrapperName = "qm-sidecar";
inline constexpr int kLowPriorityNice = 10;
inline constexpr int kLowPriorityIoprio = (2 << 13) | 7;  // best-effort class, level 7
inline constexpr int kOrphanExitCode = 127;

// The log-level variables of the Ceramic node and of the IPFS node, in that order.
inline constexpr const char* kCeramicLogVar = "RUST_LOG";
inline constexpr const char* kKuboLogVar = "GOLOG_LOG_LEVEL";

// The script /bin/sh runs as "qm-sidecar": $1 is the daemon, the rest its arguments.
extern const char* const kWrapperScript;

// A command to start: program, arguments, environment changes in order (a
// value to set, or none to remove the variable) and an optional working folder.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// Where a child's standard output or error goes: an open file, or nowhere.
struct StdioTarget {
  base::file::Fd fd;  // empty: the null device
  static StdioTarget discard() { return {}; }
  static StdioTarget file(base::file::Fd f) { return StdioTarget{std::move(f)}; }
};

// The folders searched for a daemon executable, in order: the program's own
// folder, the resource folder and its "binaries" folder (each when known).
[[nodiscard]] std::vector<std::filesystem::path> sidecar_folders(const shell::AppHandle& app);
// For each folder: folder/NAME-TRIPLE, then folder/NAME (then both with ".exe"
// when the triple names windows).
[[nodiscard]] std::vector<std::filesystem::path> sidecar_candidate_paths(
    const std::vector<std::filesystem::path>& folders, std::string_view name);
// The first candidate that is a regular file (links followed); records it as
// last resolved for NAME.
[[nodiscard]] Result<std::filesystem::path> resolve_from_candidates(
    const std::vector<std::filesystem::path>& candidates, std::string_view name, std::string_view label,
    std::string_view hint);
[[nodiscard]] Result<std::filesystem::path> resolve_binary(const shell::AppHandle& app, std::string_view name,
                                                           std::string_view label, std::string_view hint);
// The path last resolved for a daemon name in this process, if any.
[[nodiscard]] std::optional<std::string> last_resolved(std::string_view name);

// Sets both daemons' log-level variables to "info" in the command where the
// program's own environment lacks them (an empty value counts as present).
void apply_sidecar_log_env(Command& cmd);

struct SidecarLogs {
  base::file::Fd stdout_file, stderr_file;
};
// Creates the folder, rotates NAME.stdout.log and NAME.stderr.log when large
// and opens both for appending.
[[nodiscard]] std::expected<SidecarLogs, std::error_code> open_sidecar_logs(const std::filesystem::path& dir,
                                                                            std::string_view name);
// Moves a file larger than 2 MiB to PATH.1 (replacing an older one).
[[nodiscard]] std::expected<void, std::error_code> rotate_if_large(const std::filesystem::path& path);

// Starts the daemon command under the wrapper: /bin/sh -c SCRIPT qm-sidecar
// PROGRAM ARGS..., in a new process group, standard input from the null device,
// with the parent-death signal and, when asked, low CPU and I/O priority.
// The kernel sends that signal when the forking thread ends, not only the
// process: call it from a thread that lives as long as the program (the runtime's).
[[nodiscard]] std::expected<ChildProcess, std::error_code> spawn_watched_stdio(const Command& cmd, StdioTarget out,
                                                                               StdioTarget err, bool low_priority);
// Starts a command as it stands, with the pre-exec hook of daemon wrappers.
[[nodiscard]] std::expected<ChildProcess, std::error_code> spawn_watched_unix(const Command& cmd, StdioTarget out,
                                                                              StdioTarget err, bool low_priority);

// SIGTERM to the child's group and to the child; polls every 50 ms for the
// grace, then SIGKILL to both and a blocking wait.
void stop_child_with_grace(ChildProcess& child, std::chrono::milliseconds grace);

}  // namespace sidecar
