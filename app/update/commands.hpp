#pragma once

namespace desktop_update {
// Deletes "<APPIMAGE>.bak" left by an earlier update when both are regular
// files. Every error is ignored and nothing is logged.
void remove_appimage_backup();
}  // namespace desktop_update
