// The folder dialog the page opens through the bridge: one modal GTK file
// chooser at a time, answered with the chosen path(s) or null.
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/gobject_ptr.hpp"
#include "shell/shell_window.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::shell::detail {

// --- Folder dialog ------------------------------------------------------------

void Shell::open_dialog(const bridge::DialogOptions& o, std::shared_ptr<Responder> responder) {
  if (!window_) return responder->reject(Json("no window to open a dialog on"));
  if (dialog_) return responder->reject(Json("a dialog is already open"));
  GtkFileChooserAction action =
      o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = o.title ? *o.title : (o.directory ? "Select Folder" : "Open File");
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_), action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, o.directory ? "_Select" : "_Open",
                                             GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), o.multiple);
  // Opens where the page asks, else at home; never on GTK's "Recent" view,
  // where a typed path cannot be chosen.
  const bool asked = o.default_path && g_file_test(o.default_path->c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), asked ? o.default_path->c_str() : g_get_home_dir());
  dialog_ = d;
  dialog_responder_ = std::move(responder);
  dialog_multiple_ = o.multiple;
  g_signal_connect(d, "response", G_CALLBACK(&Shell::on_dialog_response), this);
  g_signal_connect(d, "destroy", G_CALLBACK(&Shell::on_dialog_destroy), this);
  gtk_widget_show(d);
}

void Shell::on_dialog_response(GtkDialog* dialog, int response, gpointer self) {
  guarded("the folder dialog", [&] { static_cast<Shell*>(self)->dialog_response(GTK_WIDGET(dialog), response); });
}

void Shell::on_dialog_destroy(GtkWidget* dialog, gpointer self) {
  guarded("the folder dialog", [&] { static_cast<Shell*>(self)->dialog_destroyed(dialog); });
}

void Shell::dialog_response(GtkWidget* dialog, int response) {
  if (dialog != dialog_) return;
  Json result = nullptr;
  std::optional<std::string> failure;
  auto take = [&](const char* path) -> Json {
    std::string_view p(path);
    // A path that is not UTF-8 cannot travel in JSON without changing; a
    // changed path would name a different folder.
    if (!util::is_valid_utf8(p)) {
      failure = util::format("the chosen path is not valid UTF-8: {}", util::lossy_utf8(p));
      return nullptr;
    }
    return Json(std::string(p));
  };
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (dialog_multiple_) {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) result.push_back(take(static_cast<const char*>(n->data)));
      g_slist_free_full(names, g_free);
    } else {
      GCharPtr name(gtk_file_chooser_get_filename(chooser));
      if (name) result = take(name.get());
    }
  }
  std::shared_ptr<Responder> responder = std::move(dialog_responder_);
  dialog_ = nullptr;
  gtk_widget_destroy(dialog);
  if (!responder) return;
  if (failure)
    responder->reject(Json(*failure));
  else
    responder->resolve(std::move(result));
}

void Shell::dialog_destroyed(GtkWidget* dialog) {
  if (dialog != dialog_) return;
  // Gone without an answer (its window was closed): as if cancelled.
  dialog_ = nullptr;
  if (auto responder = std::move(dialog_responder_)) responder->resolve(Json(nullptr));
}

}  // namespace holvik::shell::detail
