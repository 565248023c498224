// The supervisor and the clean-up of a revoked link, on the memory store with injected
// failures (the real keyring's runs are in tests/device_link), against fake-morvik.

#include "src/device/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/device/connection.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::device {
namespace {

using namespace std::chrono_literals;
using platform::MemoryCredentialStore;
using testing::DeviceApp;
using ::testing::ElementsAre;
using testing::FakeMorvik;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedHooks;
using testing::RecordedSleeps;

Error locked_keyring() {
  return Error{"The keyring is locked.", std::nullopt};
}

constexpr std::chrono::milliseconds kPing = 300ms;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_server(server_.url()); }

  testing::IssuedSession link() {
    auto session = server_.open_session();
    EXPECT_TRUE(app_.device().sessions().save_device_session(
        server_.url(), {session.access_token, session.refresh_token}));
    return session;
  }

  std::optional<std::string> stored_token() {
    auto token = app_.device().sessions().load_device_session(server_.url());
    EXPECT_TRUE(token);
    return token ? *token : std::nullopt;
  }

  std::size_t refreshes() { return server_.journal({{"path", "/api/v1/auth/refresh"}}).size(); }

  // The waits between runs, without the pings of open links.
  std::vector<std::chrono::milliseconds> backoff() const { return sleeps_.backoff(kPing); }

  Result<void> clear(bool all_routines) {
    auto task = [](framework::App app, bool all) -> boost::asio::awaitable<Result<void>> {
      auto guard = co_await app::lock_device_state(app);
      co_return co_await clear_device_state(app, all);
    };
    return boost::asio::co_spawn(app_.runtime().executor(), task(app_.app(), all_routines),
                                 boost::asio::use_future)
        .get();
  }

  testing::TempDir dir_;
  FakeMorvik server_{dir_ / "morvik"};
  std::shared_ptr<MemoryCredentialStore> memory_ = std::make_shared<MemoryCredentialStore>();
  RecordedSleeps sleeps_;
  RecordedHooks hooks_;
  DeviceApp app_{
      {.credentials = memory_,
       .hooks = hooks_.hooks(),
       .timing = {.ping_interval = kPing, .connect_bound = 2s, .sleep = sleeps_.sleep()}}};
};

TEST_F(SupervisorTest, CleanUpRunsEveryStepPastFailuresAndReportsTheFirst) {
  ASSERT_TRUE(app::settings_of(app_.app())
                  .add_local_grant("/srv/work", settings::Grant::Mode::kFullAccess));
  hooks_.fail("clear_computer_grants",
              "Cannot write computer-access.json: No space left on device");
  hooks_.fail("reconcile_routine_grants", "Routine permissions are unavailable");
  auto cleared = clear(false);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "Cannot write computer-access.json: No space left on device");
  // Live access goes first; every later step still ran.
  EXPECT_THAT(hooks_.steps(),
              ElementsAre("stop_all_agent_sessions", "close_all_browsers", "take_back_screen",
                          "clear_computer_grants", "reconcile_routine_grants none"));
  EXPECT_TRUE(app::settings_of(app_.app()).load_settings_or_default().local_grants.empty());
  ASSERT_FALSE(app_.status_events().empty());
  EXPECT_FALSE(app_.status_events().back().at("connected").as_bool());
}

TEST_F(SupervisorTest, CleanUpClearsEveryRoutineGrantOrKeepsThisIdentitysOwn) {
  ASSERT_TRUE(clear(true));
  EXPECT_THAT(hooks_.steps(), ::testing::Contains("clear_routine_grants"));
  const auto session = link();
  ASSERT_TRUE(clear(false));
  EXPECT_THAT(hooks_.steps(), ::testing::Contains("reconcile_routine_grants " + session.sid));
}

