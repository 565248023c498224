#include "framework/gtk/dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/gtk/gtk_main_thread.hpp"

// Last: Xlib's macros would replace names in the headers above.
#include <gdk/gdkx.h>

namespace tellune::framework::gtk {
namespace {

// The responses of a consent's two buttons, in the order dialog_buttons gives them.
constexpr gint kAllowResponse = 0;
constexpr gint kRefuseResponse = 1;

// What a dialog does with the response that ends it; kept on the dialog until then.
using Respond = std::function<void(GtkWidget* dialog, gint response)>;
constexpr char kPendingAnswer[] = "tellune-pending-answer";

// Gives the dialog's answer, once, and destroys the dialog.
void answer_once(GtkWidget* dialog, gint response) {
  auto* pending = static_cast<Respond*>(g_object_get_data(G_OBJECT(dialog), kPendingAnswer));
  if (pending == nullptr || !*pending)
    return;
  const Respond taken = std::exchange(*pending, nullptr);
  taken(dialog, response);
  if (!gtk_widget_in_destruction(dialog))
    gtk_widget_destroy(dialog);
}

gboolean close_unanswered(gpointer dialog) {
  answer_once(GTK_WIDGET(dialog), GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_REMOVE;
}

// Another program may destroy the dialog's window (a person's `xdotool windowclose`, a tool
// tidying windows up): GTK then neither answers nor destroys the dialog, and whoever waits for
// the answer would wait for good. The window's end is taken as the dialog closed without a
// choice, once GDK has finished with the event. Watched among all the display's events: the
// window's own filters are not asked about its end.
GdkFilterReturn watch_window_end(GdkXEvent* native, GdkEvent*, gpointer dialog) {
  const auto* event = static_cast<const XEvent*>(native);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(dialog));
  if (event->type == DestroyNotify && window != nullptr &&
      event->xdestroywindow.window == GDK_WINDOW_XID(window))
    g_idle_add_full(G_PRIORITY_DEFAULT, &close_unanswered, g_object_ref(dialog), &g_object_unref);
  return GDK_FILTER_CONTINUE;
}

void stop_watching(GtkWidget* dialog, gpointer) {
  gdk_window_remove_filter(nullptr, &watch_window_end, dialog);
}

void on_realized(GtkWidget* dialog, gpointer) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window))
    return;
  gdk_window_add_filter(nullptr, &watch_window_end, dialog);
  g_signal_connect(dialog, "unrealize", G_CALLBACK(&stop_watching), nullptr);
}

// Connects the dialog's one answer: given on its response, as closed when its window is
// destroyed from outside or the dialog itself is destroyed unanswered; the dialog is destroyed
// once it has answered.
void on_response(GtkWidget* dialog, Respond respond) {
  g_object_set_data_full(G_OBJECT(dialog), kPendingAnswer, new Respond(std::move(respond)),
                         [](gpointer data) { delete static_cast<Respond*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer) {
                     answer_once(GTK_WIDGET(dialog), response);
                   }),
                   nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer) {
                     answer_once(dialog, GTK_RESPONSE_DELETE_EVENT);
                   }),
                   nullptr);
  g_signal_connect(dialog, "realize", G_CALLBACK(&on_realized), nullptr);
}

// A file chooser for a folder or a file to save; Open or Save is its default.
GtkWidget* file_chooser(GtkFileChooserAction action, const std::string& title,
                        const std::string& proposed_name) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), proposed_name.c_str());
  }
  return dialog;
}

