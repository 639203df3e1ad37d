// Windows, the custom scheme, the loop and exit requests of the GTK host.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "gtk_host.hpp"

namespace shell::gtk {

namespace {

using Fn = std::function<void()>;

gboolean run_fn(gpointer data) {
  (*static_cast<Fn*>(data))();
  return G_SOURCE_REMOVE;
}
void free_fn(gpointer data) { delete static_cast<Fn*>(data); }

std::string random_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

unsigned io_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

}  // namespace

Host::Host(AppContext context, std::unique_ptr<StateRegistry> states, InvokeHandler invoke)
    : context_(std::move(context)),
      states_(std::move(states)),
      invoke_(std::move(invoke)),
      paths_(context_.config.identifier, context_.config.package_name),
      runtime_(std::make_unique<Runtime>(io_threads())),
      loop_thread_(std::this_thread::get_id()) {}

Host::~Host() {
  // Only reached when the application is dropped without running (tests, build
  // failures): windows go first, the runtime joins its threads last.
  std::vector<GtkWidget*> windows;
  {
    std::lock_guard lock(views_mutex_);
    for (auto& v : views_) windows.push_back(v->window);
  }
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  if (web_context_) g_object_unref(web_context_);
  runtime_->shutdown();
}

std::expected<void, std::string> Host::start(std::vector<Facility> facilities) {
  const auto& config = context_.config;
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, config.scheme.c_str(), &Host::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme.c_str());

  for (auto& f : facilities) add_facility(std::move(f));

  if (context_.default_icon && context_.default_icon->width > 0 && context_.default_icon->height > 0 &&
      context_.default_icon->rgba.size() >=
          static_cast<std::size_t>(context_.default_icon->width) * context_.default_icon->height * 4) {
    const Icon& icon = *context_.default_icon;
    GdkPixbuf* lent = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
    // Copied: 4 KiB is cheap and the window keeps the pixbuf beyond any caller's buffer.
    GdkPixbuf* owned = gdk_pixbuf_copy(lent);
    g_object_unref(lent);
    gtk_window_set_default_icon(owned);
    g_object_unref(owned);
  }

  for (const auto& wc : config.windows) create_window(wc);
  return {};
}

// ---- serving the embedded front end ----

