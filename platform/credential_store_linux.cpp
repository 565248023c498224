#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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

// A list of SecretItem, released with its items.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Cancels the libsecret calls given its cancellable once `bound` has passed. Without it a call
// may wait for ever: with no session bus, D-Bus autolaunches one on the X display, whose secret
// service then waits on a prompt that nobody can answer.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound)
      : timer_([this, bound](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          std::condition_variable_any().wait_for(lock, stop, bound, [] { return false; });
          if (!stop.stop_requested())
            g_cancellable_cancel(cancellable_.get());
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_.get(); }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_.get()); }

 private:
  std::unique_ptr<GCancellable, GFree<void, g_object_unref>> cancellable_{g_cancellable_new()};
  std::mutex mutex_;
  // Last: stopped and joined before the cancellable goes.
  std::jthread timer_;
};

std::unexpected<Error> store_failure(const char* what, GError* error, const Deadline& deadline) {
  if (deadline.passed())
    return fail("The keyring did not answer in time.");
  std::string message = what;
  if (error != nullptr && error->message != nullptr && *error->message != '\0')
    message += std::string(": ") + error->message;
  return fail(std::move(message));
}

HashPtr attributes(std::string_view service, std::string_view account) {
  const std::string service_text(service);
  const std::string account_text(account);
  return HashPtr(secret_attributes_build(credential_schema(), "service", service_text.c_str(),
                                         "account", account_text.c_str(), nullptr));
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds bound) : bound_(bound) {}

  Result<void> save(std::string_view service, std::string_view account,
                    std::string_view secret) override {
    const Deadline deadline(bound_);
    auto connection = connect(deadline);
    if (!connection)
      return fail(connection.error());
    const std::string label = std::string(service) + ": " + std::string(account);
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(
        connection->get(), credential_schema(), attributes(service, account).get(),
        SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), deadline.get(), &raw);
    ErrorPtr error(raw);
    if (!stored)
      return store_failure("The keyring refused the secret", error.get(), deadline);
    return {};
  }

  Result<std::optional<std::string>> load(std::string_view service,
                                          std::string_view account) override {
    const Deadline deadline(bound_);
    auto connection = connect(deadline);
    if (!connection)
      return fail(connection.error());
    ItemList found;
    if (auto searched = search(connection->get(), service, account, found, deadline); !searched)
      return fail(searched.error());
    if (found.items == nullptr)
      return std::optional<std::string>();
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (secret_item_get_locked(item))
      return fail("The keyring is locked.");
    ValuePtr value(secret_item_get_secret(item));
    if (!value)
      return fail("The keyring gave no secret.");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    const Deadline deadline(bound_);
    auto connection = connect(deadline);
    if (!connection)
      return fail(connection.error());
    ItemList found;
    if (auto searched =
            search(connection->get(), service, account, found, deadline, SECRET_SEARCH_ALL);
        !searched)
      return fail(searched.error());
    for (GList* node = found.items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      // A locked entry would otherwise be skipped silently and reported as absent.
      if (secret_item_get_locked(item))
        return fail("The keyring is locked.");
      GError* raw = nullptr;
      const gboolean deleted = secret_item_delete_sync(item, deadline.get(), &raw);
      ErrorPtr error(raw);
      if (!deleted)
        return store_failure("The keyring refused to delete the secret", error.get(), deadline);
    }
    return found.items != nullptr;
  }

 private:
  static Result<ServicePtr> connect(const Deadline& deadline) {
    GError* raw = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw);
    ErrorPtr error(raw);
    if (service == nullptr)
      return store_failure("The keyring cannot be reached", error.get(), deadline);
    return ServicePtr(service);
  }

  // Finds the entry's items, unlocking them where the store can (a locked item that stays
  // locked is still returned, so that it is never taken for a missing one).
  //
  // The search names our two attributes only, not the schema: a keyring read locked from disk
  // knows an item's schema name only once unlocked, so a search that named it would find no
  // locked item at all and take it for a missing one.
  static Result<void> search(SecretService* service, std::string_view service_name,
                             std::string_view account, ItemList& found, const Deadline& deadline,
                             int extra_flags = SECRET_SEARCH_NONE) {
    GError* raw = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                      SECRET_SEARCH_LOAD_SECRETS | extra_flags);
    found.items = secret_service_search_sync(
        service, nullptr, attributes(service_name, account).get(), flags, deadline.get(), &raw);
    ErrorPtr error(raw);
    if (error)
      return store_failure("The keyring cannot be searched", error.get(), deadline);
    return {};
  }

  std::chrono::milliseconds bound_;
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds bound) {
  return std::make_unique<SecretServiceStore>(bound);
}

}  // namespace tellune::platform