// Answers the chosen path, or none when the chooser was cancelled or closed, and shows it.
void answer_path(GtkWidget* dialog, PathAnswer answer) {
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
  // Neither the text nor its box takes the keyboard focus: Tab goes from button to button
  // with no stop that shows nothing.
  gtk_widget_set_can_focus(text, FALSE);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_can_focus(scroller, FALSE);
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

// A dialog's guard on the button that grants: insensitive, and its response dropped, until the
// dialog has been in sight for `wait` since it last came into sight (mapped, restored, moved or
// raised from under another window), so that a key or click meant for another window grants
// nothing. A press on the button counts only when the run of clicks it belongs to (presses less
// than `wait` apart) began after the guard lifted: a person clicking steadily where a dialog
// opens does not click it. Owned by the dialog.
struct ShownGuard {
  GtkWidget* dialog = nullptr;
  GtkWidget* grant = nullptr;
  gint response = 0;
  std::chrono::milliseconds wait{};
  guint timer = 0;
  bool lifted = false;
  // X server times (milliseconds): when the guard last lifted, and of the run of presses.
  guint32 lifted_at = 0;
  bool pressed_before = false;
  guint32 last_press = 0;
  guint32 run_began = 0;
  // Where the window stood when it was last configured; none before its first configure.
  std::optional<std::pair<gint, gint>> position = std::nullopt;
  GdkVisibilityState visibility = GDK_VISIBILITY_FULLY_OBSCURED;
};

// Whether X server time `a` is `b` or later, across the wrap of the 32-bit clock.
bool not_before(guint32 a, guint32 b) {
  return static_cast<gint32>(a - b) >= 0;
}

// The X server's time now, as the guard lifts; 0 where the window is not on X.
guint32 server_time_now(GtkWidget* dialog) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window))
    return 0;
  return gdk_x11_get_server_time(window);
}

gboolean lift_guard(gpointer data) {
  auto* guard = static_cast<ShownGuard*>(data);
  guard->timer = 0;
  guard->lifted = true;
  guard->lifted_at = server_time_now(guard->dialog);
  gtk_widget_set_sensitive(guard->grant, TRUE);
  return G_SOURCE_REMOVE;
}

void stop_guard_clock(ShownGuard& guard) {
  if (guard.timer != 0)
    g_source_remove(guard.timer);
  guard.timer = 0;
}

// Puts the guard up again; its clock runs only while the dialog can be seen.
void rearm_guard(ShownGuard& guard, bool in_sight) {
  stop_guard_clock(guard);
  guard.lifted = false;
  gtk_widget_set_sensitive(guard.grant, FALSE);
  if (in_sight)
    guard.timer = g_timeout_add(static_cast<guint>(guard.wait.count()), &lift_guard, &guard);
}

gboolean on_guarded_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  rearm_guard(*static_cast<ShownGuard*>(data), true);
  return FALSE;
}

gboolean on_guarded_unmapped(GtkWidget*, GdkEvent*, gpointer data) {
  rearm_guard(*static_cast<ShownGuard*>(data), false);
  return FALSE;
}

gboolean on_guarded_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0)
    rearm_guard(*static_cast<ShownGuard*>(data),
                (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0);
  return FALSE;
}

gboolean on_guarded_configured(GtkWidget* dialog, GdkEventConfigure* event, gpointer data) {
  auto* guard = static_cast<ShownGuard*>(data);
  const std::pair<gint, gint> now{event->x, event->y};
  if (guard->position && *guard->position != now)
    rearm_guard(*guard, gtk_widget_get_mapped(dialog));
  guard->position = now;
  return FALSE;
}

gboolean on_guarded_visibility(GtkWidget* dialog, GdkEventVisibility* event, gpointer data) {
  auto* guard = static_cast<ShownGuard*>(data);
  // Less of it hidden than before: raised from under another window.
  if (event->state < guard->visibility)
    rearm_guard(*guard, gtk_widget_get_mapped(dialog));
  guard->visibility = event->state;
  return FALSE;
}

