#include "framework/plugins/notification.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tellune::framework {
namespace {

constexpr char kServerName[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
constexpr char kServerInterface[] = "org.freedesktop.Notifications";
constexpr char kServerDefaultAction[] = "default";
// Most servers never show the default action's label, but one is required.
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

int bound_ms() {
  return static_cast<int>(kAnswerBound.count());
}

// Why a call to the server failed, as a notification's answer.
std::string failure_text(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return kNoAnswerInTime;
  return std::string("Cannot show the notification: ") + error->message;
}

}  // namespace

// Everything but the action types and the listeners belongs to the plugin's thread, which
// alone touches it.
struct Notifications::Loop {
  // A notification waiting for the server's capabilities, then for the server to take it.
  struct Pending {
    Notification notification;
    std::vector<NotificationAction> actions;
    Shown done;
  };

  explicit Loop(std::string name)
      : app_name(std::move(name)),
        context(g_main_context_new()),
        loop(g_main_loop_new(context, FALSE)),
        cancellable(g_cancellable_new()) {}

  ~Loop() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `task` on the plugin's thread.
  void post(std::function<void()> task) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void run() {
    g_main_context_push_thread_default(context);
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, &Loop::on_bus, this);
    g_main_loop_run(loop);
    // Calls cancelled by stop() report here, before the thread lets go of its context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (bus != nullptr)
      g_object_unref(bus);
    g_main_context_pop_thread_default(context);
  }

  // On the plugin's thread.
  void stop() {
    g_cancellable_cancel(cancellable);
    if (bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus, action_signal);
      g_dbus_connection_signal_unsubscribe(bus, closed_signal);
    }
    if (watch != 0)
      g_bus_unwatch_name(watch);
    answer_waiting(fail("Cannot show the notification: the application is closing."));
    g_main_loop_quit(loop);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Loop*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
      self->bus_error = std::string("Cannot reach the desktop notification service: ") +
                        (error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      self->answer_waiting(fail(self->bus_error));
      return;
    }
    // The shared connection ends the process by default when the bus goes away; a desktop
    // whose bus restarts must not take the application with it.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    self->bus = bus;
    self->action_signal = g_dbus_connection_signal_subscribe(
        bus, kServerName, kServerInterface, "ActionInvoked", kServerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Loop::on_action, self, nullptr);
    self->closed_signal = g_dbus_connection_signal_subscribe(
        bus, kServerName, kServerInterface, "NotificationClosed", kServerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Loop::on_closed, self, nullptr);
    self->watch =
        g_bus_watch_name_on_connection(bus, kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Loop::on_owner, &Loop::on_no_owner, self, nullptr);
    if (!self->waiting.empty())
      self->read_capabilities();
  }

  // A new server: what the last one offered says nothing of it, nor do its ids.
  static void on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Loop*>(data);
    if (self->owner == owner)
      return;
    self->owner = owner;
    self->capabilities.reset();
    self->shown.clear();
    self->read_capabilities();
  }

  static void on_no_owner(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Loop*>(data);
    self->owner.clear();
    self->capabilities.reset();
    self->shown.clear();
  }

  void read_capabilities() {
    if (reading)
      return;
    reading = true;
    g_dbus_connection_call(bus, kServerName, kServerPath, kServerInterface, "GetCapabilities",
                           nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, bound_ms(),
                           cancellable, &Loop::on_capabilities, this);
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    auto* self = static_cast<Loop*>(data);
    self->reading = false;
    if (reply == nullptr) {
      const std::string failed = failure_text(error);
      g_error_free(error);
      self->answer_waiting(fail(failed));
      return;
    }
    std::vector<std::string> offered;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name))
      offered.emplace_back(name);
    g_variant_iter_free(names);
    g_variant_unref(reply);
    self->capabilities = std::move(offered);
    std::vector<Pending> ready = std::exchange(self->waiting, {});
    for (Pending& pending : ready)
      self->send(std::move(pending));
  }

  void answer_waiting(const Result<void>& answer) {
    std::vector<Pending> failed = std::exchange(waiting, {});
    for (Pending& pending : failed)
      pending.done(answer);
  }

  bool offers(std::string_view capability) const {
    return capabilities && std::ranges::find(*capabilities, capability) != capabilities->end();
  }

  // On the plugin's thread.
  void show(Pending pending) {
    if (!bus_error.empty())
      return pending.done(fail(bus_error));
    if (capabilities)
      return send(std::move(pending));
    waiting.push_back(std::move(pending));
    if (bus != nullptr)
      read_capabilities();
  }

  // The server's answer to one Notify, with what it needs to record.
  struct Sent {
    Loop* loop;
    std::int32_t id;
    Shown done;
  };

  void send(Pending pending) {
    // A page's text is shown as it was written: a server that reads markup in the body would
    // otherwise turn it into formatting and live links. The title is plain text to every server.
    const std::string title = without_controls(pending.notification.title);
    std::string body = without_controls(pending.notification.body);
    if (offers("body-markup"))
      body = escaped_markup(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (offers("actions")) {
      // The server's "default" action is a click on the notification itself.
      g_variant_builder_add(&actions, "s", kServerDefaultAction);
      g_variant_builder_add(&actions, "s", kServerDefaultLabel);
      for (const NotificationAction& action : pending.actions) {
        g_variant_builder_add(&actions, "s", action.id.c_str());
        g_variant_builder_add(&actions, "s", action.title.c_str());
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                        body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, kServerName, kServerPath, kServerInterface, "Notify", arguments,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, bound_ms(), cancellable,
                           &Loop::on_sent,
                           new Sent{this, pending.notification.id, std::move(pending.done)});
  }

  static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      const std::string failed = failure_text(error);
      g_error_free(error);
      sent->done(fail(failed));
      return;
    }
    guint32 server_id = 0;
    g_variant_get(reply, "(u)", &server_id);
    g_variant_unref(reply);
    // Kept until the server closes it, so that its actions can still be reported.
    sent->loop->shown[server_id] = sent->id;
    sent->done({});
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Loop*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
      return;
    guint32 server_id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &server_id, &action);
    const auto found = self->shown.find(server_id);
    if (found == self->shown.end())
      return;
    const NotificationEvent event{g_strcmp0(action, kServerDefaultAction) == 0
                                      ? std::string(kTapAction)
                                      : std::string(action),
                                  found->second};
    std::vector<Listener> listeners;
    {
      const std::lock_guard hold(self->mutex);
      listeners = self->listeners;
    }
    for (const Listener& listener : listeners)
      listener(event);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
      return;
    guint32 server_id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &server_id, &reason);
    static_cast<Loop*>(data)->shown.erase(server_id);
  }

  const std::string app_name;
  GMainContext* const context;
  GMainLoop* const loop;
  GCancellable* const cancellable;
  GDBusConnection* bus = nullptr;
  std::string bus_error;
  guint action_signal = 0;
  guint closed_signal = 0;
  guint watch = 0;
  // The unique name of the server that owns the bus name, empty while none does.
  std::string owner;
  // What the server offers; none until read, or once another server owns the name.
  std::optional<std::vector<std::string>> capabilities;
  bool reading = false;
  std::vector<Pending> waiting;
  // The server's id of each shown notification, with the application's.
  std::map<guint32, std::int32_t> shown;

  // Shared with the callers' threads.
  std::mutex mutex;
  std::map<std::string, NotificationActionType> action_types;
  std::vector<Listener> listeners;

  std::thread thread;
};

