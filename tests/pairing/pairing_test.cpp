// Pairing by code and unlinking, against fake-morvik on loopback and this program's own
// gnome-keyring (every test runs inside tests/support/with_keyring.sh), with the consent
// dialog answered from a script.

#include "src/device/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "framework/headless/headless_dialog.hpp"
#include "platform/credential_store.hpp"
#include "shell_core/claims.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/device/supervisor.hpp"
#include "src/device/unlink.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::device {
namespace {

using testing::FakeMorvik;
using testing::journal_fingerprint;

constexpr char kCodeRefused[] = "That code has expired or was already used. Try again.";

// Journal records reduced to what the application chose to send.
struct Sent {
  std::string method;
  std::string path;
  std::string body;
};

std::vector<Sent> sent(const std::vector<boost::json::object>& requests) {
  std::vector<Sent> out;
  for (const auto& request : requests) {
    const boost::json::value& body = request.at("body");
    out.push_back({std::string(request.at("method").as_string()),
                   std::string(request.at("path").as_string()),
                   body.is_null() ? "" : boost::json::serialize(body)});
  }
  return out;
}

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() {
    device_.set_server(server_.url());
    device_.app().manage(app::AppDialogs{dialogs_});
  }
  // A link that pairing started ends here, its socket closed, before the runtime goes.
  ~PairingTest() override {
    app::stop_current_link(device_.app());
    device_.wait_status([](const auto& s) { return !s.at("connected").as_bool(); });
  }

  Result<boost::json::value> link(std::string code) {
    return async::run(device_.runtime(), device_link(device_.app(), std::move(code)));
  }
  Result<boost::json::value> unlink() {
    return async::run(device_.runtime(), device_unlink(device_.app()));
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // The secret of one of the server's two entries ("device:" or "device-identity:").
  std::optional<std::string> entry(std::string_view prefix) {
    Result<std::optional<std::string>> secret =
        store_->load("Tellune", std::string(prefix) + origin());
    EXPECT_TRUE(secret) << secret.error().message;
    return secret ? *secret : std::nullopt;
  }

  // Links with a fresh code, the person allowing; gives the server's record of the session.
  boost::json::object link_once(std::string code) {
    server_.add_pairing_code(code);
    dialogs_->script("Allow");
    const Result<boost::json::value> status = link(code);
    EXPECT_TRUE(status) << status.error().message;
    // The link that pairing started has opened its socket and settled.
    EXPECT_TRUE(device_.wait_status([](const auto& s) { return s.at("connected").as_bool(); }));
    return server_.sessions().back().as_object();
  }

  testing::TempDir dir_;
  FakeMorvik server_{dir_ / "morvik"};
  std::shared_ptr<platform::CredentialStore> store_ = platform::system_credential_store();
  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>();
  testing::DeviceApp device_{{.credentials = store_}};
};

TEST_F(PairingTest, AllowLinksWithTheExactRequestsAndStoresTheSession) {
  server_.add_pairing_code("K7-PAIR", "valid", "ana@example.com");
  dialogs_->script("Allow");
  const Result<boost::json::value> status = link("K7-PAIR");
  ASSERT_TRUE(status) << status.error().message;

  // The link starts on the new session: wait for its socket, so that every request is in.
  server_.wait_device();
  const std::string code = journal_fingerprint("K7-PAIR");
  const std::vector<Sent> requests = sent(server_.requests());
  EXPECT_EQ(
      testing::request_lines(server_.requests()),
      (std::vector<std::string>{
          "GET /api/public/endpoints", "POST /api/v1/auth/pairing-codes/preview",
          "POST /api/v1/auth/pairing-codes/redeem", "PUT /api/v1/sessions/current/app",
          // the link's own start
          "GET /api/public/endpoints", "POST /api/v1/auth/refresh", "GET /api/v1/ws/device"}));
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].body, R"({"code":")" + code + R"("})");
  EXPECT_EQ(requests[2].body, R"({"code":")" + code + R"("})");
  EXPECT_EQ(requests[3].body, R"({"platform":"linux","version":"0.2.0"})");
  const auto registration = server_.requests()[3];
  EXPECT_EQ(registration.at("headers").at("authorization").as_string().subview(0, 10),
            "Bearer fp:");
  EXPECT_EQ(registration.at("headers").at("user-agent").as_string(), "Tellune/0.2.0 (linux)");

  const auto records = dialogs_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "Let your agents work on this computer?");
  EXPECT_EQ(records[0].text,
            "Agents of ana@example.com on 127.0.0.1 will be able to work on this computer when "
            "you choose \"This computer\" in a chat - in the folder you pick, as the mode you "
            "pick allows.");
  EXPECT_EQ(records[0].buttons, (std::vector<std::string>{"Allow", "Cancel"}));

  const boost::json::object session = server_.sessions().back().as_object();
  EXPECT_EQ(session.at("app"), boost::json::parse(R"({"platform":"linux","version":"0.2.0"})"));
  const std::string identity = R"({"origin":")" + origin() + R"(","user_id":")" +
                               std::string(session.at("sub").as_string()) + R"(","device_id":")" +
                               std::string(session.at("sid").as_string()) + R"("})";
  // The reply comes before the new link's socket opens, which announces itself later.
  EXPECT_EQ(status->at("linked"), true);
  EXPECT_EQ(status->at("identity"), boost::json::parse(identity));
  // The keyring holds the session as the link last renewed it, with its identity.
  EXPECT_TRUE(testing::wait_until([&] {
    const std::string refresh(
        server_.sessions().back().as_object().at("refresh_token").as_string());
    return entry("device:") == refresh &&
           entry("device-identity:") == R"({"identity":)" + identity +
                                            R"(,"credential_fingerprint":")" +
                                            shell_core::credential_fingerprint(refresh) + R"("})";
  }));
  EXPECT_TRUE(device_.wait_status([](const auto& s) { return s.at("connected").as_bool(); }));
  // Neither the code nor a token is written anywhere but the keyring and the server.
  EXPECT_FALSE(server_.journal_contains("K7-PAIR"));
}