// Sees every press on the dialog before its widgets do (a gesture of the capture phase, which
// the insensitive button does not hide), and keeps from the granting button a press whose run of
// clicks began before the guard lifted.
void hold_early_run(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) {
  auto* guard = static_cast<ShownGuard*>(data);
  const GdkEvent* event = gtk_gesture_get_last_event(
      GTK_GESTURE(gesture), gtk_gesture_get_last_updated_sequence(GTK_GESTURE(gesture)));
  if (event == nullptr)
    return;
  const guint32 time = gdk_event_get_time(event);
  const auto gap = static_cast<guint32>(guard->wait.count());
  if (!guard->pressed_before || time - guard->last_press >= gap)
    guard->run_began = time;
  guard->pressed_before = true;
  guard->last_press = time;
  const bool counts = guard->lifted && not_before(guard->run_began, guard->lifted_at);
  GtkWidget* target = gtk_get_event_widget(const_cast<GdkEvent*>(event));
  const bool on_grant =
      target != nullptr && (target == guard->grant || gtk_widget_is_ancestor(target, guard->grant));
  // Claimed here, the press and its release never reach the button.
  if (!counts && on_grant)
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

void drop_early_grant(GtkDialog* dialog, gint response, gpointer data) {
  const auto* guard = static_cast<ShownGuard*>(data);
  if (response == guard->response && !guard->lifted)
    g_signal_stop_emission_by_name(dialog, "response");
}

// The file chooser makes its Open sensitive again as its folder and selection change.
void keep_insensitive(GObject* button, GParamSpec*, gpointer data) {
  const auto* guard = static_cast<ShownGuard*>(data);
  if (!guard->lifted && gtk_widget_get_sensitive(GTK_WIDGET(button)))
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
}

void end_shown_guard(GtkWidget*, gpointer data) {
  stop_guard_clock(*static_cast<ShownGuard*>(data));
}

// Guards the button of `response`; called before the dialog's answer is connected, so that a
// response it drops never reaches the answer.
void guard_until_shown(GtkWidget* dialog, gint response, std::chrono::milliseconds wait) {
  auto* guard =
      new ShownGuard{.dialog = dialog,
                     .grant = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response),
                     .response = response,
                     .wait = wait};
  g_object_set_data_full(G_OBJECT(dialog), "tellune-shown-guard", guard,
                         [](gpointer data) { delete static_cast<ShownGuard*>(data); });
  gtk_widget_set_sensitive(guard->grant, FALSE);
  gtk_widget_add_events(dialog, GDK_STRUCTURE_MASK | GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(guard->grant, "notify::sensitive", G_CALLBACK(&keep_insensitive), guard);
  g_signal_connect(dialog, "map-event", G_CALLBACK(&on_guarded_mapped), guard);
  g_signal_connect(dialog, "unmap-event", G_CALLBACK(&on_guarded_unmapped), guard);
  g_signal_connect(dialog, "window-state-event", G_CALLBACK(&on_guarded_state), guard);
  g_signal_connect(dialog, "configure-event", G_CALLBACK(&on_guarded_configured), guard);
  g_signal_connect(dialog, "visibility-notify-event", G_CALLBACK(&on_guarded_visibility), guard);
  GtkGesture* presses = gtk_gesture_multi_press_new(dialog);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(presses), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(presses), GTK_PHASE_CAPTURE);
  g_object_set_data_full(G_OBJECT(dialog), "tellune-press-watch", presses, &g_object_unref);
  g_signal_connect(presses, "pressed", G_CALLBACK(&hold_early_run), guard);
  g_signal_connect(dialog, "response", G_CALLBACK(&drop_early_grant), guard);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&end_shown_guard), guard);
}

// A consent dialog's guard beyond the time in sight: a key that would press the allowing
// button counts only once it has held the focus of the active window for `focused`. Owned by
// the dialog.
struct ConsentGuard {
  GtkWidget* dialog = nullptr;
  GtkWidget* allow = nullptr;
  std::chrono::milliseconds focused{};
  std::shared_ptr<int> open_consents;
  // When the focus last moved inside the dialog, or the dialog's window last took the
  // keyboard focus (monotonic microseconds).
  gint64 focus_since = 0;
};

void restart_focus_clock(ConsentGuard& guard) {
  guard.focus_since = g_get_monotonic_time();
}

void on_focus_moved(GtkWindow*, GtkWidget*, gpointer data) {
  restart_focus_clock(*static_cast<ConsentGuard*>(data));
}

gboolean on_window_focused(GtkWidget*, GdkEvent*, gpointer data) {
  restart_focus_clock(*static_cast<ConsentGuard*>(data));
  return FALSE;
}

// The keys with which a focused button is pressed.
bool presses_button(guint keyval) {
  return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter ||
         keyval == GDK_KEY_space || keyval == GDK_KEY_KP_Space;
}

