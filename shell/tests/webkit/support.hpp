#pragma once
// Driving the GTK loop from a test: pump until a condition holds or a deadline
// passes, and run script in a real page, awaiting its promise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/json.hpp"

namespace shell::testing {

// Iterates the default main context until done() or the deadline; false on timeout.
inline bool pump_until(const std::function<bool()>& done, double seconds = 15.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Blocking iterations, as the real loop runs; the tick only bounds each wait.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline void pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

// A key pressed and released on `widget` as GTK delivers one from the
// keyboard: the page's own handling (Tab moving the focus, a form's implicit
// submit) follows.
inline void press_key(GtkWidget* widget, guint keyval, bool shift = false) {
  gtk_widget_grab_focus(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.state = shift ? GDK_SHIFT_MASK : 0;
    e->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    e->key.group = n > 0 ? static_cast<guint8>(keys[0].group) : 0;
    gdk_event_set_device(e, keyboard);
    gtk_widget_event(widget, e);
    gdk_event_free(e);
  }
  g_free(keys);
}

// The mapped toplevel window that `is_kind` accepts (a dialog of some type),
// once it shows; null after `seconds`.
inline GtkWidget* wait_dialog(const std::function<bool(gpointer)>& is_kind, double seconds = 30) {
  GtkWidget* found = nullptr;
  pump_until(
      [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (is_kind(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        g_list_free(all);
        return found != nullptr;
      },
      seconds);
  return found;
}

// Runs body as an async function in the page's main world and returns its
// awaited value as JSON; a thrown error comes back as {"jsError": text}.
inline Json run_js(WebKitWebView* view, const std::string& body, double seconds = 15.0) {
  struct Result {
    bool done = false;
    Json value;
  };
  // Shared with the callback: after a time-out the answer may still arrive,
  // and it must not land in this frame once it has returned.
  auto result = std::make_shared<Result>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> keep(static_cast<std::shared_ptr<Result>*>(data));
        Result& r = **keep;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (error) {
          r.value = Json{{"jsError", error->message ? error->message : ""}};
          g_error_free(error);
        } else if (value) {
          if (jsc_value_is_undefined(value)) {
            r.value = nullptr;
          } else if (char* text = jsc_value_to_json(value, 0)) {
            r.value = Json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!pump_until([&] { return result->done; }, seconds)) return Json{{"jsError", "timed out"}};
  return result->value;
}

// Waits until the view has finished loading its current page.
inline bool wait_loaded(WebKitWebView* view, double seconds = 15.0) {
  return pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }, seconds);
}

}  // namespace shell::testing
