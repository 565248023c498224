// The real program's device link against fake-morvik, with its session in the test's own
// gnome-keyring, seen from outside: a keyring daemon that restarts while the program runs is
// reached again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"
#include "src/app/session_store.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/keyring_daemon.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr auto kStart = 40s;

class AppLinkTest : public ::testing::Test {
 protected:
  // This computer is paired with `server`, the saved server.
  void pair_with(FakeMorvik& server) {
    const IssuedSession session = server.open_session();
    const auto saved =
        sessions().save_device_session(server.url(), {session.access_token, session.refresh_token});
    ASSERT_TRUE(saved) << saved.error().message;
    std::filesystem::create_directories(desk_.config_dir());
    std::ofstream(desk_.settings_file())
        << json::serialize(json::object{{"server_url", server.url()}, {"deployment", "server"}});
  }

  app::SessionStore sessions() const { return app::SessionStore(*store_); }

  std::optional<std::string> stored_token(const FakeMorvik& server) const {
    auto token = sessions().load_device_session(server.url());
    EXPECT_TRUE(token) << token.error().message;
    return token ? *token : std::nullopt;
  }

  // The refresh token the server would take now (the last one it issued).
  static std::string issued_token(FakeMorvik& server) {
    const json::array sessions = server.sessions();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? std::string()
                            : std::string(sessions.back().at("refresh_token").as_string());
  }

  std::unique_ptr<platform::CredentialStore> store_ = platform::system_credential_store();
  AppDesk desk_{AppDesk::TestBus{}};
  TempDir dir_;
  FakeMorvik server_{dir_.path() / "morvik"};
};

// The keyring daemon restarts (it crashed, the session started it again) under an open link.
// When the link drops, the next run reads the session from the new daemon, renews it, stores
// the renewed pair there and connects again.
TEST_F(AppLinkTest, AKeyringDaemonRestartedUnderAnOpenLinkIsReachedWhenTheLinkReconnects) {
  using testing::RestartedKeyring;
  ASSERT_NO_FATAL_FAILURE(pair_with(server_));
  AppProcess app(desk_, {});
  server_.wait_device(kStart);
  const RestartedKeyring restarted(RestartedKeyring::Unlock::kWithPassword);
  server_.drop_device();
  server_.wait_journal({{"kind", "ws_open"}}, 2, kStart);
  EXPECT_EQ(stored_token(server_), issued_token(server_));
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace tellune::testing
