#pragma once
// The bodies of the self-update's commands and the start-up clean-up.
#include <string>

#include "nodes/ceramic.hpp"
#include "nodes/kubo/state.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"
#include "update/settings.hpp"
#include "update/types.hpp"

namespace desktop_update {

// Whether this install can replace its AppImage now, and why not.
struct DesktopUpdateTarget {
  std::string kind;  // "appimage" or "other"
  bool ready = false;
  std::string reason;
};
void to_json(shell::Json& j, const DesktopUpdateTarget& t);

// The published version list as it stands, nothing of it checked.
[[nodiscard]] Result<shell::Json> fetch_desktop_latest_manifest(const Settings& settings = build_settings());

[[nodiscard]] DesktopUpdateTarget desktop_update_target();

[[nodiscard]] Result<void> apply_desktop_update(const shell::AppHandle& app, ceramic::CeramicState& ceramic,
                                                kubo::KuboState& kubo, AppImageReplaceJob& job);

// The cancel command: refused once the swap has begun; otherwise flags a
// running update (nothing changes when none runs).
[[nodiscard]] Result<void> cancel_desktop_update(AppImageReplaceJob& job);

// Deletes "<APPIMAGE>.bak" left by an earlier update when both are regular
// files. Every error is ignored and nothing is logged.
void remove_appimage_backup();

}  // namespace desktop_update
