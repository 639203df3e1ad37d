#include "update/commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace desktop_update {

void remove_appimage_backup() {
  namespace fs = std::filesystem;
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage) return;
  std::error_code ec;
  fs::path current(appimage);
  if (!fs::is_regular_file(fs::status(current, ec))) return;
  fs::path backup = current;
  backup += ".bak";
  if (!fs::is_regular_file(fs::status(backup, ec))) return;
  fs::remove(backup, ec);
}

}  // namespace desktop_update
