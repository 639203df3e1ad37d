#pragma once
// The page's own message box: a native dialog with OK and Cancel, raised above
// the program's other windows so the user sees it at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace native_message_dialog {

inline constexpr int kRaiserPasses = 50;
inline constexpr int kRaiserIntervalMs = 100;

// "error" and "warning" (trimmed, A-Z folded) pick those kinds; anything else is information.
[[nodiscard]] shell::MessageKind message_kind_from_label(const std::optional<std::string>& label);

// The title trimmed, or the product name when nothing is left.
[[nodiscard]] std::string effective_title(std::string_view title);

// Un-minimize, show and focus the window "main", when there is one.
void bring_main_window_forward(const shell::AppHandle& app);

// Starts the raiser thread: up to 50 passes, 100 ms apart, until `stop` is set.
void spawn_linux_dialog_raiser(std::string title, std::shared_ptr<std::atomic<bool>> stop);

// One pass: raises, focuses and activates every top-level window of process
// `pid` named `title` on the X display of the environment. Does nothing
// without libX11 or a display.
void raise_x11_windows_named(const std::string& title, std::uint32_t pid);

// The command: shows the dialog and returns at once; `answered` gets "Ok"
// when the user confirmed, "Cancel" otherwise, once, on the dialog facility's
// thread. Nothing waits meanwhile.
void ask_app_message(const shell::AppHandle& app, const std::string& title, const std::string& message,
                     const std::optional<std::string>& kind, std::function<void(std::string)> answered);

// The same, waiting for the answer on the calling thread: for threads outside
// the runtime.
[[nodiscard]] std::string show_app_message(const shell::AppHandle& app, const std::string& title,
                                           const std::string& message, const std::optional<std::string>& kind);

}  // namespace native_message_dialog
