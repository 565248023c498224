#pragma once

// Desktop notifications through the session's notification server (org.freedesktop.
// Notifications over D-Bus). A notification carries an id of the application's choosing and
// optionally the id of a registered action type, whose buttons are shown only where the server
// lists the "actions" capability. Clicks on a notification (action id "tap") and on its buttons
// reach the listeners.
//
// No caller ever waits on the server, which may be slow, stopped or missing: every call to it
// is made asynchronously from the plugin's own thread, which runs a GLib main context of its
// own. The server's capabilities are read there and kept, and read again whenever its bus name
// gets a new owner. A notification is answered once the server took it, or past kAnswerBound.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tellune::framework {

inline constexpr char kTapAction[] = "tap";

// How long the server is given to answer each call (its capabilities, a notification).
inline constexpr std::chrono::milliseconds kAnswerBound{5000};

// The answer of a notification the server did not take within kAnswerBound.
inline constexpr char kNoAnswerInTime[] =
    "Cannot show the notification: the notification service did not answer in time.";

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
  // Told whether the server took a notification.
  using Shown = std::move_only_function<void(Result<void>)>;

  // Starts the plugin's thread, which connects to the session bus under the application's
  // name; a bus that cannot be reached shows in the answers of `show`.
  static Result<std::unique_ptr<Notifications>> open(const std::string& app_name);

  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;
  // Stops the plugin's thread; notifications not yet answered are answered as failed.
  ~Notifications();

  // Registers or replaces an action type; from any thread.
  void register_action_type(NotificationActionType type);
  // From any thread. Listeners are called on the plugin's thread.
  void add_listener(Listener listener);

  // Hands the notification to the server and returns at once; from any thread. `done` is told
  // once the server took it, or why not: the server's error ("Cannot show the notification:
  // {err}"), kNoAnswerInTime, or an unknown action type, which is told at once on the caller's
  // thread. Otherwise `done` runs on the plugin's thread.
  void show(Notification notification, Shown done);

 private:
  struct Loop;
  explicit Notifications(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
};

}  // namespace tellune::framework
