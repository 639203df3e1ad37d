// Folder, open, save and message dialogs. GTK widgets live on the loop thread; the
// callers of the blocking pickers wait on a one-shot for the answer.
#include <future>

#include "gtk_host.hpp"

namespace shell::gtk {

namespace {

// With a label, only that window counts, and an unknown label gives null rather than another
// window. Without one, the first entry of window_labels() is used. Null leaves the dialog without
// a parent. Loop thread only, since it calls webview().
GtkWindow* parent_window(Host& host, const std::optional<std::string>& label) {
  WebKitWebView* view = nullptr;
  if (label) {
    view = host.webview(*label);
  } else {
    auto labels = host.window_labels();
    if (!labels.empty()) view = host.webview(labels.front());
  }
  if (!view) return nullptr;
  // For a widget outside any window this returns its topmost ancestor, hence the type check.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// Carries the path from the loop thread to the caller blocked in run_chooser.
struct ChooserJob {
  std::promise<std::optional<std::filesystem::path>> answer;
  // A promise accepts one value and throws on a second, so both places that set it check this
  // flag.
  bool answered = false;
};

// Runs when the dialog goes away, answered or not, so the waiting caller never hangs.
void drop_chooser_job(gpointer data, GClosure*) {
  auto* job = static_cast<ChooserJob*>(data);
  if (!job->answered) job->answer.set_value(std::nullopt);
  // The future shares the result's state, so the caller can still read it once the job is gone.
  delete job;
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<ChooserJob*>(data);
  std::optional<std::filesystem::path> path;
  // Cancel and closing the dialog leave the path empty, which the caller sees as nullopt.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::filesystem::path(name);
      g_free(name);
    }
  }
  if (!job->answered) {
    job->answered = true;
    job->answer.set_value(std::move(path));
  }
  // Destroying the dialog drops the signal connection and with it the job, so the answer must be
  // set before this and the job left alone afterwards.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

std::optional<std::filesystem::path> run_chooser(Host& host, GtkFileChooserAction action, const std::string& title,
                                                 std::function<void(GtkFileChooser*)> prepare) {
  // Blocking on the loop thread would wait for itself.
  if (host.on_loop_thread()) return std::nullopt;
  auto* job = new ChooserJob;
  // Taken before the job is handed over: the loop thread may answer and delete it before this
  // thread goes on.
  auto future = job->answer.get_future();
  // The host can be captured by reference because the caller stays blocked until the dialog is
  // answered or gone.
  host.run_on_loop([&host, job, action, title, prepare = std::move(prepare)] {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE   ? "_Save"
                         : action == GTK_FILE_CHOOSER_ACTION_OPEN ? "_Open"
                                                                  : "_Select";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent_window(host, std::nullopt), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    prepare(GTK_FILE_CHOOSER(dialog));
    // From here the connection owns the job.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_chooser_response), job, drop_chooser_job, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  return future.get();
}

struct MessageJob {
  std::function<void(bool)> on_answer;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<MessageJob*>(data);
  // The callback may be empty. Only the OK response passes true; Cancel or closing the dialog
  // passes false.
  if (job->on_answer) {
    // The answer runs on a thread of its own, never on the loop.
    std::thread([fn = std::move(job->on_answer), ok = response == GTK_RESPONSE_OK] { fn(ok); }).detach();
    job->on_answer = nullptr;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

std::optional<std::filesystem::path> Host::pick_folder(const std::string& title,
                                                       const std::optional<std::filesystem::path>& start) {
  return run_chooser(*this, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, [start](GtkFileChooser* chooser) {
    if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  });
}

std::optional<std::filesystem::path> Host::pick_file(const std::string& title,
                                                     const std::optional<std::filesystem::path>& start) {
  return run_chooser(*this, GTK_FILE_CHOOSER_ACTION_OPEN, title, [start](GtkFileChooser* chooser) {
    if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  });
}

std::optional<std::filesystem::path> Host::save_file(const std::string& title, const std::string& suggested_name) {
  return run_chooser(*this, GTK_FILE_CHOOSER_ACTION_SAVE, title, [suggested_name](GtkFileChooser* chooser) {
    // GTK itself asks before an existing file is accepted, so a returned path may name one the
    // user agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  });
}

// Returns without waiting for the answer, so unlike the pickers it also works on the loop thread.
// The shared pointer keeps the host alive until the queued work has run.
void Host::show_message(MessageDialogSpec spec, std::function<void(bool)> on_answer) {
  run_on_loop([self = shared_from_this(), spec = std::move(spec), on_answer = std::move(on_answer)]() mutable {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (spec.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
    if (spec.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
    // The message is an argument of "%s", never a format of its own.
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(*self, spec.parent_window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               type, GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    // The first label answers true and the second false: with {"Delete", "Keep"}, Delete gives
    // true.
    if (spec.buttons) {
      GtkWidget* cancel = gtk_button_new_with_label(spec.buttons->second.c_str());
      GtkWidget* ok = gtk_button_new_with_label(spec.buttons->first.c_str());
      // A button made by hand needs this to become the default below, and must be shown itself
      // because showing the dialog doesn't show its children.
      gtk_widget_set_can_default(ok, TRUE);
      gtk_widget_show(cancel);
      gtk_widget_show(ok);
      gtk_dialog_add_action_widget(GTK_DIALOG(dialog), cancel, GTK_RESPONSE_CANCEL);
      gtk_dialog_add_action_widget(GTK_DIALOG(dialog), ok, GTK_RESPONSE_OK);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    }
    // Comes after the buttons are added, as it looks for an existing one with this response.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* job = new MessageJob{std::move(on_answer)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_message_response), job,
        [](gpointer d, GClosure*) { delete static_cast<MessageJob*>(d); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

}  // namespace shell::gtk
