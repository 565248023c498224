#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::platform {
namespace {

TEST(SystemCredentialStore, AnUnreachableStoreIsAFailureNotAMissingEntry) {
  // A session bus address where nothing listens: the store cannot be reached at all.
  testing::TempDir dir;
  testing::EnvOverride env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  env.unset("DISPLAY");
  auto store = system_credential_store();
  auto loaded = store->load("Tellune", "device:https://example.org");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("The keyring cannot be reached"))
      << loaded.error().message;
  EXPECT_FALSE(store->save("Tellune", "device:https://example.org", "token"));
  EXPECT_FALSE(store->remove("Tellune", "device:https://example.org"));
}

// With an X display and no session bus, D-Bus starts a bus of its own on the display, whose
// secret service then waits on a prompt for a new keyring that nobody can answer: the call
// still ends, at its bound, as a failure.
TEST(SystemCredentialStore, WithADisplayAndNoSessionBusACallEndsAtItsBound) {
  testing::TempDir dir;
  testing::EnvOverride env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  env.set("HOME", dir.path().string());
  const testing_support::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  auto store = system_credential_store(std::chrono::seconds(2));
  const Result<void> saved = store->save("Tellune", "device:https://example.org", "token");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "The keyring did not answer in time.");
}

TEST(MemoryCredentialStore, SaveLoadReplaceDelete) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.load("Tellune", "a").value(), std::nullopt);
  ASSERT_TRUE(store.save("Tellune", "a", "one"));
  ASSERT_TRUE(store.save("Tellune", "a", "two"));
  ASSERT_TRUE(store.save("Other", "a", "other"));
  EXPECT_EQ(store.load("Tellune", "a").value(), "two");
  EXPECT_EQ(store.entries().size(), 2u);
  EXPECT_EQ(store.remove("Tellune", "a").value(), true);
  EXPECT_EQ(store.remove("Tellune", "a").value(), false);
  EXPECT_EQ(store.load("Other", "a").value(), "other");
}

TEST(MemoryCredentialStore, InjectedFailuresChangeNothing) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.save("Tellune", "a", "kept"));
  const Error refused{"The keyring refused the secret.", std::nullopt};
  store.set_failures({.save = refused, .load = refused, .remove = refused});
  EXPECT_EQ(store.save("Tellune", "a", "new").error(), refused);
  EXPECT_EQ(store.load("Tellune", "a").error(), refused);
  EXPECT_EQ(store.remove("Tellune", "a").error(), refused);
  store.set_failures({});
  EXPECT_EQ(store.load("Tellune", "a").value(), "kept");
}

}  // namespace
}  // namespace tellune::platform
