#include "framework/gtk/dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

GtkWidget* choose_file(GtkFileChooserAction action, const std::string& title,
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
  return dialog;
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

// A consent dialog's guard: its allowing buttons stay insensitive, and their responses are
// dropped, until the dialog has been mapped for `wait`. Owned by the dialog.
struct ConsentGuard {
  GtkWidget* dialog = nullptr;
  gint refuse = -1;
  gint buttons = 0;
  std::chrono::milliseconds wait{};
  std::shared_ptr<int> open_consents;
  guint timer = 0;
  bool lifted = false;
};

void set_allowing_sensitive(const ConsentGuard& guard, gboolean sensitive) {
  for (gint i = 0; i < guard.buttons; ++i) {
    GtkWidget* button = i == guard.refuse
                            ? nullptr
                            : gtk_dialog_get_widget_for_response(GTK_DIALOG(guard.dialog), i);
    if (button != nullptr)
      gtk_widget_set_sensitive(button, sensitive);
  }
}

gboolean lift_guard(gpointer data) {
  auto* guard = static_cast<ConsentGuard*>(data);
  guard->timer = 0;
  guard->lifted = true;
  set_allowing_sensitive(*guard, TRUE);
  return G_SOURCE_REMOVE;
}

gboolean start_guard_clock(GtkWidget*, GdkEvent*, gpointer data) {
  auto* guard = static_cast<ConsentGuard*>(data);
  if (!guard->lifted && guard->timer == 0)
    guard->timer = g_timeout_add(static_cast<guint>(guard->wait.count()), &lift_guard, guard);
  return FALSE;
}

// Connected before the answer, so that a response it stops never reaches it.
void drop_early_allow(GtkDialog* dialog, gint response, gpointer data) {
  const auto* guard = static_cast<ConsentGuard*>(data);
  if (response >= 0 && response != guard->refuse && !guard->lifted)
    g_signal_stop_emission_by_name(dialog, "response");
}

void end_guard(GtkWidget*, gpointer data) {
  auto* guard = static_cast<ConsentGuard*>(data);
  if (guard->dialog == nullptr)
    return;
  if (guard->timer != 0)
    g_source_remove(guard->timer);
  guard->timer = 0;
  guard->dialog = nullptr;
  --*guard->open_consents;
}

// Centred on the primary monitor, shifted down and right by each consent already open, so that
// none opens exactly over another and hides it.
void place_beside_open_consents(GtkWidget* dialog, int open) {
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr)
    monitor = gdk_display_get_monitor(display, 0);
  if (open == 0 || monitor == nullptr)
    return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  GtkRequisition size;
  gtk_widget_get_preferred_size(dialog, nullptr, &size);
  constexpr int kShift = 40;
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_NONE);
  gtk_window_move(GTK_WINDOW(dialog), area.x + (area.width - size.width) / 2 + kShift * open,
                  area.y + (area.height - size.height) / 2 + kShift * open);
}

void guard_consent(GtkWidget* dialog, const std::vector<std::string>& buttons,
                   const std::string& refuse, std::chrono::milliseconds wait,
                   std::shared_ptr<int> open_consents) {
  const auto found = std::ranges::find(buttons, refuse);
  auto* guard = new ConsentGuard{
      .dialog = dialog,
      .refuse = found == buttons.end() ? -1 : static_cast<gint>(found - buttons.begin()),
      .buttons = static_cast<gint>(buttons.size()),
      .wait = wait,
      .open_consents = std::move(open_consents)};
  g_object_set_data_full(G_OBJECT(dialog), "tellune-consent-guard", guard,
                         [](gpointer data) { delete static_cast<ConsentGuard*>(data); });
  if (guard->refuse >= 0) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), guard->refuse);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), guard->refuse));
  }
  set_allowing_sensitive(*guard, FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  place_beside_open_consents(dialog, *guard->open_consents);
  ++*guard->open_consents;
  g_signal_connect(dialog, "map-event", G_CALLBACK(&start_guard_clock), guard);
  g_signal_connect(dialog, "response", G_CALLBACK(&drop_early_allow), guard);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&end_guard), guard);
}

}  // namespace

GtkDialogs::GtkDialogs(std::chrono::milliseconds consent_guard) : consent_guard_(consent_guard) {}

void GtkDialogs::show_message(MessageDialog dialog, MessageAnswer answer) {
  run_on_main([dialog = std::move(dialog), answer = std::move(answer), guard = consent_guard_,
               open_consents = open_consents_]() mutable {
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
    if (dialog.refuse_button)
      guard_consent(widget, buttons, *dialog.refuse_button, guard, std::move(open_consents));
    else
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
  run_on_main([dialog = std::move(dialog), answer = std::move(answer),
               open_save = open_save_]() mutable {
    if (*open_save != nullptr) {
      gtk_window_present(GTK_WINDOW(*open_save));
      answer(std::nullopt);
      return;
    }
    GtkWidget* shown = choose_file(GTK_FILE_CHOOSER_ACTION_SAVE, dialog.title, dialog.proposed_name,
                                   std::move(answer));
    *open_save = shown;
    g_signal_connect_data(
        shown, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
          *static_cast<std::shared_ptr<GtkWidget*>*>(data)->get() = nullptr;
        }),
        new std::shared_ptr<GtkWidget*>(open_save),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<GtkWidget*>*>(data); },
        static_cast<GConnectFlags>(0));
  });
}

}  // namespace tellune::framework::gtk
