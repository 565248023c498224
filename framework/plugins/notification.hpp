#pragma once

// Desktop notifications through the session's notification server (org.freedesktop.
// Notifications, by libnotify). A notification carries an id of the application's choosing and
// optionally the id of a registered action type, whose buttons are shown only where the server
// lists the "actions" capability. Clicks on a notification (action id "tap") and on its buttons
// reach the listeners, on the thread that runs the default GLib main context (the main thread).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

typedef struct _NotifyNotification NotifyNotification;

namespace tellune::framework {

inline constexpr char kTapAction[] = "tap";

struct NotificationAction {
  std::string id;
  std::string title;
};

struct NotificationActionType {
  std::string id;
  std::vector<NotificationAction> actions;
};

struct Notification {
  std::int32_t id = 0;
  std::string title;
  std::string body;
  // The registered action type whose buttons it shows; none for a plain notification.
  std::optional<std::string> action_type;
};

struct NotificationEvent {
  std::string action_id;
  std::int32_t notification_id = 0;

  friend bool operator==(const NotificationEvent&, const NotificationEvent&) = default;
};

class Notifications {
 public:
  using Listener = std::function<void(const NotificationEvent&)>;

  // Connects libnotify under the application's name; must be called on the main thread.
  static Result<std::unique_ptr<Notifications>> open(const std::string& app_name);

  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;
  ~Notifications();

  // Registers or replaces an action type.
  void register_action_type(NotificationActionType type);
  void add_listener(Listener listener);

  // Whether the server offers a capability: "actions" (buttons and clicks), "body-markup", ...
  bool server_has(const char* capability) const;

  // Hands the notification to the server, on the main thread. Fails with the server's error,
  // or when the action type is unknown.
  Result<void> show(const Notification& notification);

 private:
  Notifications() = default;
  static void on_action(NotifyNotification* shown, char* action, void* self);
  static void on_closed(NotifyNotification* shown, void* self);
  void forget(NotifyNotification* shown);

  std::map<std::string, NotificationActionType> action_types_;
  std::vector<Listener> listeners_;
  // Shown notifications stay referenced until the server closes them, so that their actions
  // can still be reported.
  std::map<NotifyNotification*, std::int32_t> shown_;
};

}  // namespace tellune::framework
