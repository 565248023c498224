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

// Puts the dialog's text in a box that scrolls once it is taller than a screen can comfortably
// show, so that a long text (a command to approve) is shown whole instead of pushing the
// buttons off the screen. A short text keeps its natural size.
void scroll_long_text(GtkWidget* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* text = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (!text || !GTK_IS_LABEL(text))
    return;
  g_object_ref(text);
  gtk_container_remove(GTK_CONTAINER(area), text);
  // A word longer than a line (a path, a long option) breaks where it must.
  gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // As wide and, up to the bound, as tall as the text would be without the box.
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 360);
  gtk_container_add(GTK_CONTAINER(scroller), text);
  g_object_unref(text);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
  gtk_widget_show_all(scroller);
}

}  // namespace

void GtkDialogs::show_message(MessageDialog dialog, MessageAnswer answer) {
  run_on_main([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    GtkWidget* widget = gtk_message_dialog_new(
        nullptr, static_cast<GtkDialogFlags>(0),
        dialog.kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    scroll_long_text(widget);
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
