// The D-Bus path calls name items without a proxy object per item: the item proxies that
// libsecret's item calls create asynchronously each leak a little on this GLib.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/blocking_call.hpp"
#include "platform/credential_service_watch.hpp"
#include "platform/credential_store.hpp"

namespace tellune::platform {
namespace {

SecretSchema make_schema() {
  SecretSchema schema{};
  schema.name = "com.brisca.tellune.Credential";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Our own schema: the two attributes that name an entry, matched exactly.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = make_schema();
  return &schema;
}

template <typename T, auto free_fn>
struct GFree {
  void operator()(T* p) const { free_fn(p); }
};
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using HashPtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, GFree<SecretValue, secret_value_unref>>;
using ServicePtr = std::unique_ptr<SecretService, GFree<void, g_object_unref>>;
using ResultPtr = std::unique_ptr<GAsyncResult, GFree<void, g_object_unref>>;
using PathsPtr = std::unique_ptr<gchar*, GFree<gchar*, g_strfreev>>;

std::vector<std::string> path_list(gchar** paths) {
  const PathsPtr owned(paths);
  std::vector<std::string> list;
  for (gchar** path = paths; path != nullptr && *path != nullptr; ++path)
    list.emplace_back(*path);
  return list;
}

// The items an entry's name matches, as D-Bus object paths.
struct FoundItems {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;

  bool any() const { return !unlocked.empty() || !locked.empty(); }
};

// Runs libsecret's asynchronous calls on a main context of this call's own and waits for each
// within one bound, measured from the construction. libsecret's blocking calls cannot be trusted
// to end: with no session bus D-Bus autolaunches one on the X display whose secret service waits
// on a prompt nobody can answer, and a keyring daemon that ends during an unlock prompt leaves
// the call waiting for ever, cancelled or not. At the bound the call is cancelled, which
// dismisses a pending prompt, and abandoned: its context is never run again, so its late answer
// is never delivered.
class BoundedCalls {
 public:
  explicit BoundedCalls(std::chrono::milliseconds bound)
      : timer_(g_timeout_source_new(static_cast<guint>(bound.count()))) {
    async::assert_blocking_allowed("A keychain call");
    g_main_context_push_thread_default(context_.get());
    g_source_set_callback(timer_.get(), &on_bound, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
  }
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;
  ~BoundedCalls() {
    g_source_destroy(timer_.get());
    // What the ended calls left to run here (a dropped service's signal subscriptions free
    // their data from this context) runs before the context goes. Not after the bound: an
    // abandoned call's late answer would be written to a result that is gone.
    if (!passed_) {
      while (g_main_context_iteration(context_.get(), FALSE)) {
      }
    }
    g_main_context_pop_thread_default(context_.get());
  }

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool passed() const { return passed_; }

  // Starts an operation with `start(callback, user_data)` and gives its result, or null when the
  // bound passed first.
  template <typename Start>
  ResultPtr await(Start start) {
    if (passed_)
      return nullptr;
    GAsyncResult* result = nullptr;
    start(&on_finished, &result);
    while (result == nullptr && !passed_)
      g_main_context_iteration(context_.get(), TRUE);
    return ResultPtr(result);
  }

 private:
  static void on_finished(GObject*, GAsyncResult* result, gpointer out) {
    *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(result));
  }

  static gboolean on_bound(gpointer self) {
    auto* calls = static_cast<BoundedCalls*>(self);
    calls->passed_ = true;
    g_cancellable_cancel(calls->cancellable_.get());
    return G_SOURCE_REMOVE;
  }

  std::unique_ptr<GMainContext, GFree<GMainContext, g_main_context_unref>> context_{
      g_main_context_new()};
  std::unique_ptr<GCancellable, GFree<void, g_object_unref>> cancellable_{g_cancellable_new()};
  std::unique_ptr<GSource, GFree<GSource, g_source_unref>> timer_;
  bool passed_ = false;
};

// Of the kind kTimeout: not answering is not refusing, and what the call asked (a save, a
// removal) may still be done once the store gets to it, after every call sent before it.
std::unexpected<Error> timed_out() {
  return fail(ErrorKind::kTimeout, "The keyring did not answer in time.");
}

std::unexpected<Error> store_failure(const char* what, GError* error, const BoundedCalls& calls) {
  if (calls.passed())
    return timed_out();
  std::string message = what;
  if (error != nullptr && error->message != nullptr && *error->message != '\0')
    message += std::string(": ") + error->message;
  else
    message += '.';
  return fail(std::move(message));
}

HashPtr attributes(std::string_view service, std::string_view account) {
  const std::string service_text(service);
  const std::string account_text(account);
  return HashPtr(secret_attributes_build(credential_schema(), "service", service_text.c_str(),
                                         "account", account_text.c_str(), nullptr));
}

// The store's service for one call, with a session of its own. libsecret's shared service is
// not used: it learns that the bus name has a new owner only on the main context of the call
// that made it, which never runs again, so after a restart of the keyring daemon it would keep
// calling the dead daemon's unique name and a session the new daemon never opened. The session
// is closed at the end, since the daemon otherwise keeps it for as long as this process's bus
// connection lives; nobody waits for the answer.
class Connection {
 public:
  explicit Connection(ServicePtr service) : service_(std::move(service)) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() {
    if (service_)
      close_session();
  }

