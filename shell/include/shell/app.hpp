#pragma once
// The application handle: the one way application code reaches the running
// program (folders, state objects, events, dialogs, windows, exit). The GTK
// program and the headless harness each provide a host behind it, so every
// command runs unchanged in both.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "shell/paths.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"

namespace shell {

enum class MessageKind { Info, Warning, Error };

struct MessageDialogSpec {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // Labels of the OK and Cancel roles; absent means the standard OK/Cancel pair.
  std::optional<std::pair<std::string, std::string>> buttons;
  // Label of the parent window, if any.
  std::optional<std::string> parent_window;
};

enum class WindowRequest { Show, Hide, Focus, Maximize, Unmaximize, Minimize, Unminimize };

class AppHost {
 public:
  virtual ~AppHost() = default;

  [[nodiscard]] virtual const PathResolver& paths() const = 0;
  virtual Runtime& runtime() = 0;
  [[nodiscard]] virtual const StateRegistry& states() const = 0;

  // Sends an event to every page that listens for it. Any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Dialogs. pick_folder and save_file block the calling thread until the user
  // answers; they must not be called on the loop thread. nullopt means cancelled.
  [[nodiscard]] virtual std::optional<std::filesystem::path> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                                       const std::string& suggested_name) = 0;
  // An existing file, as pick_folder picks a folder. A host without an open
  // dialog answers as if cancelled.
  [[nodiscard]] virtual std::optional<std::filesystem::path> pick_file(
      const std::string& /*title*/, const std::optional<std::filesystem::path>& /*start*/) {
    return std::nullopt;
  }
  // Does not block: on_answer runs once on a thread of the dialog facility with
  // true for the OK role, false for Cancel or a closed dialog (it may be dropped uncalled).
  virtual void show_message(MessageDialogSpec spec, std::function<void(bool)> on_answer) = 0;

  // A window request; on the loop thread it takes effect at once, elsewhere it is
  // queued. Returns false when no window has that label.
  [[nodiscard]] virtual bool window_request(std::string_view label, WindowRequest request) = 0;
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  // Labels of every window, in creation order.
  [[nodiscard]] virtual std::vector<std::string> window_labels() const { return {}; }
  // Runs fn with the window's native web view (a WebKitWebView*) on the loop
  // thread: at once there, otherwise queued. False when no window has that label.
  [[nodiscard]] virtual bool with_webview(std::string_view /*label*/, std::function<void(void* webview)> /*fn*/) {
    return false;
  }

  // Exit requests are always queued and pass through the run-event callback.
  virtual void request_exit(int code) = 0;

  // Runs fn on the loop thread (at once when already there).
  virtual void run_on_loop(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool on_loop_thread() const = 0;
};

// Clonable handle to the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppHost> host) : host_(std::move(host)) {}

  AppHost& host() const { return *host_; }
  AppHost* operator->() const { return host_.get(); }
  explicit operator bool() const { return static_cast<bool>(host_); }

  [[nodiscard]] const PathResolver& paths() const { return host_->paths(); }
  Runtime& runtime() const { return host_->runtime(); }
  template <class T>
  T& state() const {
    return host_->states().get<T>();
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> shared_state() const {
    return host_->states().shared<T>();
  }
  void emit(std::string_view event, const Json& payload) const { host_->emit(event, payload); }

 private:
  std::shared_ptr<AppHost> host_;
};

}  // namespace shell
