// The device session entries in a credential store, the link status the pages see, and
// starting the link, against the memory store with injected failures.

#include "src/app/session_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <future>
#include <latch>
#include <mutex>

#include "base/base64.hpp"
#include "src/app/link_state.hpp"
#include "src/device/supervisor.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::device {
namespace {

using platform::MemoryCredentialStore;
using testing::DeviceApp;

constexpr const char* kUser = "6f1c2f39-8a5e-4d3b-9c1a-2b7e5d4c3a21";
constexpr const char* kSession = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";

std::string access_token(std::string_view sub = kUser, std::string_view sid = kSession) {
  const std::string claims = R"({"type":"access","sub":")" + std::string(sub) + R"(","sid":")" +
                             std::string(sid) + R"("})";
  return "eyJhbGciOiJIUzI1NiJ9." + base64_encode(claims, kBase64UrlUnpadded) + ".c2ln";
}

app::TokenPair pair(std::string refresh = "refresh-1") {
  return {access_token(), std::move(refresh)};
}

Error locked() {
  return Error{"The keyring is locked.", std::nullopt};
}

MemoryCredentialStore::Failures failing(
    std::optional<Error> MemoryCredentialStore::Failures::*which) {
  MemoryCredentialStore::Failures failures;
  failures.*which = locked();
  return failures;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCredentialStore> memory_ = std::make_shared<MemoryCredentialStore>();
  app::SessionStore store_{*memory_};
};

TEST_F(SessionStoreTest, SavesBothEntriesUnderTheOrigin) {
  ASSERT_TRUE(store_.save_device_session("https://morvik.example:8443/console/", pair()));
  const auto entries = memory_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at({"Tellune", "device:https://morvik.example:8443"}), "refresh-1");
  EXPECT_EQ(entries.at({"Tellune", "device-identity:https://morvik.example:8443"}),
            R"({"identity":{"origin":"https://morvik.example:8443","user_id":")" +
                std::string(kUser) + R"(","device_id":")" + kSession +
                R"("},"credential_fingerprint":")" +
                shell_core::credential_fingerprint("refresh-1") + R"("})");
}

TEST_F(SessionStoreTest, TheOriginDecidesWhichEntriesAServerUses) {
  ASSERT_TRUE(store_.save_device_session("https://morvik.example/a", pair()));
  struct Case {
    const char* server;
    bool same;
  };
  const Case cases[] = {
      {"https://morvik.example/b/c?x=1", true}, {"https://MORVIK.example:443/", true},
      {"http://morvik.example/a", false},       {"https://morvik.example:8443/a", false},
      {"https://other.example/a", false},
  };
  for (const Case& c : cases) {
    auto loaded = store_.load_device_session(c.server);
    ASSERT_TRUE(loaded) << c.server;
    EXPECT_EQ(loaded->has_value(), c.same) << c.server;
  }
}

TEST_F(SessionStoreTest, OnlyAMissingEntryIsNoSession) {
  auto missing = store_.load_device_session("https://morvik.example");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store_.save_device_session("https://morvik.example", pair()));
  memory_->set_failures(failing(&MemoryCredentialStore::Failures::load));
  auto failed = store_.load_device_session("https://morvik.example");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The keychain cannot be opened: The keyring is locked.");
}

TEST_F(SessionStoreTest, SaveFailuresAreWorded) {
  memory_->set_failures(failing(&MemoryCredentialStore::Failures::save));
  auto refused = store_.save_device_session("https://morvik.example", pair());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The keychain refused the session: The keyring is locked.");

  memory_->set_failures({});
  auto no_identity = store_.save_device_session("https://morvik.example", {"a.b.c", "r"});
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().message, "The device session has no identity");
  EXPECT_TRUE(memory_->entries().empty());
}