  SecretService* get() const { return service_.get(); }

 private:
  void close_session() const {
    const gchar* session = secret_service_get_session_dbus_path(service_.get());
    if (session == nullptr)
      return;
    GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
    g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                           session, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  ServicePtr service_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds bound) : bound_(bound) {}

  Result<void> save(std::string_view service, std::string_view account,
                    std::string_view secret) override {
    BoundedCalls calls(bound_);
    auto connection = connect(calls);
    if (!connection)
      return fail(connection.error());
    const std::string label = std::string(service) + ": " + std::string(account);
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const HashPtr named = attributes(service, account);
    ResultPtr result = calls.await([&](GAsyncReadyCallback done, gpointer out) {
      secret_service_store(connection->get(), credential_schema(), named.get(),
                           SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                           calls.cancellable(), done, out);
    });
    GError* raw = nullptr;
    const bool stored =
        result && secret_service_store_finish(connection->get(), result.get(), &raw);
    ErrorPtr error(raw);
    if (!stored)
      return store_failure("The keyring refused the secret", error.get(), calls);
    return {};
  }

  Result<std::optional<std::string>> load(std::string_view service,
                                          std::string_view account) override {
    BoundedCalls calls(bound_);
    auto connection = connect(calls);
    if (!connection)
      return fail(connection.error());
    auto found = find_unlocked(connection->get(), service, account, calls);
    if (!found)
      return fail(found.error());
    if (!found->any())
      return std::optional<std::string>();
    if (found->unlocked.empty())
      return fail("The keyring is locked.");
    const gchar* path = found->unlocked.front().c_str();
    ResultPtr result = calls.await([&](GAsyncReadyCallback done, gpointer out) {
      secret_service_get_secret_for_dbus_path(connection->get(), path, calls.cancellable(), done,
                                              out);
    });
    GError* raw = nullptr;
    ValuePtr value(result ? secret_service_get_secret_for_dbus_path_finish(connection->get(),
                                                                           result.get(), &raw)
                          : nullptr);
    ErrorPtr error(raw);
    if (!value)
      return store_failure("The keyring gave no secret", error.get(), calls);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    BoundedCalls calls(bound_);
    auto connection = connect(calls);
    if (!connection)
      return fail(connection.error());
    auto found = find_unlocked(connection->get(), service, account, calls);
    if (!found)
      return fail(found.error());
    // A locked entry would otherwise be skipped silently and reported as absent.
    if (!found->locked.empty())
      return fail("The keyring is locked.");
    for (const std::string& path : found->unlocked) {
      ResultPtr result = calls.await([&](GAsyncReadyCallback done, gpointer out) {
        secret_service_delete_item_dbus_path(connection->get(), path.c_str(), calls.cancellable(),
                                             done, out);
      });
      GError* raw = nullptr;
      const bool deleted = result && secret_service_delete_item_dbus_path_finish(
                                         connection->get(), result.get(), &raw);
      ErrorPtr error(raw);
      if (!deleted)
        return store_failure("The keyring refused to delete the secret", error.get(), calls);
    }
    return found->any();
  }

 private:
  static Result<Connection> connect(BoundedCalls& calls) {
    ResultPtr result = calls.await([&](GAsyncReadyCallback done, gpointer out) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                          calls.cancellable(), done, out);
    });
    GError* raw = nullptr;
    SecretService* service = result ? secret_service_open_finish(result.get(), &raw) : nullptr;
    ErrorPtr error(raw);
    if (service == nullptr)
      return store_failure("The keyring cannot be reached", error.get(), calls);
    return Connection(ServicePtr(service));
  }

