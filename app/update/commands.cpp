/*
 * Ties the update commands to the manifest, download and Linux code, with the APPIMAGE variable
 * deciding whether there is an AppImage to act on. Cancelling only raises a flag in the shared
 * job, which the running download polls.
 */
#include "update/commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "update/download.hpp"
#include "update/linux.hpp"
#include "update/manifest.hpp"

namespace desktop_update {

void to_json(shell::Json& j, const DesktopUpdateTarget& t) {
  j = shell::Json{{"kind", t.kind}, {"ready", t.ready}, {"reason", t.reason}};
}

Result<shell::Json> fetch_desktop_latest_manifest(const Settings& settings) {
  return manifest::fetch_signed_manifest(settings);
}

DesktopUpdateTarget desktop_update_target() {
  const char* env = std::getenv("APPIMAGE");
  if (!env || !base::text::is_utf8(env)) return {"other", false, ""};
  if (auto r = appimage_ready(env); !r) return {"appimage", false, r.error().message};
  return {"appimage", true, ""};
}

Result<void> apply_desktop_update(const shell::AppHandle& app, ceramic::CeramicState& ceramic, kubo::KuboState& kubo,
                                  AppImageReplaceJob& job) {
  return linux::apply_appimage_update_unix(app, ceramic, kubo, job);
}

Result<void> cancel_desktop_update(AppImageReplaceJob& job) {
  // Tested first because running is still set during the swap; the other order would accept a
  // cancel that can no longer take effect.
  if (job.replacing.load()) return fail("The update is already replacing this install.");
  if (job.running.load()) job.cancel_requested.exchange(true);
  return {};
}

void remove_appimage_backup() {
  namespace fs = std::filesystem;
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !base::text::is_utf8(appimage)) return;
  std::error_code ec;
  const fs::path current(appimage);
  if (!fs::is_regular_file(fs::status(current, ec))) return;
  const fs::path backup = sibling(current, ".bak");
  // On an error status() reports a type that is not a regular file, so a missing backup ends here
  // without reading ec.
  if (!fs::is_regular_file(fs::status(backup, ec))) return;
  fs::remove(backup, ec);
}

}  // namespace desktop_update