TEST_F(SupervisorTest, ALockedStoreIsAFailedRunNeverARevocation) {
  link();
  memory_->set_failures({.save = std::nullopt, .load = locked_keyring(), .remove = std::nullopt});
  ::testing::internal::CaptureStderr();
  start_device_link(app_.app());
  ASSERT_TRUE(testing::wait_until([&] { return backoff().size() >= 2; }));
  app::stop_current_link(app_.app());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: The keychain cannot be opened: "
                                "The keyring is locked.\n"));
  memory_->set_failures({});
  EXPECT_TRUE(stored_token());
  EXPECT_THAT(hooks_.steps(), Not(::testing::Contains("reconcile_routine_grants none")));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SupervisorTest, RenewedTokensTheStoreRefusedAreSavedByTheNextRun) {
  const auto session = link();
  memory_->set_failures({.save = locked_keyring(), .load = std::nullopt, .remove = std::nullopt});
  ::testing::internal::CaptureStderr();
  start_device_link(app_.app());
  // The runs that find the store still refusing end there: the carried pair, the only one the
  // server takes, is not spent on renewals that could be kept only in memory too.
  ASSERT_TRUE(testing::wait_until([&] { return backoff().size() >= 3; }));
  EXPECT_EQ(refreshes(), 1u);
  memory_->set_failures({});
  // The next run stores the carried pair and renews with it; the superseded stored token is
  // never sent again, so the server has nothing to refuse.
  ASSERT_TRUE(
      app_.wait_status([](const auto& status) { return status.at("connected").as_bool(); }));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: The keychain refused the session: "
                                "The keyring is locked.\n"));
  const auto sessions = server_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(stored_token(), std::string(sessions[0].at("refresh_token").as_string()));
  EXPECT_FALSE(sessions[0].at("revoked").as_bool());
  EXPECT_THAT(hooks_.steps(), Not(::testing::Contains("clear_computer_grants")));
  EXPECT_EQ(refreshes(), 2u);
  for (const auto& request : server_.requests()) {
    if (request.at("path") == "/api/v1/auth/refresh") {
      EXPECT_EQ(request.at("status"), 200);
    }
  }
  (void)session;
}

// A renewed pair that no store could ever keep (its access token names no identity) is not
// carried: the next run renews the stored session again, which the server still takes.
TEST_F(SupervisorTest, APairThatCanNeverBeStoredIsDroppedAndTheStoredSessionRenewedAgain) {
  link();
  server_.override_endpoint(
      "refresh", {{"body", R"({"access_token":"e30.e30.c2ln","refresh_token":"unusable"})"}});
  ::testing::internal::CaptureStderr();
  start_device_link(app_.app());
  ASSERT_TRUE(
      app_.wait_status([](const auto& status) { return status.at("connected").as_bool(); }));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("The device connection ended: The device session has no identity\n"));
  EXPECT_EQ(refreshes(), 2u);
  EXPECT_FALSE(app_.device().carried());
  const auto sessions = server_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(stored_token(), std::string(sessions[0].at("refresh_token").as_string()));
}

// A pair still carried when the process ends is stored then, once more, so that a keyring that
// came back just before the end loses nothing.
TEST_F(SupervisorTest, APairStillCarriedAtTheEndIsStoredThen) {
  link();
  memory_->set_failures({.save = Error{"The keyring did not answer in time.", ErrorKind::kTimeout},
                         .load = std::nullopt,
                         .remove = std::nullopt});
  ::testing::internal::CaptureStderr();
  start_device_link(app_.app());
  ASSERT_TRUE(testing::wait_until([&] { return backoff().size() >= 1; }));
  app::stop_current_link(app_.app());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app_.device().carried());
  memory_->set_failures({});
  store_carried_session_at_exit(app_.app());
  EXPECT_FALSE(app_.device().carried());
  const auto sessions = server_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(stored_token(), std::string(sessions[0].at("refresh_token").as_string()));
}

TEST_F(SupervisorTest, BackOffFollowsTheTableAndItsCountIsNeverReset) {
  link();
  server_.override_endpoint("refresh", {{"status", 500}, {"times", 7}});
  ::testing::internal::CaptureStderr();
  start_device_link(app_.app());
  ASSERT_TRUE(
      app_.wait_status([](const auto& status) { return status.at("connected").as_bool(); }));
  server_.close_device(1000);
  ASSERT_TRUE(testing::wait_until([&] { return backoff().size() >= 8; }));
  EXPECT_THAT(backoff(), ElementsAre(2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: the server answered 500\n"));
  EXPECT_THAT(errors, HasSubstr("The device connection ended: the server closed the socket\n"));
}

}  // namespace
}  // namespace tellune::device
