/*
 * Replaces the running AppImage with a downloaded one and starts it. The public entry claims the
 * job, and run_sequence then checks the target, loads the signed entry, downloads to a .partial
 * sibling, releases the two nodes, swaps the files, spawns the new program and asks this one to
 * exit. Working beside the target keeps the renames within one folder. The order matters: whatever
 * can fail without consequence comes before the nodes are released, and exit is requested only
 * after the new program has started.
 */
#include "update/linux.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "nodes/kubo/kubo.hpp"
#include "shell/log.hpp"
#include "update/manifest.hpp"

extern char** environ;

namespace desktop_update {
namespace {

constexpr const char* kNotInPlace = "This AppImage cannot be replaced in place.";
constexpr const char* kLogTarget = "app_lib::desktop_update::linux";

std::string os_text(std::error_code ec) { return ec.message(); }

}  // namespace

Result<void> appimage_ready(std::string_view text) {
  namespace fs = std::filesystem;
  const fs::path path(text);
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_regular_file(fs::status(path, ec))) return fail(kNotInPlace);
  const std::string name = path.filename().native();
  // These suffixes belong to the files the update makes beside its target, so a file already named
  // that way is not accepted as one.
  if (name.empty() || !base::text::is_utf8(name) || name.ends_with(".partial") || name.ends_with(".bak"))
    return fail(kNotInPlace);
  if (!path.has_parent_path()) return fail(kNotInPlace);
  if (!download::directory_writable(path.parent_path())) return fail("This AppImage's folder is not writable.");
  return {};
}

// The new file is made executable and durable before it takes the AppImage's
// name, and the old file gets its backup name by a hard link rather than a
// rename: the rename of the new file then replaces the old one in one step, so
// a crash at any point leaves an executable file at the AppImage path. File
// systems without hard links take the two renames, with the old file put back
// when the second one fails.
Result<void> swap_appimage(const std::filesystem::path& target, const std::filesystem::path& partial, LinkFn link) {
  namespace fs = std::filesystem;
  const fs::path backup = sibling(target, ".bak");
  std::error_code ec;
  // exists() follows links and reports a dangling one as absent, hence the second test. Any
  // leftover under this name would make the hard link fail with EEXIST.
  if (fs::exists(fs::status(backup, ec)) || fs::is_symlink(fs::symlink_status(backup, ec))) {
    if (::unlink(backup.c_str()) != 0)
      return fail(fmt::format("Could not remove the old backup: {}", os_text(base::file::last_error())));
  }
  {
    base::file::Fd f(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f || ::fchmod(f.get(), 0755) != 0 || ::fsync(f.get()) != 0)
      return fail(fmt::format("Could not mark the new AppImage executable: {}.", os_text(base::file::last_error())));
  }
  const bool linked = link(target.c_str(), backup.c_str()) == 0;
  if (!linked) {
    // Copied at once, before another call can change errno. Only errors that suggest a hard link
    // is not possible here lead to the rename; others, such as EACCES, stop with the old file
    // still in place.
    const int e = errno;
    if (e != EPERM && e != EOPNOTSUPP && e != EMLINK && e != ENOSYS)
      return fail(fmt::format("Could not move the current AppImage aside: {}", os_text(base::file::last_error())));
    // From here until the next rename succeeds, no file has the AppImage's name.
    if (::rename(target.c_str(), backup.c_str()) != 0)
      return fail(fmt::format("Could not move the current AppImage aside: {}", os_text(base::file::last_error())));
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    const auto e1 = base::file::last_error();
    if (linked) {
      // The old file never left its place; only the backup name goes again.
      ::unlink(backup.c_str());
      return fail(fmt::format("Could not install the new AppImage: {}", os_text(e1)));
    }
    // Without a link the old file exists only under its backup name and must be moved back. If
    // that fails too, the message gives its path so the user can find it.
    if (::rename(backup.c_str(), target.c_str()) != 0) {
      const auto e2 = base::file::last_error();
      return fail(fmt::format(
          "Could not install the new AppImage ({}) and could not restore the old one ({}). The previous file is {}.",
          os_text(e1), os_text(e2), base::text::lossy_utf8(backup.native())));
    }
    return fail(fmt::format("Could not install the new AppImage: {}", os_text(e1)));
  }
  // Makes the changed names durable. The swap has already happened by now, so the outcome of this
  // call does not alter the result.
  base::file::sync_dir(target.parent_path());
  return {};
}

}  // namespace desktop_update

