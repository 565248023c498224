// Tests of the system credential store against a real gnome-keyring (see with_keyring.sh).

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "tests/support/keyring_daemon.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::platform {
namespace {

constexpr std::string_view kService = "Tellune";

// The sessions the keyring daemon holds open, as the names of its session objects.
std::vector<std::string> open_keyring_sessions() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return {"no session bus"};
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/session",
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return {"no answer"};
  }
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  std::vector<std::string> sessions;
  for (GDBusNodeInfo** child = node != nullptr ? node->nodes : nullptr;
       child != nullptr && *child != nullptr; ++child)
    sessions.emplace_back((*child)->path);
  if (node != nullptr)
    g_dbus_node_info_unref(node);
  g_variant_unref(reply);
  return sessions;
}

TEST(SystemCredentialStore, SaveLoadReplaceDelete) {
  auto store = system_credential_store();
  const std::string account = "device:https://example.org";
  EXPECT_EQ(store->load(kService, account).value(), std::nullopt);
  EXPECT_EQ(store->remove(kService, account).value(), false);

  ASSERT_TRUE(store->save(kService, account, "first token"));
  EXPECT_EQ(store->load(kService, account).value(), "first token");
  // A second save replaces the secret; the entry stays one entry.
  ASSERT_TRUE(store->save(kService, account, "second token"));
  EXPECT_EQ(store->load(kService, account).value(), "second token");

  EXPECT_EQ(store->remove(kService, account).value(), true);
  EXPECT_EQ(store->load(kService, account).value(), std::nullopt);
  EXPECT_EQ(store->remove(kService, account).value(), false);
}

TEST(SystemCredentialStore, EntriesAreNamedByServiceAndAccountExactly) {
  auto store = system_credential_store();
  const std::pair<const char*, const char*> names[] = {
      {"Tellune", "device:https://a.example"},
      {"Tellune", "device-identity:https://a.example"},
      {"Tellune", "device:https://a.example:8443"},
      {"Other", "device:https://a.example"},
  };
  for (const auto& [service, account] : names)
    ASSERT_TRUE(store->save(service, account, std::string(service) + "|" + account));
  for (const auto& [service, account] : names)
    EXPECT_EQ(store->load(service, account).value(), std::string(service) + "|" + account);
  EXPECT_EQ(store->load("Tellune", "device:https://a.example/").value(), std::nullopt);
  EXPECT_EQ(store->load("tellune", "device:https://a.example").value(), std::nullopt);
}

TEST(SystemCredentialStore, SecretsKeepEveryByte) {
  auto store = system_credential_store();
  const std::string secret = "{\"identity\":\"é\"}\n\ttrailing  ";
  ASSERT_TRUE(store->save(kService, "bytes", secret));
  EXPECT_EQ(store->load(kService, "bytes").value(), secret);
}

TEST(SystemCredentialStore, TheSecretIsOnlyInTheSecretField) {
  auto store = system_credential_store();
  const std::string secret = "refresh-token-7f3a";
  ASSERT_TRUE(store->save(kService, "routine-permissions:abc", secret));

  // Look at the stored item as any other program on the session could.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("account"),
                      const_cast<char*>("routine-permissions:abc"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* items =
      secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  ASSERT_EQ(error, nullptr);
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  GHashTable* stored = secret_item_get_attributes(item);
  std::map<std::string, std::string> attributes;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, stored);
  while (g_hash_table_iter_next(&iter, &key, &value))
    attributes[static_cast<char*>(key)] = static_cast<char*>(value);
  g_hash_table_unref(stored);
  gchar* label = secret_item_get_label(item);
  const std::string label_text = label;
  g_free(label);
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);

  // libsecret records the schema name beside our two attributes.
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                            {"service", "Tellune"},
                            {"account", "routine-permissions:abc"},
                            {"xdg:schema", "com.brisca.tellune.Credential"},
                        }));
  EXPECT_EQ(label_text.find(secret), std::string::npos);
}

TEST(SystemCredentialStore, ALockedKeyringIsAFailureNotAMissingEntry) {
  auto store = system_credential_store();
  ASSERT_TRUE(store->save(kService, "device:https://locked.example", "token"));

  testing::lock_keyring();

  // Nobody can answer the unlock prompt here (no display), so the entry stays locked.
  auto loaded = store->load(kService, "device:https://locked.example");
  // Which of its answers the store gives for a locked item varies; any of them is a failure.
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().message.empty());
  auto removed = store->remove(kService, "device:https://locked.example");
  EXPECT_FALSE(removed);
  EXPECT_FALSE(store->save(kService, "device:https://other.example", "token"));
}