  // Finds the entry's items and unlocks the locked ones where the store can: a locked item
  // that stays locked is still returned, so that it is never taken for a missing one.
  //
  // The search names our two attributes only, not the schema: a keyring read locked from disk
  // knows an item's schema name only once unlocked, so a search that named it would find no
  // locked item at all and take it for a missing one.
  static Result<FoundItems> find_unlocked(SecretService* service, std::string_view service_name,
                                          std::string_view account, BoundedCalls& calls) {
    const HashPtr named = attributes(service_name, account);
    ResultPtr searched = calls.await([&](GAsyncReadyCallback done, gpointer out) {
      secret_service_search_for_dbus_paths(service, nullptr, named.get(), calls.cancellable(), done,
                                           out);
    });
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* raw = nullptr;
    const bool ok = searched && secret_service_search_for_dbus_paths_finish(
                                    service, searched.get(), &unlocked, &locked, &raw);
    FoundItems found{path_list(unlocked), path_list(locked)};
    ErrorPtr error(raw);
    if (!ok)
      return store_failure("The keyring cannot be searched", error.get(), calls);
    if (!found.locked.empty())
      unlock(service, found, calls);
    if (calls.passed())
      return timed_out();
    return found;
  }

  // Asks the store to unlock the found locked items, which it may do with a prompt; what it
  // unlocked moves to the unlocked ones and the rest stay locked. A refused unlock is no error
  // here: the items stay locked, which the caller reports.
  static void unlock(SecretService* service, FoundItems& found, BoundedCalls& calls) {
    std::vector<const gchar*> paths;
    for (const std::string& path : found.locked)
      paths.push_back(path.c_str());
    paths.push_back(nullptr);
    ResultPtr result = calls.await([&](GAsyncReadyCallback done, gpointer out) {
      secret_service_unlock_dbus_paths(service, paths.data(), calls.cancellable(), done, out);
    });
    if (!result)
      return;
    gchar** unlocked = nullptr;
    GError* raw = nullptr;
    secret_service_unlock_dbus_paths_finish(service, result.get(), &unlocked, &raw);
    const ErrorPtr error(raw);
    for (std::string& path : path_list(unlocked)) {
      std::erase(found.locked, path);
      found.unlocked.push_back(std::move(path));
    }
  }

  std::chrono::milliseconds bound_;
};

constexpr const char* kSecretsName = "org.freedesktop.secrets";

}  // namespace

struct CredentialServiceWatch::Context {
  std::unique_ptr<GMainContext, GFree<GMainContext, g_main_context_unref>> loop{
      g_main_context_new()};
  std::atomic<bool> stopped = false;
};

CredentialServiceWatch::CredentialServiceWatch() : context_(std::make_unique<Context>()) {}
CredentialServiceWatch::~CredentialServiceWatch() = default;

void CredentialServiceWatch::stop() {
  context_->stopped = true;
  g_main_context_wakeup(context_->loop.get());
}

bool CredentialServiceWatch::wait(std::chrono::milliseconds within) {
  async::assert_blocking_allowed("A keychain call");
  GMainContext* loop = context_->loop.get();
  g_main_context_push_thread_default(loop);
  GError* raw = nullptr;
  // The connection is the process's shared one; the signal is delivered on this call's own
  // context, pushed as this thread's default while it subscribes.
  std::unique_ptr<GDBusConnection, GFree<void, g_object_unref>> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  const ErrorPtr error(raw);
  bool came = false;
  bool passed = false;
  if (bus) {
    // The shared connection ends the process by default when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kSecretsName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer out) {
          const gchar* name = nullptr;
          const gchar* old_owner = nullptr;
          const gchar* new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
          if (new_owner != nullptr && *new_owner != '\0')
            *static_cast<bool*>(out) = true;
        },
        &came, nullptr);
    std::unique_ptr<GSource, GFree<GSource, g_source_unref>> timer(
        g_timeout_source_new(static_cast<guint>(within.count())));
    g_source_set_callback(
        timer.get(),
        [](gpointer out) {
          *static_cast<bool*>(out) = true;
          return G_SOURCE_REMOVE;
        },
        &passed, nullptr);
    g_source_attach(timer.get(), loop);
    while (!came && !passed && !context_->stopped)
      g_main_context_iteration(loop, TRUE);
    g_source_destroy(timer.get());
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    // The unsubscription frees its data from this context.
    while (g_main_context_iteration(loop, FALSE)) {
    }
  }
  g_main_context_pop_thread_default(loop);
  return came;
}

std::unique_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds bound) {
  return std::make_unique<SecretServiceStore>(bound);
}

}  // namespace tellune::platform