TEST_F(SessionStoreTest, ForgetDeletesBothAndIgnoresFailures) {
  ASSERT_TRUE(store_.save_device_session("https://morvik.example", pair()));
  store_.forget_device_session("https://morvik.example/other/path");
  EXPECT_TRUE(memory_->entries().empty());
  store_.forget_device_session("https://morvik.example");  // nothing left: quiet
  memory_->set_failures(failing(&MemoryCredentialStore::Failures::remove));
  store_.forget_device_session("https://morvik.example");
}

TEST_F(SessionStoreTest, StoredIdentityBelongsToThisVerySession) {
  const std::string server = "https://morvik.example";
  const std::string origin_key = "device-identity:https://morvik.example";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // empty: the identity is given
  };
  const Case cases[] = {
      {"linked", [] {}, ""},
      {"no session", [&] { memory_->remove("Tellune", "device:https://morvik.example"); },
       "Link this computer before configuring a routine"},
      {"identity deleted by hand", [&] { memory_->remove("Tellune", origin_key); },
       "Link this computer before configuring a routine"},
      {"unreadable identity", [&] { memory_->save("Tellune", origin_key, "{\"identity\":1}"); },
       "Reconnect this computer to review its routine permissions"},
      {"another refresh token",
       [&] { memory_->save("Tellune", "device:https://morvik.example", "refresh-2"); },
       "The device connection changed; link this computer again"},
      {"another origin",
       [&] {
         app::SessionStore(*memory_).save_device_session("https://other.example", pair());
         memory_->save("Tellune", origin_key,
                       *memory_->load("Tellune", "device-identity:https://other.example").value());
       },
       "The device connection changed; link this computer again"},
      {"locked store",
       [&] { memory_->set_failures(failing(&MemoryCredentialStore::Failures::load)); },
       "The keychain cannot be opened: The keyring is locked."},
  };
  for (const Case& c : cases) {
    memory_ = std::make_shared<MemoryCredentialStore>();
    store_ = app::SessionStore(*memory_);
    ASSERT_TRUE(store_.save_device_session(server, pair()));
    c.arrange();
    auto identity = store_.stored_identity(server);
    if (c.expected.empty()) {
      ASSERT_TRUE(identity) << c.name << ": " << identity.error().message;
      EXPECT_EQ(identity->origin, "https://morvik.example");
      EXPECT_EQ(identity->user_id.to_string(), kUser);
      EXPECT_EQ(identity->device_id.to_string(), kSession);
    } else {
      ASSERT_FALSE(identity) << c.name;
      EXPECT_EQ(identity.error().message, c.expected) << c.name;
    }
  }
}

class LinkStateTest : public ::testing::Test {
 protected:
  app::DeviceStatus status() { return async::run(app_.runtime(), app::device_status(app_.app())); }

  std::shared_ptr<MemoryCredentialStore> memory_ = std::make_shared<MemoryCredentialStore>();
  DeviceApp app_{{.credentials = memory_}};
};

TEST_F(LinkStateTest, StatusShapes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* status;
  };
  const std::string identity = std::string(R"({"origin":"http://127.0.0.1:9","user_id":")") +
                               kUser + R"(","device_id":")" + kSession + R"("})";
  const Case cases[] = {
      {"no server", [] {}, R"({"linked":false,"connected":false,"identity":null})"},
      {"server without a session", [&] { app_.set_server("http://127.0.0.1:9/"); },
       R"({"linked":false,"connected":false,"identity":null})"},
      {"linked",
       [&] {
         ASSERT_TRUE(app_.device().sessions().save_device_session("http://127.0.0.1:9", pair()));
       },
       nullptr},
      {"identity deleted by hand",
       [&] { memory_->remove("Tellune", "device-identity:http://127.0.0.1:9"); },
       R"({"linked":true,"connected":false,"identity":null})"},
      {"store locked",
       [&] { memory_->set_failures(failing(&MemoryCredentialStore::Failures::load)); },
       R"({"linked":false,"connected":false,"identity":null})"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string expected =
        c.status ? c.status : R"({"linked":true,"connected":false,"identity":)" + identity + "}";
    EXPECT_EQ(app::device_status_json(status()), boost::json::parse(expected)) << c.name;
    EXPECT_EQ(app::read_device_status(app_.app()), status()) << c.name;
  }
}