TEST(SystemCredentialStore, AKeyringReadLockedFromDiskIsAFailureNotAMissingEntry) {
  using testing::RestartedKeyring;
  auto store = system_credential_store();
  const std::string accounts[] = {"device:https://a.example", "device-identity:https://a.example"};
  for (const std::string& account : accounts)
    ASSERT_TRUE(store->save(kService, account, "kept " + account));
  {
    // Nobody can answer the unlock prompt here (no display), so the keyring stays locked.
    const RestartedKeyring locked(RestartedKeyring::Unlock::kNo);
    for (const std::string& account : accounts) {
      SCOPED_TRACE(account);
      auto loaded = store->load(kService, account);
      ASSERT_FALSE(loaded) << (loaded.value() ? *loaded.value() : "no entry");
      EXPECT_FALSE(loaded.error().message.empty());
      auto removed = store->remove(kService, account);
      ASSERT_FALSE(removed) << "removed " << removed.value();
    }
    // Nor does the locked keyring take a new entry.
    EXPECT_FALSE(store->save(kService, "device:https://new.example", "token"));
  }
  // Unlocked again, nothing was lost.
  const RestartedKeyring unlocked(RestartedKeyring::Unlock::kWithPassword);
  for (const std::string& account : accounts)
    EXPECT_EQ(store->load(kService, account).value(), "kept " + account);
  EXPECT_EQ(store->load(kService, "device:https://new.example").value(), std::nullopt);
}

// A keyring daemon that restarts while the program runs (it crashed, the session's keyring was
// started again) is reached by the very first call after it is back, whichever call that is,
// with the entries it read from disk.
TEST(SystemCredentialStore, ARestartedDaemonIsReachedByTheFirstCallAfterIt) {
  using testing::RestartedKeyring;
  const std::string account = "device:https://restarted.example";
  auto store = system_credential_store();
  ASSERT_TRUE(store->save(kService, account, "before"));
  ASSERT_EQ(store->load(kService, account).value(), "before");
  std::optional<RestartedKeyring> keyring;
  const auto restart = [&] { keyring.emplace(RestartedKeyring::Unlock::kWithPassword); };

  restart();
  auto loaded = store->load(kService, account);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, "before");
  restart();
  auto saved = store->save(kService, account, "after");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(store->load(kService, account).value(), "after");
  restart();
  auto removed = store->remove(kService, account);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_EQ(store->load(kService, account).value(), std::nullopt);
}

// Each call opens its own session with the daemon; none is left open there once the calls are
// over, however many the program makes in its run.
TEST(SystemCredentialStore, CallsLeaveNoSessionOpenInTheDaemon) {
  using namespace std::chrono_literals;
  auto store = system_credential_store();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->save(kService, "sessions", "secret"));
    ASSERT_TRUE(store->load(kService, "sessions"));
  }
  ASSERT_TRUE(store->remove(kService, "sessions"));
  EXPECT_TRUE(testing::wait_until([] { return open_keyring_sessions().empty(); }, 20s))
      << open_keyring_sessions().size() << " sessions open";
}

// A keyring daemon that ends while its unlock prompt is up, as when the session closes or the
// daemon crashes, never answers the prompt; the call still ends at its bound.
TEST(SystemCredentialStore, AKeyringThatEndsDuringItsUnlockPromptEndsTheCallAtItsBound) {
  using namespace std::chrono_literals;
  using testing::RestartedKeyring;
  const std::string account = "device:https://prompted.example";
  ASSERT_TRUE(system_credential_store()->save(kService, account, "kept"));
  const testing_support::XvfbDisplay display("800x600x24");
  ASSERT_TRUE(display.ok());
  const testing::KeyringPrompter prompter;
  std::optional<RestartedKeyring> keyring(std::in_place, RestartedKeyring::Unlock::kNo);
  auto store = system_credential_store(20s);
  auto loaded = std::async(std::launch::async, [&] { return store->load(kService, account); });
  ASSERT_TRUE(testing::wait_until([&] { return prompter.prompting(); }, 15s));
  keyring.emplace(RestartedKeyring::Unlock::kWithPassword);
  ASSERT_EQ(loaded.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(loaded.get());
  // The new daemon still holds the entry.
  EXPECT_EQ(system_credential_store()->load(kService, account).value(), "kept");
}

}  // namespace
}  // namespace tellune::platform
