// The real program's device link against fake-morvik, with its session in the test's own
// gnome-keyring, seen from outside: a keyring daemon that restarts while the program runs is
// reached again, and a change of server ends the old server's socket with a close frame.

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
#include "tests/support/window_manager.hpp"
#include "tests/support/x_screen.hpp"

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

  std::string saved_server() const {
    std::ifstream file(desk_.settings_file());
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    boost::system::error_code error;
    const json::value settings = json::parse(text, error);
    const json::value* server = error ? nullptr : settings.as_object().if_contains("server_url");
    return server != nullptr && server->is_string() ? std::string(server->as_string()) : "";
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

// The person changes server from the console and types the new address into the start page.
// The old server sees its socket closed with a close frame right then, not when the program
// ends.
TEST_F(AppLinkTest, AChangeOfServerClosesTheOldServersSocketWithACloseFrame) {
  const WindowManager window_manager(desk_.display());
  FakeMorvik next(dir_.path() / "next");
  // Once the link is open, the dashboard asks for the change.
  server_.set_page_script(R"(
if (location.pathname === '/dashboard') {
  const ipc = window.__TELLUNE_IPC__;
  let asked = false;
  const change = () => {
    if (asked) return;
    asked = true;
    window.fakeMorvik.report({changing: true});
    window.fakeMorvik.invoke('change_server', {});
  };
  (async () => {
    await ipc.listen('device-status', (event) => { if (event.payload.connected) change(); });
    if ((await ipc.invoke('device_status', {})).connected) change();
  })();
}
)");
  ASSERT_NO_FATAL_FAILURE(pair_with(server_));
  AppProcess app(desk_, {});
  const int conn = server_.wait_device(kStart);
  server_.wait_reports({{"report.changing", "true"}}, 1, kStart);
  const auto console = wait_app_window(desk_.display(), app.pid(), kStart);
  ASSERT_TRUE(console);
  // The start page's address field takes what the person types once the page is drawn.
  ASSERT_TRUE(wait_window_image(
      desk_.display(), *console,
      [](const WindowImage& image) {
        const std::size_t card = image.count(Rgb{255, 255, 255});
        return card >= 50'000 && card < image.pixels.size() / 2;
      },
      kStart))
      << "no start page";
  type_text(desk_.display(), next.url());
  press_key(desk_.display(), "Return");
  next.wait_reports({{"report.page", "/desktop/readiness"}, {"report.loaded", "true"}}, 1, kStart);
  EXPECT_EQ(saved_server(), next.url());

  const auto closed =
      server_.wait_journal({{"kind", "ws_close"}, {"conn", std::to_string(conn)}}, 1, kStart);
  EXPECT_EQ(closed.front().at("by"), json::value("device"));
  EXPECT_EQ(closed.front().at("code"), json::value(1000)) << json::serialize(closed.front());
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace tellune::testing