// Runs before the dialog's own key handling: a key that would press the allowing button is
// swallowed while that button is new to the focus.
gboolean hold_hasty_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  const auto* guard = static_cast<ConsentGuard*>(data);
  if (!presses_button(event->keyval) || gtk_window_get_focus(GTK_WINDOW(dialog)) != guard->allow)
    return FALSE;
  const gint64 held = g_get_monotonic_time() - guard->focus_since;
  return held < std::chrono::microseconds(guard->focused).count() ? TRUE : FALSE;
}

void end_guard(GtkWidget*, gpointer data) {
  auto* guard = static_cast<ConsentGuard*>(data);
  if (guard->dialog == nullptr)
    return;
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

void guard_consent(GtkWidget* dialog, ConsentTimes times, std::shared_ptr<int> open_consents) {
  auto* guard = new ConsentGuard{
      .dialog = dialog,
      .allow = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kAllowResponse),
      .focused = times.focused,
      .open_consents = std::move(open_consents)};
  g_object_set_data_full(G_OBJECT(dialog), "tellune-consent-guard", guard,
                         [](gpointer data) { delete static_cast<ConsentGuard*>(data); });
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kRefuseResponse);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kRefuseResponse));
  guard_until_shown(dialog, kAllowResponse, times.shown);
  restart_focus_clock(*guard);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  place_beside_open_consents(dialog, *guard->open_consents);
  ++*guard->open_consents;
  g_signal_connect(dialog, "set-focus", G_CALLBACK(&on_focus_moved), guard);
  g_signal_connect(dialog, "focus-in-event", G_CALLBACK(&on_window_focused), guard);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(&hold_hasty_key), guard);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&end_guard), guard);
}

// A message dialog with `buttons`, answering each one's index.
GtkWidget* message_dialog(const std::string& title, const std::string& text, MessageKind kind,
                          const std::vector<std::string>& buttons) {
  GtkWidget* widget =
      gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0),
                             kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), title.c_str());
  scroll_long_text(widget);
  // GTK's own responses are negative and mean the dialog was closed.
  for (std::size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(widget), buttons[i].c_str(), static_cast<gint>(i));
  return widget;
}

// Answers the chosen button's text, or none when the dialog was closed.
void answer_button(GtkWidget* dialog, std::vector<std::string> buttons, MessageAnswer answer) {
  on_response(dialog, [answer = std::move(answer), buttons = std::move(buttons)](GtkWidget*,
                                                                                 gint response) {
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size())
      answer(buttons[static_cast<std::size_t>(response)]);
    else
      answer(std::nullopt);
  });
}

}  // namespace

GtkDialogs::GtkDialogs(ConsentTimes times) : times_(times) {}

void GtkDialogs::show_notice(NoticeDialog dialog) {
  run_on_main([dialog = std::move(dialog)]() mutable {
    const std::vector<std::string> buttons = dialog_buttons(dialog);
    GtkWidget* widget = message_dialog(dialog.title, dialog.text, dialog.kind, buttons);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
    answer_button(widget, buttons, [](std::optional<std::string>) {});
    gtk_widget_show(widget);
  });
}

void GtkDialogs::ask_consent(ConsentDialog dialog, MessageAnswer answer) {
  run_on_main([dialog = std::move(dialog), answer = std::move(answer), times = times_,
               open_consents = open_consents_]() mutable {
    const std::vector<std::string> buttons = dialog_buttons(dialog);
    GtkWidget* widget = message_dialog(dialog.title, dialog.text, dialog.kind, buttons);
    guard_consent(widget, times, std::move(open_consents));
    answer_button(widget, buttons, std::move(answer));
    gtk_widget_show(widget);
  });
}

void GtkDialogs::pick_folder(FolderDialog dialog, PathAnswer answer) {
  run_on_main(
      [dialog = std::move(dialog), answer = std::move(answer), shown = times_.shown]() mutable {
        GtkWidget* chooser = file_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, dialog.title, {});
        // The folder picked is granted to the agents, so a stray Return or click, which Open as
        // the default would take, must not pick the folder the chooser happens to show.
        guard_until_shown(chooser, GTK_RESPONSE_ACCEPT, shown);
        answer_path(chooser, std::move(answer));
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
    GtkWidget* shown =
        file_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, dialog.title, dialog.proposed_name);
    answer_path(shown, std::move(answer));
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
