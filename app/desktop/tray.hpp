#pragma once
// The tray icon: a menu that shows, hides or quits the program, and a left
// click that brings the main window back.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/builder.hpp"

namespace tray {

inline constexpr const char* kTarget = "app_lib::tray";

struct MenuItem {
  std::string id;
  std::string label;
};

// "show" ("Show Quillmarsh"), "hide", "quit", in this order.
[[nodiscard]] std::vector<MenuItem> menu_items();

// A menu item was chosen. Loop thread.
void handle_menu(const shell::AppHandle& app, const std::string& id);

// A pointer event on the icon.
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};
// Only the release of a left click shows and focuses the main window.
void handle_icon_event(const shell::AppHandle& app, const IconEvent& event);

// Builds the icon through Ayatana AppIndicator (or the older AppIndicator),
// opened at run time. No default window icon is an error; a desktop without
// the library gets one warning and no icon, and the program runs on.
[[nodiscard]] std::expected<void, std::string> setup_tray(
    const shell::AppHandle& app, const std::optional<shell::Icon>& icon,
    const std::vector<std::string>& library_names = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"});

// Makes this process's icon folder in the temporary folder, a private
// "quillmarsh-tray-XXXXXX" holding the icon as a PNG, and answers its path;
// setup_tray calls it. First it removes the folders that instances killed or
// crashed left there: those of ours that no running instance holds.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_icon_folder(const shell::Icon& icon);

// Removes the icon's folder in the temporary folder, if one was made. Called
// on the way out; a terminating signal (TERM, INT, HUP) removes it as well.
void remove_icon_folder();

}  // namespace tray
