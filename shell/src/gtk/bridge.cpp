// The bridge between the page and native code: the injected script, the
// script-message channel with reply, facility grants and events.
#include <fmt/format.h>

#include <cstring>

#include "gtk_host.hpp"
#include "shell/call_json.hpp"

namespace shell::gtk {

namespace {

// Compared with the length of the raw call text in bytes; only calls above 1 MiB have their
// arguments freed on the blocking pool.
constexpr std::size_t kLargeCall = 1 << 20;

// Defines window.__QM__ in the top frame of application pages. Every call is one
// JSON string; the native side answers with {"ok":bool,"value":json}.
constexpr std::string_view kBridgeSource = R"JS((() => {
  const ORIGIN = @ORIGIN@, HANDLER = @HANDLER@, TOKEN = @TOKEN@;
  if (window.top !== window || location.origin !== ORIGIN) return;
  if (Object.prototype.hasOwnProperty.call(window, '__QM__')) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[HANDLER];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify, parse = JSON.parse;
  const handlers = new Map();

  function invoke(cmd, args) {
    let text;
    try {
      text = stringify({ cmd: String(cmd), token: TOKEN, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return post(text).then((reply) => {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    event = String(event);
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    // Registered before the native side knows, so no event slips between the two.
    const entry = (payload) => handler(payload);
    set.add(entry);
    const drop = () => {
      set.delete(entry);
      if (set.size === 0 && handlers.get(event) === set) handlers.delete(event);
    };
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      drop();
      throw e;
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      drop();
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    };
  }

  function dispatch(text) {
    const message = parse(text);
    const set = handlers.get(message.event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry(message.payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__QM__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__QM_EVENT__', { value: dispatch });
})();
)JS";

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// A pending reply: kept alive (with its JS context) until the call is answered
// on the loop thread.
struct PendingReply {
  // Both members are owned references, taken in on_script_message and released in answer_on_loop.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Takes ownership of pending and frees it, so it must run once per reply. json_text has to be
// serialised JSON already: it is spliced into the envelope as it stands, and the page's invoke
// parses the result.
void answer_on_loop(PendingReply* pending, bool ok, std::string json_text) {
  std::string envelope;
  // The longer wrapper, the one for false, adds 20 characters in front and a closing brace, 21 in
  // all, so 24 spares a regrowth.
  envelope.reserve(json_text.size() + 24);
  envelope += ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  envelope += json_text;
  envelope += '}';
  JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

// The finish call collects the result of the script started by emit. Value and error are both
// dropped, so an event that fails in the page, for instance where __QM_EVENT__ is not defined,
// goes unreported to the caller of emit.
void finish_js_call(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

}  // namespace

std::string Host::bridge_script(const View& view) const {
  std::string s(kBridgeSource);
  // Dumping through Json yields a quoted and escaped literal, which is why the placeholders in the
  // script stand without quotes.
  replace_all(s, "@ORIGIN@", Json(context_.config.scheme + "://localhost").dump());
  replace_all(s, "@HANDLER@", Json(kIpcHandler).dump());
  replace_all(s, "@TOKEN@", Json(view.token).dump());
  return s;
}

void Host::add_facility(Facility facility) {
  if (!facility.page_script.empty()) {
    page_scripts_.push_back(facility.page_script);
    // Views that already exist get the script here; the lock keeps views_ steady during the walk.
    std::lock_guard lock(views_mutex_);
    for (auto& v : views_) add_page_script(v->content, facility.page_script);
  }
  // Copied first, because the key must not be read from a facility that is being moved into the
  // map.
  std::string name = facility.name;
  auto [it, inserted] = facilities_.try_emplace(name, std::move(facility));
  // try_emplace leaves its arguments untouched when the key exists, so facility.ops is still whole
  // here. A second registration under one name merges its operations, and an operation of the same
  // name replaces the earlier one.
  if (!inserted) {
    for (auto& [op, fn] : facility.ops) it->second.ops.insert_or_assign(op, std::move(fn));
  }
}

gboolean Host::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* v = static_cast<View*>(data);
  // The answer may come long after this handler returns, so the reply and its context are each
  // held by a reference of their own.
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // The sink runs exactly once (Responder guarantees it), from any thread.
  Responder responder([host = v->host, pending](bool ok, std::string text) {
    // JavaScript values and the reply are handled on the loop thread, whichever thread answers.
    host->run_on_loop(
        [pending, ok, text = std::move(text)]() mutable { answer_on_loop(pending, ok, std::move(text)); });
  });
  v->host->handle_message(*v, value, std::move(responder));
  // TRUE tells WebKit that the message is handled and the reply may follow later.
  return TRUE;
}

// Checks run from origin to string, JSON, token, command and arguments, and the first failure
// answers the call. What passes goes to handle_facility when the command starts with "plugin:",
// otherwise to invoke_.
void Host::handle_message(View& view, JSCValue* value, Responder responder) {
  // Only the application's own top-level page may call anything.
  if (!is_app_origin(webkit_web_view_get_uri(view.webview)))
    return responder.reject_text("calls are only accepted from the application origin");
  if (!jsc_value_is_string(value)) return responder.reject_text("malformed call");
  gchar* raw = jsc_value_to_string(value);
  const std::size_t length = std::strlen(raw);
  auto parsed = parse_call_json(std::string_view(raw, length));
  // The parsed value holds its own copies, so the raw text can go before the result is looked at.
  g_free(raw);
  if (!parsed)
    return responder.reject_text(parsed.error().kind == JsonError::Kind::TooDeep ? parsed.error().message
                                                                                 : "malformed call");
  Json message = std::move(*parsed);
  // Freeing a large argument takes long (10M array items: most of a second);
  // it is left to the blocking pool rather than held on the loop.
  const bool large = length > kLargeCall;
  if (!message.is_object()) return responder.reject_text("malformed call");
  auto token = message.find("token");
  // The type test must precede get_ref, which throws on a value that is not a string.
  if (token == message.end() || !token->is_string() || token->get_ref<const std::string&>() != view.token)
    return responder.reject_text("calls are only accepted from the application origin");
  auto cmd_it = message.find("cmd");
  if (cmd_it == message.end() || !cmd_it->is_string()) return responder.reject_text("malformed call");
  std::string cmd = cmd_it->get<std::string>();
  Json args = Json::object();
  // Missing and null arguments both become an empty object, so commands can rely on receiving an
  // object.
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_object()) return responder.reject_text(fmt::format("arguments of {} must be an object", cmd));
    args = std::move(*a);
  }

  if (cmd.starts_with("plugin:")) {
    // Facilities read their arguments as plain JSON.
    if (has_packed_bytes(args)) args = unpack_bytes(std::move(args));
    handle_facility(view, cmd, args, std::move(responder));
    // The job body is empty: the work is destroying the captured value on a pool thread. It comes
    // after handle_facility has returned, since args was lent to it by reference.
    if (large) runtime_->spawn_blocking([dropped = std::move(args)] {});
    return;
  }

  // From here command, arguments and responder live in call, which ends with this function; a
  // command that answers later has to take what it needs out of it.
  Invocation call{std::move(cmd), std::move(args), std::move(responder)};
  bool handled = false;
  try {
    // Without an invoke_ function the result is false, and the call is answered as an unknown
    // command.
    handled = invoke_ && invoke_(handle(), call);
  } catch (const std::exception& e) {
    call.responder.reject_text(e.what());
  }
  // Also reached after an exception, with handled still false; the sink runs once, so the
  // exception text sent first is the answer.
  if (!handled) call.responder.reject_text(command_not_found_text(call.cmd));
  if (large) runtime_->spawn_blocking([dropped = std::move(call.args)] {});
}

void Host::handle_facility(View& view, const std::string& cmd, const Json& args, Responder responder) {
  // "plugin:event|listen" gives the key "event|listen", which splits at the bar into facility
  // "event" and operation "listen".
  const std::string key = cmd.substr(std::string_view("plugin:").size());
  const auto bar = key.find('|');
  const Grants& grants = context_.grants;
  // The whole key, operation included, must be granted, and the view's label must be listed too.
  // This comes before any lookup, so an operation that is not granted is refused alike whether or
  // not it exists.
  if (bar == std::string::npos || !grants.allowed.contains(key) || !grants.window_labels.contains(view.label))
    return responder.reject_text(fmt::format("{} not allowed", key));
  const std::string facility = key.substr(0, bar);
  const std::string op = key.substr(bar + 1);

  if (facility == "event") {
    // Of the event operations only listen and unlisten are built.
    if (op != "listen" && op != "unlisten") return responder.reject_text(command_not_found_text(cmd));
    auto event = args.find("event");
    if (event == args.end() || !event->is_string() || event->get_ref<const std::string&>().empty())
      return responder.reject_text(invalid_arg_text(cmd, "event", "expected a non-empty string"));
    const std::string& name = event->get_ref<const std::string&>();
    if (op == "listen") {
      // A count rather than a flag, because the page sends one listen per handler: two handlers
      // for one event make 2.
      ++view.listening[name];
      return responder.resolve(nullptr);
    }
    // With two handlers the first unlisten leaves 1 and events still flow; the second reaches 0
    // and erases the name, which emit tests by presence. An unknown name is resolved as well.
    if (auto it = view.listening.find(name); it != view.listening.end() && --it->second <= 0) view.listening.erase(it);
    return responder.resolve(nullptr);
  }

  if (facility == "window") {
    // The calling window's own title; no other window query is built.
    if (op == "title") {
      // GTK returns null for a window without a title; the page then gets an empty string.
      const gchar* title = gtk_window_get_title(GTK_WINDOW(view.window));
      return responder.resolve(std::string(title ? title : ""));
    }
    return responder.reject_text(command_not_found_text(cmd));
  }

  auto f = facilities_.find(facility);
  if (f == facilities_.end()) return responder.reject_text(command_not_found_text(cmd));
  auto o = f->second.ops.find(op);
  if (o == f->second.ops.end()) return responder.reject_text(command_not_found_text(cmd));
  try {
    // The responder is not moved, since the catch below may need it. args is only lent: the caller
    // may move it away after the return, so an operation that works on later must copy what it
    // needs.
    o->second(handle(), args, responder);
  } catch (const std::exception& e) {
    responder.reject_text(e.what());
  }
}

// The payload is serialised on the calling thread, so the caller may change it afterwards. The
// posted job holds a shared reference to the host, which must therefore be owned by a shared_ptr.
void Host::emit(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  // Text that is not UTF-8 is replaced rather than failing the caller.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  run_on_loop([self = shared_from_this(), name = std::string(event), text = std::move(text)] {
    std::vector<WebKitWebView*> targets;
    {
      // Only the gathering of targets runs under the lock; it is released before WebKit is called.
      std::lock_guard lock(self->views_mutex_);
      for (const auto& v : self->views_)
        if (v->listening.contains(name)) targets.push_back(v->webview);
    }
    for (WebKitWebView* view : targets) {
      // The JSON goes in as an argument, never as script text.
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      // The dictionary key "m" becomes the parameter name used in the script. GVariant strings
      // must be valid UTF-8, which the replacing dump above ensures.
      g_variant_builder_add(&b, "{sv}", "m", g_variant_new_string(text.c_str()));
      webkit_web_view_call_async_javascript_function(view, "window.__QM_EVENT__(m);", -1, g_variant_builder_end(&b),
                                                     nullptr, nullptr, nullptr, finish_js_call, nullptr);
    }
  });
}

}  // namespace shell::gtk