TEST_F(LinkStateTest, EmittingSetsTheFlagAndTellsEveryWindow) {
  async::run(app_.runtime(), app::emit_device_status(app_.app(), true));
  EXPECT_TRUE(status().connected);
  const auto events = app_.status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], boost::json::parse(R"({"linked":false,"connected":true,"identity":null})"));
}

// A store whose reads wait until the test lets them go, as a secret service that never comes up.
class StalledStore final : public platform::CredentialStore {
 public:
  ~StalledStore() override { release(); }
  void release() {
    std::call_once(released_, [this] { gate_.count_down(); });
  }

  Result<void> save(std::string_view, std::string_view, std::string_view) override {
    gate_.wait();
    return {};
  }
  Result<std::optional<std::string>> load(std::string_view, std::string_view) override {
    gate_.wait();
    return std::nullopt;
  }
  Result<bool> remove(std::string_view, std::string_view) override {
    gate_.wait();
    return false;
  }

 private:
  std::latch gate_{1};
  std::once_flag released_;
};

TEST(LinkStatus, AKeychainThatDoesNotAnswerGivesAnUnlinkedStatusAtTheBound) {
  auto store = std::make_shared<StalledStore>();
  app::LinkTiming timing;
  timing.keychain_bound = std::chrono::milliseconds(200);
  DeviceApp app({.credentials = store, .timing = timing});
  app.set_server("http://127.0.0.1:9/");
  std::future<app::DeviceStatus> status = boost::asio::co_spawn(
      app.runtime().executor(), app::device_status(app.app()), boost::asio::use_future);
  const bool answered = status.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  store->release();
  ASSERT_TRUE(answered);
  EXPECT_EQ(status.get(), app::DeviceStatus{});
}

TEST_F(LinkStateTest, CheckNeedsAServer) {
  auto checked = app::check_device_link(app_.app());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Connect this app to a server first");
}

TEST_F(LinkStateTest, StartingNeedsAServerAndAnythingButNoSuchEntry) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool starts;
  };
  const Case cases[] = {
      {"no server", [] {}, false},
      {"no session", [&] { app_.set_server("http://127.0.0.1:9/"); }, false},
      // A keyring that cannot be read now is retried by the supervisor, never taken as unlinked.
      {"store locked",
       [&] { memory_->set_failures(failing(&MemoryCredentialStore::Failures::load)); }, true},
      {"session stored",
       [&] {
         memory_->set_failures({});
         ASSERT_TRUE(app_.device().sessions().save_device_session("http://127.0.0.1:9", pair()));
       },
       true},
  };
  for (const Case& c : cases) {
    c.arrange();
    start_device_link(app_.app());
    // Whether a session is stored is read by the started link, which ends itself without one.
    if (!c.starts) {
      EXPECT_TRUE(testing::wait_until([&] { return !app_.device().has_current_link(); })) << c.name;
      continue;
    }
    auto link = app_.device().swap_current_link(nullptr);
    EXPECT_NE(link, nullptr) << c.name;
    if (link)
      link->stop();
  }
}

TEST_F(LinkStateTest, StartingTwiceLeavesOneCurrentLink) {
  app_.set_server("http://127.0.0.1:9/");
  ASSERT_TRUE(app_.device().sessions().save_device_session("http://127.0.0.1:9", pair()));
  start_device_link(app_.app());
  auto first = app_.device().swap_current_link(nullptr);
  ASSERT_TRUE(first);
  app_.device().swap_current_link(first);
  start_device_link(app_.app());
  EXPECT_TRUE(first->is_stopped());
  EXPECT_FALSE(is_current_link(app_.app(), *first));
  app::stop_current_link(app_.app());
  EXPECT_EQ(app_.device().swap_current_link(nullptr), nullptr);
}

}  // namespace
}  // namespace tellune::device
