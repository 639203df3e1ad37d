#pragma once
// The webview application: configuration, builder, facilities and the run loop
// over GTK 3 and WebKitGTK 4.1. Nothing here knows which application it runs.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/invoke.hpp"

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // path inside the application origin
  std::string title = "Shell";
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool visible = true;
  bool resizable = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;    // forms the application's folders
  std::string package_name;  // executable's package name, forms the resource folder
  std::vector<WindowConfig> windows;
  Csp csp;
  // The custom scheme of the application origin: pages load from SCHEME://localhost/.
  std::string scheme = "qm";
};

// A default window icon: RGBA pixels, lent, not copied.
struct Icon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// A facility operation called by the page as "plugin:<facility>|<op>".
using FacilityOp = std::function<void(const AppHandle& app, const Json& args, Responder responder)>;

struct Facility {
  std::string name;
  std::string page_script;  // runs in every application page before its own scripts
  std::map<std::string, FacilityOp> ops;
};

// Which facility operations ("<facility>|<op>") the application's own pages may
// call, and from which window labels. Commands are not subject to grants.
// Built into the shell: event|listen, event|unlisten and window|title (the
// calling window's title); a granted key that nothing implements answers
// "command plugin:<key> not found".
struct Grants {
  std::set<std::string> allowed;
  std::set<std::string> window_labels = {"main"};
};

struct AppContext {
  AppConfig config;
  AssetTable assets;
  std::optional<Icon> default_icon;
  Grants grants;
};

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind = Kind::ExitRequested;
  int code = 0;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

class App;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& facility(Facility facility);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_->manage(std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);

  // Initialises GTK and WebKit and creates the configured windows (a window
  // configured hidden stays hidden). Fails when there is no display.
  [[nodiscard]] std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

  StateRegistry& states() { return *states_; }

 private:
  friend class App;
  std::unique_ptr<StateRegistry> states_;
  std::vector<Facility> facilities_;
  InvokeHandler invoke_;
  SetupHook setup_;
};

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle handle() const = 0;
  // Registers a facility on the running application (from the setup hook).
  virtual void register_facility(Facility facility) = 0;
  [[nodiscard]] virtual bool has_webview(std::string_view label) const = 0;
  // Runs the loop; calls the setup hook once the loop is ready. Does not return:
  // the process exits from inside with the code of the exit that passed.
  [[noreturn]] virtual void run(RunEventHandler on_event) = 0;
};

}  // namespace shell