TEST_F(PairingTest, ARefusedCodeFailsBeforeAnyDialog) {
  struct Case {
    std::string_view name;
    std::string_view state;
  };
  for (const Case c : {Case{"expired", "expired"}, Case{"used", "used"}, Case{"unknown", ""}}) {
    SCOPED_TRACE(c.name);
    const std::string code = "code-" + std::string(c.name);
    if (!c.state.empty())
      server_.add_pairing_code(code, c.state);
    const Result<boost::json::value> status = link(code);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, kCodeRefused);
  }
  EXPECT_TRUE(dialogs_->records().empty());
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back("GET /api/public/endpoints");
    expected.push_back("POST /api/v1/auth/pairing-codes/preview");
  }
  EXPECT_EQ(testing::request_lines(server_.requests()), expected);
}

TEST_F(PairingTest, CancelOrClosingTheDialogLeavesTheLinkAsItWas) {
  const boost::json::object first = link_once("first");
  const std::optional<std::string> stored = entry("device:");
  for (std::string_view answer : {"Cancel", "closed"}) {
    SCOPED_TRACE(answer);
    server_.add_pairing_code("again-" + std::string(answer));
    dialogs_->script(std::string(answer));
    const int before = static_cast<int>(server_.journal().size());
    const Result<boost::json::value> status = link("again-" + std::string(answer));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Not linked.");
    EXPECT_EQ(testing::request_lines(server_.requests(before)),
              (std::vector<std::string>{"GET /api/public/endpoints",
                                        "POST /api/v1/auth/pairing-codes/preview"}));
  }
  EXPECT_EQ(entry("device:"), stored);
  EXPECT_FALSE(server_.sessions().back().as_object().at("revoked").as_bool());
}

TEST_F(PairingTest, AFailedRegistrationGivesTheNewSessionBack) {
  server_.add_pairing_code("K1");
  server_.fail_next("registration", 503);
  dialogs_->script("Allow");
  const Result<boost::json::value> status = link("K1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "The server refused to register this app (status 503).");

  const boost::json::object session = server_.sessions().back().as_object();
  EXPECT_TRUE(session.at("revoked").as_bool());
  const std::vector<Sent> requests = sent(server_.requests());
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method + " " + requests.back().path, "POST /api/v1/auth/logout");
  EXPECT_EQ(requests.back().body,
            R"({"refresh_token":")" +
                journal_fingerprint(std::string(session.at("refresh_token").as_string())) +
                R"("})");
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_EQ(entry("device-identity:"), std::nullopt);
}

TEST_F(PairingTest, AServerChangedWhileTheDialogIsOpenStopsThePairing) {
  const boost::json::object first = link_once("first");
  const std::optional<std::string> stored = entry("device:");
  // The dialog's answer arrives only after the person changed the server meanwhile.
  auto changing =
      std::make_shared<framework::HeadlessDialogs>([this](std::function<void()> answer) {
        device_.set_server(server_.url() + "elsewhere/");
        answer();
      });
  device_.app().state<app::AppDialogs>().lock_ignoring_poison()->backend = changing;
  changing->script("Allow");
  server_.add_pairing_code("second");
  const Result<boost::json::value> status = link("second");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "The connection changed. Link this computer again.");
  // Nothing was redeemed and the earlier link stays.
  EXPECT_EQ(server_.sessions().size(), 1u);
  EXPECT_FALSE(server_.sessions().back().as_object().at("revoked").as_bool());
  EXPECT_EQ(entry("device:"), stored);
}

