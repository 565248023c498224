#include "framework/gtk/dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "framework/gtk/gtk_main_thread.hpp"

namespace tellune::framework::gtk {
namespace {

// Connects the dialog's one answer; the dialog is destroyed once it has answered.
template <typename Answer>
void on_response(GtkWidget* dialog, Answer answer) {
  auto* owned = new Answer(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto& answer = *static_cast<Answer*>(data);
        // Taken out first: destroying the dialog frees the closure holding it.
        Answer taken = std::move(answer);
        taken(GTK_WIDGET(dialog), response);
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      owned, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      static_cast<GConnectFlags>(0));
}

void choose_file(GtkFileChooserAction action, const std::string& title,
                 const std::string& proposed_name, PathAnswer answer) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), proposed_name.c_str());
  }
  on_response(dialog, [answer = std::move(answer)](GtkWidget* dialog, gint response) {
    std::optional<std::filesystem::path> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = name;
        g_free(name);
      }
    }
    answer(path);
  });
  gtk_widget_show(dialog);
}

}  // namespace

void GtkDialogs::show_message(MessageDialog dialog, MessageAnswer answer) {
  run_on_main([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    GtkWidget* widget = gtk_message_dialog_new(
        nullptr, static_cast<GtkDialogFlags>(0),
        dialog.kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    const auto buttons = dialog_buttons(dialog);
    // Each button answers its index; GTK's own negative responses mean the dialog was closed.
    for (std::size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(widget), buttons[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
    on_response(widget, [answer = std::move(answer), buttons](GtkWidget*, gint response) {
      if (response >= 0 && static_cast<std::size_t>(response) < buttons.size())
        answer(buttons[static_cast<std::size_t>(response)]);
      else
        answer(std::nullopt);
    });
    gtk_widget_show(widget);
  });
}

void GtkDialogs::pick_folder(FolderDialog dialog, PathAnswer answer) {
  run_on_main([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    choose_file(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, dialog.title, {}, std::move(answer));
  });
}

void GtkDialogs::save_file(SaveDialog dialog, PathAnswer answer) {
  run_on_main([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    choose_file(GTK_FILE_CHOOSER_ACTION_SAVE, dialog.title, dialog.proposed_name,
                std::move(answer));
  });
}

}  // namespace tellune::framework::gtk