void Host::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Host*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the application origin is served; another host under the scheme is a
  // different origin and gets nothing.
  if (!self->is_app_origin(uri)) return finish_status(request, 404, "Not Found");
  const char* path = webkit_uri_scheme_request_get_path(request);
  const AssetTable& table = self->context_.assets;
  const Asset* asset = find_asset(table, path ? path : "");
  if (!asset) return finish_status(request, 404, "Not Found");
  auto body = decompress(*asset);
  if (!body) return finish_status(request, 500, "Internal Server Error");

  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string content_type = content_type_for(asset->path);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header map replaces the response's own, so the type goes in it too.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  const std::string csp = csp_for_asset(self->context_.config.csp, table, asset->path);
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool Host::is_app_origin(const char* uri) const {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && g_ascii_strcasecmp(scheme, context_.config.scheme.c_str()) == 0 && host &&
            g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
            g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

// ---- windows ----

void Host::add_page_script(WebKitUserContentManager* content, const std::string& source) {
  // Injected only into the top frame of pages of the application origin.
  const std::string pattern = context_.config.scheme + "://localhost/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void Host::create_window(const WindowConfig& wc) {
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->host = this;
  v->label = wc.label;
  v->token = random_token();

  v->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content, kIpcHandler, nullptr);
  g_signal_connect(v->content, (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                   G_CALLBACK(&Host::on_script_message), v);
  add_page_script(v->content, bridge_script(*v));
  for (const auto& s : page_scripts_) add_page_script(v->content, s);

  v->webview = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", v->content, nullptr));
  g_signal_connect(v->webview, "decide-policy", G_CALLBACK(&Host::on_decide_policy), v);
  g_signal_connect(v->webview, "load-changed", G_CALLBACK(&Host::on_load_changed), v);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(v->window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  gtk_window_set_resizable(window, wc.resizable);
  GdkGeometry geometry{};
  int hints = 0;
  if (wc.min_width || wc.min_height) {
    geometry.min_width = wc.min_width.value_or(0);
    geometry.min_height = wc.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (wc.max_width || wc.max_height) {
    geometry.max_width = wc.max_width.value_or(G_MAXINT);
    geometry.max_height = wc.max_height.value_or(G_MAXINT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->webview));
  gtk_widget_show(GTK_WIDGET(v->webview));
  g_signal_connect(v->window, "destroy", G_CALLBACK(&Host::on_destroy), v);
  g_signal_connect(v->window, "delete-event", G_CALLBACK(&Host::on_delete), v);

  {
    std::lock_guard lock(views_mutex_);
    views_.push_back(std::move(view));
  }
  const std::string url =
      context_.config.scheme + "://localhost/" + (wc.url.starts_with('/') ? wc.url.substr(1) : wc.url);
  webkit_web_view_load_uri(v->webview, url.c_str());
  if (wc.visible) gtk_widget_show(v->window);
}

gboolean Host::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The policy's frame-ancestors 'none' is not enforced for our scheme: no
    // document of the application origin may load into a frame, only into the
    // main frame. The response decision is the one that tells the two apart.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) || !v->host->is_app_origin(uri))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // WebKit asks here for the main frame and for subframes alike: neither may load
  // another origin. A frame with no source stays allowed (an empty document; it
  // gets no bridge and its messages fail the call check). A srcdoc frame is
  // refused: its document takes the application origin and policy, so it could
  // run the application's own scripts inside a frame.
  if (v->host->is_app_origin(uri) || g_strcmp0(uri, "about:blank") == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Host::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts with no listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<View*>(data)->listening.clear();
}

gboolean Host::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  Host* host = v->host;
  bool last;
  {
    std::lock_guard lock(host->views_mutex_);
    last = host->views_.size() == 1;
  }
  if (!last || !host->loop_running.load()) return FALSE;  // closed as usual
  // Closing the last window asks to exit but keeps the window: the run-event
  // callback may refuse and hide it, and it can be shown again later.
  host->request_exit(0);
  return TRUE;
}

void Host::on_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->host->view_destroyed(v);
}

void Host::view_destroyed(View* v) {
  std::unique_ptr<View> gone;
  bool none_left = false;
  {
    std::lock_guard lock(views_mutex_);
    auto it = std::find_if(views_.begin(), views_.end(), [v](const auto& p) { return p.get() == v; });
    if (it == views_.end()) return;
    gone = std::move(*it);
    views_.erase(it);
    none_left = views_.empty();
  }
  g_signal_handlers_disconnect_by_data(gone->content, gone.get());
  g_signal_handlers_disconnect_by_data(gone->webview, gone.get());
  g_object_unref(gone->content);
  // Closing the last window asks to exit; the run-event callback may refuse.
  if (none_left && loop_running.load()) request_exit(0);
}

WebKitWebView* Host::webview(std::string_view label) const {
  std::lock_guard lock(views_mutex_);
  for (const auto& v : views_)
    if (v->label == label) return v->webview;
  return nullptr;
}

bool Host::has_window(std::string_view label) const {
  std::lock_guard lock(views_mutex_);
  return std::any_of(views_.begin(), views_.end(), [&](const auto& v) { return v->label == label; });
}

std::vector<std::string> Host::window_labels() const {
  std::lock_guard lock(views_mutex_);
  std::vector<std::string> out;
  for (const auto& v : views_) out.push_back(v->label);
  return out;
}

bool Host::window_request(std::string_view label, WindowRequest request) {
  if (!has_window(label)) return false;
  run_on_loop([self = shared_from_this(), label = std::string(label), request] {
    GtkWidget* w = nullptr;
    {
      std::lock_guard lock(self->views_mutex_);
      for (const auto& v : self->views_)
        if (v->label == label) w = v->window;
    }
    if (!w) return;
    switch (request) {
      case WindowRequest::Show: gtk_widget_show(w); break;
      case WindowRequest::Hide: gtk_widget_hide(w); break;
      case WindowRequest::Focus: gtk_window_present(GTK_WINDOW(w)); break;
      case WindowRequest::Maximize: gtk_window_maximize(GTK_WINDOW(w)); break;
      case WindowRequest::Unmaximize: gtk_window_unmaximize(GTK_WINDOW(w)); break;
      case WindowRequest::Minimize: gtk_window_iconify(GTK_WINDOW(w)); break;
      case WindowRequest::Unminimize: gtk_window_deiconify(GTK_WINDOW(w)); break;
    }
  });
  return true;
}

bool Host::with_webview(std::string_view label, std::function<void(void*)> fn) {
  if (!has_window(label)) return false;
  run_on_loop([self = shared_from_this(), label = std::string(label), fn = std::move(fn)] {
    if (WebKitWebView* view = self->webview(label)) fn(view);
  });
  return true;
}

// ---- the loop ----

void Host::run_on_loop(std::function<void()> fn) {
  if (on_loop_thread()) return fn();
  // Not g_main_context_invoke: from a thread with no context of its own it runs
  // the function right there whenever the loop is between iterations.
  queue_on_loop(std::move(fn));
}

void Host::queue_on_loop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_fn, new Fn(std::move(fn)), free_fn);
}

void Host::request_exit(int code) {
  queue_on_loop([self = shared_from_this(), code] { self->deliver_exit_request(code); });
}

void Host::deliver_exit_request(int code) {
  if (exiting_) return;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  if (on_event_) on_event_(handle(), event);
  if (event.prevented) return;
  exiting_ = true;
  exit_code_ = code;
  if (loop_running.load() && gtk_main_level() > 0) gtk_main_quit();
}

void GtkApp::register_facility(Facility facility) {
  host_->run_on_loop([host = host_, f = std::move(facility)]() mutable { host->add_facility(std::move(f)); });
}

void GtkApp::run(RunEventHandler on_event) {
  host_->set_run_handler(std::move(on_event));
  host_->loop_running = true;
  // The setup hook runs once the loop is up.
  Host::queue_on_loop([this] {
    if (!setup_) return;
    std::expected<void, std::string> result;
    try {
      result = setup_(*this);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
      fmt::print(stderr, "error while running the application: {}\n", result.error());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  });
  gtk_main();
  host_->loop_running = false;
  RunEvent exit_event;
  exit_event.kind = RunEvent::Kind::Exit;
  exit_event.code = host_->exit_code();
  // The handler is still set; the Exit event is the last it sees.
  host_->deliver_exit_event(exit_event);
  // Runtime threads may still be inside a task: ending without static
  // destructors keeps them from meeting torn-down process-wide objects.
  std::fflush(nullptr);
  std::_Exit(exit_event.code);
}

// ---- the builder ----

}  // namespace shell::gtk

namespace shell {

Builder::Builder() : states_(std::make_unique<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::facility(Facility facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("failed to initialize GTK: no display"));
  auto host = std::make_shared<gtk::Host>(std::move(context), std::move(states_), std::move(invoke_));
  states_ = std::make_unique<StateRegistry>();
  if (auto started = host->start(std::move(facilities_)); !started) return std::unexpected(started.error());
  facilities_.clear();
  return std::unique_ptr<App>(std::make_unique<gtk::GtkApp>(std::move(host), std::move(setup_)));
}

}  // namespace shell