TEST_F(PairingTest, PairingAgainReplacesTheEarlierLink) {
  const boost::json::object first = link_once("first");
  const boost::json::object second = link_once("second");
  const auto sessions = server_.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].as_object().at("revoked").as_bool());
  EXPECT_FALSE(sessions[1].as_object().at("revoked").as_bool());
  EXPECT_EQ(entry("device:"), std::string(second.at("refresh_token").as_string()));
}

TEST_F(PairingTest, TwoPairingsAtOnceRunOneAfterTheOther) {
  server_.add_pairing_code("one");
  server_.add_pairing_code("two");
  dialogs_->script("Allow");
  dialogs_->script("Allow");
  auto first = boost::asio::co_spawn(device_.runtime().executor(),
                                     device_link(device_.app(), "one"), boost::asio::use_future);
  auto second = boost::asio::co_spawn(device_.runtime().executor(),
                                      device_link(device_.app(), "two"), boost::asio::use_future);
  const Result<boost::json::value> one = first.get();
  const Result<boost::json::value> two = second.get();
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(two) << two.error().message;
  // One whole flow, its unlink and all, before the other's first request about its code.
  const std::vector<std::string> order = testing::request_lines(server_.requests());
  const std::vector<std::string> flow = {
      "GET /api/public/endpoints", "POST /api/v1/auth/pairing-codes/preview",
      "POST /api/v1/auth/pairing-codes/redeem", "PUT /api/v1/sessions/current/app"};
  ASSERT_GE(order.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), flow);
  // The link the second pairing started has renewed its pair and stored it.
  ASSERT_TRUE(device_.wait_status([](const auto& s) { return s.at("connected").as_bool(); }));
  const auto sessions = server_.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].as_object().at("revoked").as_bool());
  EXPECT_EQ(entry("device:"), std::string(sessions[1].as_object().at("refresh_token").as_string()));
}

TEST_F(PairingTest, UnlinkGivesTheSessionBackAndASecondUnlinkSendsNothing) {
  const boost::json::object session = link_once("first");
  const Result<boost::json::value> status = unlink();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, boost::json::parse(R"({"linked":false,"connected":false,"identity":null})"));
  EXPECT_TRUE(server_.sessions().back().as_object().at("revoked").as_bool());
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_EQ(entry("device-identity:"), std::nullopt);
  EXPECT_TRUE(device_.wait_status(
      [](const auto& s) { return !s.at("linked").as_bool() && s.at("identity").is_null(); }));

  const std::size_t before = server_.requests().size();
  ASSERT_TRUE(unlink());
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(PairingTest, AnUnlinkWhileTheLinkRenewsGivesBackTheRenewedSession) {
  const testing::IssuedSession issued = server_.open_session();
  ASSERT_TRUE(device_.device().sessions().save_device_session(
      server_.url(), app::TokenPair{issued.access_token, issued.refresh_token}));
  // The renewed pair is slow on its way back: the stored refresh token is already superseded
  // when the unlink starts.
  server_.override_endpoint("refresh", {{"hold", 2.0}});
  start_device_link(device_.app());
  ASSERT_TRUE(testing::wait_until([&] {
    return server_.sessions().back().as_object().at("refresh_token").as_string() !=
           issued.refresh_token;
  }));

  const Result<boost::json::value> status = unlink();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, boost::json::parse(R"({"linked":false,"connected":false,"identity":null})"));
  const boost::json::object session = server_.sessions().back().as_object();
  EXPECT_TRUE(session.at("revoked").as_bool());
  const std::vector<boost::json::object> requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(testing::request_lines(requests).back(), "POST /api/v1/auth/logout");
  EXPECT_EQ(
      requests.back().at("body"),
      (boost::json::object{{"refresh_token", journal_fingerprint(std::string(
                                                 session.at("refresh_token").as_string()))}}));
  // Nothing the ended link stored outlives the unlink.
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_EQ(entry("device-identity:"), std::nullopt);
}

TEST_F(PairingTest, UnlinkWithTheServerDownStillDeletesBothEntries) {
  const std::string down = testing::closed_loopback_url();
  device_.set_server(down);
  // Entries of a session the server had issued, with no link running.
  const testing::IssuedSession issued = server_.open_session();
  ASSERT_TRUE(device_.device().sessions().save_device_session(
      down, app::TokenPair{issued.access_token, issued.refresh_token}));
  const std::string session_account = "device:" + down.substr(0, down.size() - 1);
  const std::string identity_account = "device-identity:" + down.substr(0, down.size() - 1);
  ASSERT_TRUE(*store_->load("Tellune", session_account));

  ::testing::internal::CaptureStderr();
  const Result<boost::json::value> status = unlink();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(errors,
            "Could not revoke the device session: The server did not say where its API is.\n");
  EXPECT_EQ(*store_->load("Tellune", session_account), std::nullopt);
  EXPECT_EQ(*store_->load("Tellune", identity_account), std::nullopt);
  EXPECT_EQ(errors.find(issued.refresh_token), std::string::npos);
}

}  // namespace
}  // namespace tellune::device