Result<std::unique_ptr<Notifications>> Notifications::open(const std::string& app_name) {
  auto loop = std::make_unique<Loop>(app_name);
  loop->thread = std::thread([raw = loop.get()] { raw->run(); });
  return std::unique_ptr<Notifications>(new Notifications(std::move(loop)));
}

Notifications::Notifications(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Notifications::~Notifications() {
  loop_->post([loop = loop_.get()] { loop->stop(); });
  loop_->thread.join();
}

void Notifications::register_action_type(NotificationActionType type) {
  const std::lock_guard hold(loop_->mutex);
  const std::string id = type.id;
  loop_->action_types.insert_or_assign(id, std::move(type));
}

void Notifications::add_listener(Listener listener) {
  const std::lock_guard hold(loop_->mutex);
  loop_->listeners.push_back(std::move(listener));
}

void Notifications::show(Notification notification, Shown done) {
  std::vector<NotificationAction> actions;
  if (notification.action_type) {
    const std::lock_guard hold(loop_->mutex);
    const auto found = loop_->action_types.find(*notification.action_type);
    if (found == loop_->action_types.end())
      return done(fail("The notification action type " + *notification.action_type +
                       " is not registered."));
    actions = found->second.actions;
  }
  // Moved into the task through a shared owner: the task is a copyable function.
  auto pending = std::make_shared<Loop::Pending>(
      Loop::Pending{std::move(notification), std::move(actions), std::move(done)});
  loop_->post([loop = loop_.get(), pending] { loop->show(std::move(*pending)); });
}

}  // namespace tellune::framework