namespace desktop_update::linux {

Result<void> spawn_appimage(const std::filesystem::path& target) {
  // These describe the AppImage now running and must not reach its successor. The equals sign is
  // part of the prefix, so "APPDIR=/x" is dropped while "APPDIRS=/x" stays.
  static constexpr std::string_view kDropped[] = {"APPDIR=", "APPIMAGE=", "ARGV0=", "OWD="};
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (auto prefix : kDropped) drop = drop || entry.starts_with(prefix);
    if (!drop) env.push_back(*e);
  }
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // Nothing of ours (sockets, logs, pipes) stays open in the new program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A blocked signal mask and ignored signals survive exec, so both are reset. The new process
  // group keeps signals sent to this program's group away from the new one.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = target.native();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not promise to set errno.
  if (rc != 0)
    return fail(fmt::format(
        "The new AppImage is in place but did not start ({}). Quit and open it again. The previous file is beside it "
        "with a .bak suffix.",
        std::error_code(rc, std::system_category()).message()));
  return {};
}

namespace {

// Steps 3 to 19 of the sequence; the caller owns the flags.
Result<void> run_sequence(const shell::AppHandle& app, AppImageReplaceJob& job, const UpdateDeps& deps) {
  const char* env = std::getenv("APPIMAGE");
  if (!env || !base::text::is_utf8(env)) return fail("This install is not an AppImage.");
  const std::filesystem::path target(env);
  if (auto r = appimage_ready(env); !r) return r;

  const auto partial = sibling(target, ".partial");
  ::unlink(partial.c_str());
  // Removes the partial file on every return until disarm(), whether the download, a node release
  // or the swap failed.
  RemoveOnDrop guard(partial);

  auto asset = manifest::load_signed_update(deps.settings);
  if (!asset) return std::unexpected(asset.error());
  if (auto r = require_newer(asset->version); !r) return r;

  if (!target.has_parent_path()) return fail("This AppImage cannot be replaced in place.");
  if (auto r = download::ensure_free_space(target.parent_path(), asset->size, deps.statvfs); !r) return r;

  auto client = download_client(deps.settings);
  if (!client) return fail(fmt::format("Version check failed: {}", client.error().message));
  auto n = download::download_partial(app, job, *client, asset->url.href(), partial, asset->sha256, asset->size);
  if (!n) return std::unexpected(n.error());

  // Set before the nodes are stopped: from this point the cancel command is refused and
  // cancelled() no longer reports a request.
  job.replacing.store(true);
  emit_progress(app, "replacing", *n, *n);

  // The nodes are released only after the download is verified, so a bad download leaves them
  // alone. If either stays up, the AppImage is not touched.
  if (!deps.release_ceramic())
    return fail("Ceramic is still running, so the AppImage was not replaced. Quit and reopen the app.");
  if (!deps.release_kubo())
    return fail("The local IPFS node is still running, so the AppImage was not replaced. Quit and reopen the app.");

  if (auto r = swap_appimage(target, partial); !r) return fail(r.error().message + " Quit and reopen the app.");
  guard.disarm();

  emit_progress(app, "restarting", *n, *n);
  // A failed start returns before the exit request, so this program stays open to show the
  // message.
  if (auto r = spawn_appimage(target); !r) return r;
  app->request_exit(0);
  return {};
}

}  // namespace

Result<void> apply_appimage_update_unix(const shell::AppHandle& app, AppImageReplaceJob& job, const UpdateDeps& deps) {
  // exchange() tests and claims in one step, so of two simultaneous calls only one proceeds. The
  // loser returns without touching the winner's flags.
  if (job.running.exchange(true)) return fail("An update is already running.");
  job.cancel_requested.store(false);
  job.replacing.store(false);
  auto result = run_sequence(app, job, deps);
  if (!result) shell::log::warn(kLogTarget, "appimage update: {}", result.error().message);
  // running is cleared last. If it went first, a new update could start and have its own replacing
  // or cancel flag wiped by the lines that follow.
  job.replacing.exchange(false);
  job.cancel_requested.exchange(false);
  job.running.exchange(false);
  return result;
}

Result<void> apply_appimage_update_unix(const shell::AppHandle& app, ceramic::CeramicState& ceramic,
                                        kubo::KuboState& kubo, AppImageReplaceJob& job) {
  UpdateDeps deps;
  deps.settings = build_settings();
  // The callbacks hold references, which is enough because the call below finishes with them
  // before it returns.
  deps.release_ceramic = [&ceramic] { return ceramic::release_owned_for_update(ceramic); };
  deps.release_kubo = [&kubo] { return kubo::release_owned_for_update(kubo); };
  return apply_appimage_update_unix(app, job, deps);
}

}  // namespace desktop_update::linux
