#pragma once
// The GTK 3 + WebKitGTK host behind AppHandle. Private to the shell (and its
// WebKit tests): application code only sees AppHost and App.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/builder.hpp"

namespace shell::gtk {

// Name of the script-message channel that carries the page's calls.
inline constexpr const char* kIpcHandler = "__qm_ipc";

class Host;

// One window with its webview. Created and destroyed on the loop thread.
struct View {
  Host* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Secret known only to the bridge script of this webview's top frame, so that
  // messages posted from a frame of another origin inside the page are refused.
  std::string token;
  // Listener count per event name of the current document (page side pairs each
  // listen with one unlisten).
  std::map<std::string, int> listening;
};

class Host final : public AppHost, public std::enable_shared_from_this<Host> {
 public:
  Host(AppContext context, std::unique_ptr<StateRegistry> states, InvokeHandler invoke);
  ~Host() override;

  // Creates the WebKit context, the scheme and every configured window.
  std::expected<void, std::string> start(std::vector<Facility> facilities);

  // AppHost
  const PathResolver& paths() const override { return paths_; }
  Runtime& runtime() override { return *runtime_; }
  const StateRegistry& states() const override { return *states_; }
  void emit(std::string_view event, const Json& payload) override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                   const std::optional<std::filesystem::path>& start) override;
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::optional<std::filesystem::path>& start) override;
  void show_message(MessageDialogSpec spec, std::function<void(bool)> on_answer) override;
  bool window_request(std::string_view label, WindowRequest request) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  bool with_webview(std::string_view label, std::function<void(void* webview)> fn) override;
  void request_exit(int code) override;
  void run_on_loop(std::function<void()> fn) override;
  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }

  AppHandle handle() { return AppHandle(shared_from_this()); }
  const AppContext& context() const { return context_; }

  // Adds a facility: its ops from now on, its page script from the next load.
  void add_facility(Facility facility);
  void set_run_handler(RunEventHandler handler) { on_event_ = std::move(handler); }
  // Set once the run loop is running; exit requests then end it.
  std::atomic<bool> loop_running{false};
  int exit_code() const { return exit_code_; }
  void deliver_exit_event(RunEvent& event) {
    if (on_event_) on_event_(handle(), event);
  }

  // Loop thread only.
  WebKitWebView* webview(std::string_view label) const;
  bool is_app_origin(const char* uri) const;

  // Always queued, even on the loop thread.
  static void queue_on_loop(std::function<void()> fn);

 private:
  friend struct BridgeAccess;

  void create_window(const WindowConfig& wc);
  void add_page_script(WebKitUserContentManager* content, const std::string& source);
  std::string bridge_script(const View& view) const;
  void deliver_exit_request(int code);
  void handle_message(View& view, JSCValue* value, Responder responder);
  void handle_facility(View& view, const std::string& cmd, const Json& args, Responder responder);
  void view_destroyed(View* view);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

  AppContext context_;
  std::unique_ptr<StateRegistry> states_;
  InvokeHandler invoke_;
  PathResolver paths_;
  std::unique_ptr<Runtime> runtime_;
  std::thread::id loop_thread_;

  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::string> page_scripts_;                    // facility page scripts in registration order
  std::map<std::string, Facility, std::less<>> facilities_;  // loop thread only

  mutable std::mutex views_mutex_;  // guards the map's shape; GTK objects are loop-thread only
  std::vector<std::unique_ptr<View>> views_;

  RunEventHandler on_event_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

class GtkApp final : public App {
 public:
  GtkApp(std::shared_ptr<Host> host, SetupHook setup) : host_(std::move(host)), setup_(std::move(setup)) {}
  AppHandle handle() const override { return host_->handle(); }
  void register_facility(Facility facility) override;
  bool has_webview(std::string_view label) const override { return host_->has_window(label); }
  [[noreturn]] void run(RunEventHandler on_event) override;

  Host& host() { return *host_; }

 private:
  std::shared_ptr<Host> host_;
  SetupHook setup_;
};

}  // namespace shell::gtk
