#include "framework/plugins/notification.hpp"

#include <libnotify/notify.h>

#include <utility>

namespace tellune::framework {
namespace {

constexpr char kServerDefaultAction[] = "default";
// Most servers never show the default action's label, but libnotify needs one.
constexpr char kServerDefaultLabel[] = "Mở";

// The text with NUL and the other C0 controls but tab, line feed and carriage return each
// made a space: a NUL would cut the rest short where the text is passed on, and the others are
// characters that the markup a server reads may not hold, even as references.
std::string without_controls(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r')
      c = ' ';
  }
  return text;
}

std::string escaped_markup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

Result<std::unique_ptr<Notifications>> Notifications::open(const std::string& app_name) {
  if (!notify_is_initted() && !notify_init(app_name.c_str()))
    return fail("Cannot reach the desktop notification service.");
  return std::unique_ptr<Notifications>(new Notifications());
}

Notifications::~Notifications() {
  for (const auto& [shown, id] : shown_) {
    g_signal_handlers_disconnect_by_data(shown, this);
    g_object_unref(shown);
  }
  notify_uninit();
}

void Notifications::register_action_type(NotificationActionType type) {
  const std::string id = type.id;
  action_types_.insert_or_assign(id, std::move(type));
}

void Notifications::add_listener(Listener listener) {
  listeners_.push_back(std::move(listener));
}

bool Notifications::server_has(const char* capability) const {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next)
    found = found || g_strcmp0(static_cast<const char*>(cap->data), capability) == 0;
  g_list_free_full(caps, g_free);
  return found;
}

Result<void> Notifications::show(const Notification& notification) {
  const NotificationActionType* type = nullptr;
  if (notification.action_type) {
    const auto found = action_types_.find(*notification.action_type);
    if (found == action_types_.end())
      return fail("The notification action type " + *notification.action_type +
                  " is not registered.");
    type = &found->second;
  }
  // A page's text is shown as it was written: a server that reads markup in the body would
  // otherwise turn it into formatting and live links. The title is plain text to every server.
  const std::string title = without_controls(notification.title);
  std::string body = without_controls(notification.body);
  if (server_has("body-markup"))
    body = escaped_markup(body);
  NotifyNotification* shown = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (server_has("actions")) {
    // The server's "default" action is a click on the notification itself.
    notify_notification_add_action(shown, kServerDefaultAction, kServerDefaultLabel,
                                   &Notifications::on_action, this, nullptr);
    for (const NotificationAction& action :
         type ? type->actions : std::vector<NotificationAction>{})
      notify_notification_add_action(shown, action.id.c_str(), action.title.c_str(),
                                     &Notifications::on_action, this, nullptr);
  }
  g_signal_connect(shown, "closed", G_CALLBACK(&Notifications::on_closed), this);
  GError* error = nullptr;
  if (!notify_notification_show(shown, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    g_signal_handlers_disconnect_by_data(shown, this);
    g_object_unref(shown);
    return fail("Cannot show the notification: " + message);
  }
  shown_[shown] = notification.id;
  return {};
}

void Notifications::on_action(NotifyNotification* shown, char* action, void* self) {
  auto* owner = static_cast<Notifications*>(self);
  const auto found = owner->shown_.find(shown);
  if (found == owner->shown_.end())
    return;
  const NotificationEvent event{
      g_strcmp0(action, kServerDefaultAction) == 0 ? std::string(kTapAction) : std::string(action),
      found->second};
  for (const Listener& listener : owner->listeners_)
    listener(event);
}

void Notifications::on_closed(NotifyNotification* shown, void* self) {
  static_cast<Notifications*>(self)->forget(shown);
}

void Notifications::forget(NotifyNotification* shown) {
  if (shown_.erase(shown) == 0)
    return;
  g_signal_handlers_disconnect_by_data(shown, this);
  // The server's close is being reported by this very object; it is let go once that is over.
  g_idle_add(
      [](gpointer object) {
        g_object_unref(object);
        return G_SOURCE_REMOVE;
      },
      shown);
}

}  // namespace tellune::framework
