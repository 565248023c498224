// Runs of the device link against fake-morvik, with the session in a real gnome-keyring: the
// order of its requests, the renewed token stored, the hello and pings, calls and cancels, file
// calls and a command in a granted folder, the
// ends that revoke and the ones that reconnect, and the bounds on a peer that stops answering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "platform/process_unit.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/device/oversized_call.hpp"
#include "src/device/supervisor.hpp"
#include "src/device/unlink.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/escapes.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/file_reads.hpp"
#include "tests/support/keyring_daemon.hpp"
#include "tests/support/process_sockets.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::device {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::Contains;
using testing::DeviceApp;
using ::testing::ElementsAre;
using testing::FakeMorvik;
using ::testing::HasSubstr;
using testing::journal_fingerprint;
using ::testing::Not;
using testing::RecordedHooks;
using testing::RecordedSleeps;

constexpr auto kPing = 300ms;
constexpr const char* kHello =
    R"({"type":"hello","version":"0.2.0","capabilities":{"sandbox_modes":["read_only","full_access"],"screen":true,"routine_grants":true}})";

std::string text_of(const boost::json::value& value) {
  return std::string(value.as_string());
}

bool connected(const boost::json::object& status) {
  return status.at("connected").as_bool();
}

class DeviceLinkTest : public ::testing::Test {
 protected:
  explicit DeviceLinkTest(app::LinkTiming timing = {.ping_interval = kPing, .connect_bound = 1s})
      : app_({.credentials = platform::system_credential_store(),
              .hooks = hooks_.hooks(),
              .timing = with_sleeps(std::move(timing))}) {
    app_.set_server(server_.url());
  }

  app::LinkTiming with_sleeps(app::LinkTiming timing) {
    if (!timing.sleep)
      timing.sleep = sleeps_.sleep();
    return timing;
  }

  // A session made by the server and stored as pairing stores it.
  testing::IssuedSession link() {
    auto session = server_.open_session();
    const auto saved = app_.device().sessions().save_device_session(
        server_.url(), {session.access_token, session.refresh_token});
    EXPECT_TRUE(saved) << saved.error().message;
    return session;
  }

  std::optional<std::string> stored_token() {
    auto token = app_.device().sessions().load_device_session(server_.url());
    EXPECT_TRUE(token) << token.error().message;
    return token ? *token : std::nullopt;
  }

  // Starts the link and waits until its socket is open.
  int connect() {
    start_device_link(app_.app());
    EXPECT_TRUE(app_.wait_status(connected));
    return server_.wait_device();
  }

  std::vector<std::chrono::milliseconds> backoff() const { return sleeps_.backoff(kPing); }

  // A folder the person shared with agents with full access.
  void grant_work_folder(std::string& folder) {
    folder = std::filesystem::canonical(dir_.path()).string() + "/work";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(
        app::settings_of(app_.app()).add_local_grant(folder, settings::Grant::Mode::kFullAccess));
  }

  // The arguments every work call in `folder` carries.
  static boost::json::object work_args(const std::string& folder) {
    return {{"root", folder}, {"mode", "full_access"}, {"work_context", {{"kind", "interactive"}}}};
  }

  // Dialogs in which the person allows every command run.
  std::shared_ptr<framework::HeadlessDialogs> allow_runs() {
    auto dialogs = std::make_shared<framework::HeadlessDialogs>();
    dialogs->script("Run");
    app_.app().manage(app::AppDialogs{dialogs});
    return dialogs;
  }

  // A file of 10 MiB in `folder`, and the arguments of a call that reads it.
  static boost::json::object big_file(const std::string& folder, const std::string& content) {
    std::ofstream(folder + "/big.bin", std::ios::binary) << content;
    auto args = work_args(folder);
    args["path"] = "big.bin";
    return args;
  }

  // With the server not reading, sends calls that read the file of `reads`, one at a time and
  // each once the one before was read, until one is left unread in the connection: the link has
  // stopped reading past the cap. Results of 13.3 MiB pass it with the fifth, so a call unread
  // before that only waits its turn. Gives the ids; none unread after `at_most` fails the test.
  std::vector<std::string> calls_until_one_is_held(const boost::json::object& args,
                                                   testing::FileReads& reads, std::size_t at_most) {
    constexpr int kPastTheCap = 5;
    std::vector<std::string> ids;
    bool held = false;
    while (!held && ids.size() < at_most) {
      ids.push_back(server_.call("fs.read", args, "r" + std::to_string(ids.size())));
      const int sent = static_cast<int>(ids.size());
      EXPECT_TRUE(testing::wait_until(
          [&] {
            held =
                sent > kPastTheCap && testing::unread_bytes_of_tree(getpid(), server_.port()) > 0;
            return held || reads.count() >= sent;
          },
          120s));
    }
    EXPECT_TRUE(held) << "every call was read while the server took no result";
    return ids;
  }

  // What the device sent on socket `conn`, in order.
  std::vector<std::string> sent(int conn, std::size_t at_least) {
    std::vector<std::string> texts;
    for (const auto& record :
         server_.wait_journal({{"kind", "ws_in"}, {"conn", std::to_string(conn)}}, at_least))
      texts.push_back(text_of(record.at("text")));
    return texts;
  }

  testing::TempDir dir_;
  FakeMorvik server_{dir_ / "morvik"};
  RecordedSleeps sleeps_;
  RecordedHooks hooks_;
  DeviceApp app_;
};

TEST_F(DeviceLinkTest, ARunRenewsTheTokensStoresThemAndUpgradesWithBoth) {
  const auto session = link();
  connect();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[0].at("path"), "/api/public/endpoints");
  EXPECT_EQ(requests[1].at("method"), "POST");
  EXPECT_EQ(requests[1].at("path"), "/api/v1/auth/refresh");
  EXPECT_EQ(requests[1].at("body"),
            boost::json::parse(R"({"refresh_token":")" +
                               journal_fingerprint(session.refresh_token) + R"("})"));
  EXPECT_EQ(requests[2].at("path"), "/api/v1/ws/device");
  const auto& answer = requests[1].at("answer").as_object();
  EXPECT_EQ(text_of(requests[2].at("headers").at("sec-websocket-protocol")),
            "device, access_token." + text_of(answer.at("access_token")));
  for (const auto& request : requests)
    EXPECT_FALSE(request.at("headers").as_object().contains("authorization"));
  for (std::size_t i : {0u, 1u})
    EXPECT_EQ(requests[i].at("headers").as_object().if_contains("user-agent")
                  ? text_of(requests[i].at("headers").at("user-agent"))
                  : "",
              "Tellune/0.2.0 (linux)");
  // The renewed refresh token replaced the old one in the keyring.
  const auto sessions = server_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(stored_token(), text_of(sessions[0].at("refresh_token")));
  EXPECT_NE(stored_token(), session.refresh_token);
  EXPECT_EQ(app::read_device_status(app_.app()).identity->device_id.to_string(), session.sid);
}

TEST_F(DeviceLinkTest, TheHelloGoesFirstThenPingsAndCallsAreAnswered) {
  link();
  const int conn = connect();
  const auto texts = sent(conn, 4);
  EXPECT_EQ(texts[0], kHello);
  EXPECT_EQ(texts[1], R"({"type":"ping"})");
  EXPECT_EQ(texts[2], R"({"type":"ping"})");

  const auto id = server_.call("system.info");
  EXPECT_EQ(boost::json::value(server_.result(id)),
            boost::json::parse(R"({"type":"result","id":")" + id +
                               R"(","ok":true,"value":{"platform":"linux","version":"0.2.0"}})"));
  const auto unknown = server_.call("teleport.now", boost::json::object{}, "c2");
  EXPECT_EQ(server_.result(unknown).at("kind"), "denied");
}

// Results ready together go out together while more calls keep arriving: none may be lost or
// doubled on the way.
TEST_F(DeviceLinkTest, EveryCallOfABurstIsAnsweredOnce) {
  link();
  connect();
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(server_.call("system.info", boost::json::object{}, "b" + std::to_string(i)));
  for (const auto& id : ids)
    EXPECT_TRUE(server_.result(id).at("ok").as_bool()) << id;
  for (const auto& id : ids)
    EXPECT_EQ(server_.journal({{"kind", "ws_in"}, {"frame.id", id}}).size(), 1u) << id;
}

TEST_F(DeviceLinkTest, UnreadableFramesAndCancelsOfUnknownCallsAreIgnored) {
  link();
  const int conn = connect();
  server_.send_text(R"({"type":"call","id":"c1","op":"system.info","args":null})");
  server_.send_text("not json");
  server_.cancel("c7");
  // The link is still served: a later call is answered, the unreadable one never.
  const auto id = server_.call("system.info");
  EXPECT_TRUE(server_.result(id).at("ok").as_bool());
  EXPECT_TRUE(server_.journal({{"kind", "ws_in"}, {"frame.id", "c1"}}).empty());
  EXPECT_EQ(server_.journal({{"kind", "ws_close"}, {"conn", std::to_string(conn)}}).size(), 0u);
}

// A call that repeats a member of its own, or whose arguments hold a number no double can
// hold, is answered on its id instead of leaving the server to wait out its own time-out; the
// link goes on.
TEST_F(DeviceLinkTest, ACallThatCannotBeReadIsRefusedOnItsId) {
  struct Case {
    const char* id;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"f1", R"({"type":"call","id":"f1","op":"system.info","op":"screen.release"})",
       "The call cannot be read: duplicate field `op`"},
      {"f2", R"({"type":"call","id":"f2","op":"screen.act","args":{"action":{"x":1e400}}})",
       "The call's arguments cannot be read: a number is out of range."},
  };
  link();
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    server_.send_text(c.text);
    const auto refused = server_.result(c.id);
    EXPECT_FALSE(refused.at("ok").as_bool());
    EXPECT_EQ(refused.at("kind"), "denied");
    EXPECT_THAT(std::string(refused.at("error").as_string()), HasSubstr(c.error));
  }
  const auto id = server_.call("system.info");
  EXPECT_TRUE(server_.result(id).at("ok").as_bool());
}

TEST_F(DeviceLinkTest, RevocationsTakeEverythingBackAndForgetTheSession) {
  struct Case {
    const char* name;
    std::function<void(const testing::IssuedSession&)> revoke;
    bool opened;
  };
  const Case cases[] = {
      {"refresh refused with 401", [&](const auto&) { server_.fail_next("refresh", 401); }, false},
      {"refresh refused with 403", [&](const auto&) { server_.fail_next("refresh", 403); }, false},
      {"closed with 4403", [&](const auto&) { server_.close_device(4403); }, true},
      {"session revoked by the server", [&](const auto& s) { server_.revoke(s.sid); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app::settings_of(app_.app())
                    .add_local_grant(dir_.path().string(), settings::Grant::Mode::kFullAccess));
    const auto session = link();
    const std::size_t statuses = app_.status_events().size();
    if (c.opened) {
      connect();
      c.revoke(session);
    } else {
      c.revoke(session);
      start_device_link(app_.app());
    }
    ASSERT_TRUE(testing::wait_until([&] {
      auto token = app_.device().sessions().load_device_session(server_.url());
      return token && !*token;
    }));
    ASSERT_TRUE(app_.wait_status([](const auto& s) { return !s.at("linked").as_bool(); }));
    EXPECT_EQ(app_.status_events().back(),
              boost::json::parse(R"({"linked":false,"connected":false,"identity":null})"));
    EXPECT_GE(app_.status_events().size(), statuses + 3);
    EXPECT_TRUE(app::settings_of(app_.app()).load_settings_or_default().local_grants.empty());
    EXPECT_THAT(hooks_.steps(), Contains("reconcile_routine_grants " + session.sid));
    EXPECT_TRUE(backoff().empty());
    EXPECT_FALSE(app_.device().swap_current_link(nullptr));
  }
}

TEST_F(DeviceLinkTest, OtherEndsReconnectAfterTheBackOff) {
  link();
  ::testing::internal::CaptureStderr();
  connect();
  server_.close_device(1000);
  ASSERT_TRUE(testing::wait_until([&] {
    return server_.journal({{"kind", "ws_open"}}).size() == 2;
  }));
  server_.drop_device();
  ASSERT_TRUE(testing::wait_until([&] {
    return server_.journal({{"kind", "ws_open"}}).size() == 3;
  }));
  // One more failure each time: a link that connected in between restarts nothing.
  EXPECT_THAT(backoff(), ElementsAre(2s, 4s));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: the server closed the socket\n"));
  EXPECT_TRUE(stored_token());
}

TEST_F(DeviceLinkTest, HandshakesThatFailEndTheRunWithoutConnecting) {
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"hang", "The websocket handshake with 127.0.0.1 timed out."},
      {"no_subprotocol", "The server selected none of the offered subprotocols."},
      {"foreign_subprotocol", "The server selected a subprotocol that was not offered."},
  };
  link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    server_.set_handshake(c.mode);
    const std::size_t failures = backoff().size();
    ::testing::internal::CaptureStderr();
    start_device_link(app_.app());
    ASSERT_TRUE(testing::wait_until([&] { return backoff().size() > failures; }));
    app::stop_current_link(app_.app());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(std::string("The device connection ended: ") + c.error + "\n"));
    for (const auto& status : app_.status_events())
      EXPECT_FALSE(connected(status));
    EXPECT_TRUE(stored_token());
  }
}

TEST_F(DeviceLinkTest, AnUnreadableRefreshAnswerIsReportedWithoutItsContent) {
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2VuLXRoYXQtbXVzdC1zdGF5";
  const std::string answers[] = {
      "\"" + secret + "\"",
      R"({"access_token":")" + secret + R"("})",
      R"([")" + secret + R"(", 7])",
      R"({"access_token":7,"refresh_token":")" + secret + R"("})",
  };
  link();
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    server_.override_endpoint("refresh", {{"status", 200}, {"body", answer}});
    const std::size_t failures = backoff().size();
    ::testing::internal::CaptureStderr();
    start_device_link(app_.app());
    ASSERT_TRUE(testing::wait_until([&] { return backoff().size() > failures; }));
    app::stop_current_link(app_.app());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors,
                HasSubstr("The device connection ended: The server's answer was not readable.\n"));
    EXPECT_THAT(errors, Not(HasSubstr(secret.substr(0, 12))));
    EXPECT_TRUE(stored_token());
  }
}

TEST_F(DeviceLinkTest, AKeyringReadLockedFromDiskKeepsTheSessionAndIsRetried) {
  using testing::RestartedKeyring;
  const auto session = link();
  ::testing::internal::CaptureStderr();
  {
    // As after a new login: nobody can answer the unlock prompt here (no display).
    const RestartedKeyring locked(RestartedKeyring::Unlock::kNo);
    start_device_link(app_.app());
    ASSERT_TRUE(testing::wait_until([&] { return backoff().size() >= 2; }));
    app::stop_current_link(app_.app());
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: The keychain cannot be opened: "));
  EXPECT_TRUE(server_.requests().empty());
  // Unlocked again, the stored session is still there and the link connects with it.
  const RestartedKeyring unlocked(RestartedKeyring::Unlock::kWithPassword);
  EXPECT_EQ(stored_token(), session.refresh_token);
  connect();
}

TEST_F(DeviceLinkTest, APeerThatAnswersNothingFailsAfterTwoPingPeriods) {
  link();
  server_.set_handshake("mute");
  ::testing::internal::CaptureStderr();
  const int conn = connect();
  ASSERT_TRUE(testing::wait_until([&] { return !backoff().empty(); }, 10s));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: The websocket connection failed: "));
  EXPECT_FALSE(
      server_.wait_journal({{"kind", "ws_close"}, {"conn", std::to_string(conn)}}).empty());
}

TEST_F(DeviceLinkTest, StoppingTheLinkDropsAnOpenSocketAndEndsTheSupervisor) {
  link();
  const int conn = connect();
  app::stop_current_link(app_.app());
  EXPECT_FALSE(
      server_.wait_journal({{"kind", "ws_close"}, {"conn", std::to_string(conn)}}).empty());
  std::this_thread::sleep_for(3 * kPing);
  EXPECT_EQ(server_.journal({{"kind", "ws_open"}}).size(), 1u);
  EXPECT_TRUE(backoff().empty());
  EXPECT_TRUE(stored_token());
}

// What a change of server does to the link: the take-back under the Device lock.
asio::awaitable<Result<void>> take_back_for_a_change(framework::App app) {
  auto guard = co_await app::device_of(app).lock();
  co_return co_await clear_device_state(std::move(app), true);
}

// A server that reads the device's close frame but never answers it, nor ends the connection:
// whichever way the link is left, the device drops the connection once its wait for the answer
// is over, and the application goes on to link again and answer calls. The websocket's own
// bound on a closing handshake is longer here than the link's wait, as it is in the program.
class DeafCloseTest : public DeviceLinkTest {
 protected:
  DeafCloseTest() : DeviceLinkTest({.ping_interval = kPing, .connect_bound = 10s}) {}
};

TEST_F(DeafCloseTest, TheDeviceDropsTheConnectionAndTheApplicationGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const testing::IssuedSession&)> leave;
    // The device sends the close (the server's own close it answers instead).
    bool device_closes;
  };
  const Case cases[] = {
      {"unlink",
       [&](const auto&) {
         const auto unlinked = async::run(app_.runtime(), device_unlink(app_.app()));
         EXPECT_TRUE(unlinked) << unlinked.error().message;
       },
       true},
      {"change of server",
       [&](const auto&) {
         const auto taken = async::run(app_.runtime(), take_back_for_a_change(app_.app()));
         EXPECT_TRUE(taken) << taken.error().message;
       },
       true},
      {"revocation", [&](const auto& session) { server_.revoke(session.sid); }, false},
  };
  // The logout is answered without closing the session's sockets, which would answer for the
  // server.
  server_.override_endpoint("logout", {{"status", 204}, {"body", ""}, {"times", 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.set_server(server_.url());
    server_.set_handshake("deaf_to_close");
    const auto session = link();
    const int conn = connect();
    sent(conn, 2);  // served: the hello and a ping
    c.leave(session);
    if (c.device_closes)
      server_.wait_journal({{"kind", "ws_in"}, {"conn", std::to_string(conn)}, {"close", "1000"}});
    const auto dropped =
        server_.wait_journal({{"kind", "ws_close"}, {"conn", std::to_string(conn)}}, 1, 30s);
    EXPECT_EQ(dropped.front().at("by"), c.device_closes ? "device" : "server");
    // The clean-up after a revocation forgets the session; the next one is stored after it.
    if (!c.device_closes) {
      ASSERT_TRUE(app_.wait_status([](const auto& s) { return !s.at("linked").as_bool(); }));
    }

    server_.set_handshake("normal");
    app_.set_server(server_.url());
    link();
    connect();
    EXPECT_TRUE(server_.result(server_.call("system.info")).at("ok").as_bool());
    app::stop_current_link(app_.app());
  }
}

// Frames of 13 to 35 MB take longer to write and read than the fixture's short ping period
// allows, so these tests keep the link's own period. fake-morvik journals each frame before it
// sends it and answers no ping meanwhile, and a loaded machine stretches that by several times.
class LargeFrameTest : public DeviceLinkTest {
 protected:
  LargeFrameTest() : DeviceLinkTest({.connect_bound = 5s}) {}
};

// File calls from the server reach a granted folder through the link: a write and a read of
// the whole limit, one byte over it, and a way out of the folder.
TEST_F(LargeFrameTest, FileCallsWorkInAGrantedFolderUpToTheReadLimit) {
  link();
  connect();
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(folder));
  auto args = [&](std::string_view path) {
    auto call = work_args(folder);
    call["path"] = path;
    return call;
  };
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  std::string content(kLimit, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 % 251);
  auto write = args("big.bin");
  write["data"] = base64_encode(content, kBase64Standard);
  EXPECT_EQ(boost::json::value(server_.result(server_.call("fs.write", write)).at("value")),
            nullptr);

  const auto read =
      server_.result(server_.call("fs.read", args("big.bin")), FakeMorvik::Seconds(30));
  ASSERT_TRUE(read.at("ok").as_bool()) << read;
  EXPECT_EQ(base64_decode(read.at("value").at("data").as_string(), kBase64Standard), content);

  std::ofstream(folder + "/over.bin", std::ios::binary) << content << '!';
  const auto over = server_.result(server_.call("fs.read", args("over.bin")));
  EXPECT_EQ(over.at("error"), "This file exceeds the 10 MiB local read limit.");
  EXPECT_EQ(over.at("kind"), "too_large");

  const auto out = server_.result(server_.call("fs.stat", args("../morvik")));
  EXPECT_EQ(out.at("error"), "Not allowed: ../morvik");
  EXPECT_EQ(out.at("kind"), "denied");
}

// Large calls over the real link: a 20 MiB write is read whole and done; a write over the link's
// message limit, and one whose id comes after its data, are refused on their ids. The link
// stays up throughout: a command that was running meanwhile and a call sent behind the large
// ones are answered.
TEST_F(LargeFrameTest, ACallOverTheMessageLimitIsRefusedOnItsIdAndTheLinkGoesOn) {
  link();
  const int conn = connect();
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(folder));
  const auto dialogs = allow_runs();
  auto args = [&](std::string_view path) {
    auto call = work_args(folder);
    call["path"] = path;
    return call;
  };
  auto running = work_args(folder);
  running["command"] = boost::json::array{"sh", "-c", "sleep 2; echo done"};
  const std::string command = server_.call("shell.run", running);

  const std::string twenty(20 * 1024 * 1024, 'x');
  auto write = args("twenty.bin");
  write["data"] = base64_encode(twenty, kBase64Standard);
  const std::string written = server_.call("fs.write", write);

  const std::string over_limit(kDeviceMessageLimit * 3 / 4 + 1024, 'y');
  auto over = args("over.bin");
  over["data"] = base64_encode(over_limit, kBase64Standard);
  const std::string refused = server_.call("fs.write", over);
  auto late = args("late.bin");
  late["data"] = base64_encode(over_limit, kBase64Standard);
  server_.send_text(R"({"op":"fs.write","args":)" + boost::json::serialize(late) +
                    R"(,"id":"late-id","type":"call"})");
  const std::string behind = server_.call("system.info");

  constexpr FakeMorvik::Seconds kLong(120);
  EXPECT_EQ(boost::json::value(server_.result(written, kLong).at("value")), nullptr);
  EXPECT_EQ(std::filesystem::file_size(folder + "/twenty.bin"), twenty.size());
  for (const std::string& id : {refused, std::string("late-id")}) {
    const auto answer = server_.result(id, kLong);
    EXPECT_FALSE(answer.at("ok").as_bool()) << id;
    EXPECT_EQ(text_of(answer.at("error")), kCallTooLarge) << id;
    EXPECT_EQ(answer.at("kind"), "too_large") << id;
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/over.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/late.bin"));
  EXPECT_TRUE(server_.result(behind, kLong).at("ok").as_bool());
  const auto ran = server_.result(command, kLong);
  ASSERT_TRUE(ran.at("ok").as_bool()) << ran;
  EXPECT_EQ(ran.at("value").at("stdout"), "done\n");
  EXPECT_TRUE(server_.journal({{"kind", "ws_close"}, {"conn", std::to_string(conn)}}).empty());
  EXPECT_EQ(server_.journal({{"kind", "ws_open"}}).size(), 1u);
}

// A server that stops reading while large results keep coming. Once the results waiting to be
// written pass the cap, the link reads none of the server's further calls, which wait in the
// connection, so the results being made stay those of the calls already read; once the server
// reads again, every result arrives in full.
TEST_F(LargeFrameTest, AServerThatStopsReadingHoldsItsCallsBackAndGetsEveryResultLater) {
  link();
  connect();
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(folder));
  std::string content(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 13 % 251);
  const auto args = big_file(folder, content);
  testing::FileReads reads(folder + "/big.bin");
  // The read under way when the cap is passed may still take a call or two.
  constexpr int kAtMostRead = 8;
  constexpr std::size_t kCalls = 12;

  server_.pause_reading(true);
  std::vector<std::string> ids = calls_until_one_is_held(args, reads, kCalls);
  EXPECT_LE(reads.count(), kAtMostRead);
  while (ids.size() < kCalls)
    ids.push_back(server_.call("fs.read", args, "r" + std::to_string(ids.size())));

  server_.pause_reading(false);
  constexpr FakeMorvik::Seconds kLong(300);
  for (const std::string& id : ids) {
    const auto read = server_.result(id, kLong);
    ASSERT_TRUE(read.at("ok").as_bool()) << id;
    EXPECT_EQ(base64_decode(read.at("value").at("data").as_string(), kBase64Standard), content)
        << id;
  }
  EXPECT_EQ(server_.journal({{"kind", "ws_open"}}).size(), 1u);
}

// A server that stops reading and never reads again: once the link has stopped reading for the
// cap, it ends as failed when nothing of its results leaves for two ping intervals.
class SlowPingTest : public DeviceLinkTest {
 protected:
  static constexpr auto kSlowPing = 5s;
  SlowPingTest() : DeviceLinkTest({.ping_interval = kSlowPing, .connect_bound = 5s}) {}
};

TEST_F(SlowPingTest, AServerThatNeverReadsAgainEndsTheLinkAfterTwoPingIntervals) {
  link();
  const int conn = connect();
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(folder));
  const auto args = big_file(folder, std::string(10 * 1024 * 1024, 'z'));
  testing::FileReads reads(folder + "/big.bin");

  ::testing::internal::CaptureStderr();
  server_.pause_reading(true);
  calls_until_one_is_held(args, reads, 12);
  ASSERT_TRUE(testing::wait_until([&] { return !sleeps_.backoff(kSlowPing).empty(); }, 120s));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("The device connection ended: The server took nothing of the results for "
                        "10 seconds.\n"));
  // Reading again, the server finds the connection gone.
  server_.pause_reading(false);
  EXPECT_FALSE(
      server_.wait_journal({{"kind", "ws_close"}, {"conn", std::to_string(conn)}}).empty());
}

// A command from the server runs in a granted folder once the person allows it, and its exit
// code and both outputs come back over the link.
TEST_F(DeviceLinkTest, ACommandRunsInAGrantedFolderAfterThePersonAllowsIt) {
  link();
  connect();
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(folder));
  const auto dialogs = allow_runs();
  auto args = work_args(folder);
  args["command"] = boost::json::array{"sh", "-c", "pwd; echo no >&2; exit 7"};
  const auto ran = server_.result(server_.call("shell.run", args));
  ASSERT_TRUE(ran.at("ok").as_bool()) << ran;
  EXPECT_EQ(ran.at("value"),
            (boost::json::object{{"exit_code", 7}, {"stderr", "no\n"}, {"stdout", folder + "\n"}}));
  ASSERT_EQ(dialogs->records().size(), 1u);
  EXPECT_EQ(dialogs->records()[0].text,
            "Your agent wants to run, in " + folder + ":\n\nsh -c 'pwd; echo no >&2; exit 7'");
}

// Runs held by keepers, chosen before anything of the test starts a process.
struct KeeperMode {
  KeeperMode() { env.set("TELLUNE_TEST_CONTAINMENT", "keeper"); }
  testing::EnvOverride env;
};

class KeeperRunsTest : private KeeperMode, public DeviceLinkTest {};

// A run that stops its keeper, or stops its guard and kills its keeper, is answered at its
// time-out all the same, the link goes on (a call right after is answered), and nothing of the
// run is left.
TEST_F(KeeperRunsTest, ARunThatStallsItsKeepersTimesOutAndTheLinkGoesOn) {
  if (!platform::containment_available(platform::Containment::kKeeper))
    GTEST_SKIP() << "this host cannot hold runs by keepers";
  link();
  connect();
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(folder));
  auto dialogs = std::make_shared<framework::HeadlessDialogs>();
  app_.app().manage(app::AppDialogs{dialogs});
  constexpr FakeMorvik::Seconds kLong(120);
  for (const auto attack :
       {testing::KeeperAttack::kKeeperStopped, testing::KeeperAttack::kGuardStoppedKeeperKilled}) {
    const std::string escaper = testing::escape_marker();
    const std::string program = testing::escape_marker();
    auto stalling = work_args(folder);
    stalling["timeout"] = 3;
    stalling["command"] = testing::keeper_attack_script(attack, escaper) + "sleep " + program;
    dialogs->script("Run");
    const std::string stalled = server_.call("shell.run", stalling);
    ASSERT_TRUE(testing::marked_started(escaper));
    const auto answer = server_.result(stalled, kLong);
    EXPECT_EQ(answer.at("error"), "The command ran past 3 seconds and was stopped.") << answer;
    EXPECT_EQ(answer.at("kind"), "timeout");
    auto after = work_args(folder);
    after["command"] = "echo after";
    dialogs->script("Run");
    const auto next = server_.result(server_.call("shell.run", after), kLong);
    ASSERT_TRUE(next.at("ok").as_bool()) << next;
    EXPECT_EQ(next.at("value").at("stdout"), "after\n");
    EXPECT_TRUE(testing::marked_gone(escaper));
    EXPECT_TRUE(testing::marked_gone(program));
  }
}

class RealIntervalTest : public DeviceLinkTest {
 protected:
  RealIntervalTest() : DeviceLinkTest(app::LinkTiming{.sleep = app::sleep_on_timer}) {}
};

TEST_F(RealIntervalTest, PingsComeRightAfterTheHelloThenEveryTwentyFiveSeconds) {
  link();
  const int conn = connect();
  const auto first = sent(conn, 2);
  EXPECT_EQ(first[0], kHello);
  EXPECT_EQ(first[1], R"({"type":"ping"})");
  const auto started = std::chrono::steady_clock::now();
  const auto second = server_.wait_journal({{"kind", "ws_in"}, {"conn", std::to_string(conn)}}, 3,
                                           FakeMorvik::Seconds(40));
  EXPECT_EQ(text_of(second[2].at("text")), R"({"type":"ping"})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 24s);
}

// Waits between runs that end only when the link stops, so that nothing but the keyring's
// coming back can start the next run; the pings of an open link keep their own interval.
class KeyringReturnTest : public DeviceLinkTest {
 protected:
  KeyringReturnTest() : KeyringReturnTest(std::make_shared<std::atomic<bool>>(false)) {}

  // Whether a back-off has begun.
  std::shared_ptr<std::atomic<bool>> backing_off_;

 private:
  explicit KeyringReturnTest(std::shared_ptr<std::atomic<bool>> backing_off)
      : DeviceLinkTest(
            {.ping_interval = kPing,
             .connect_bound = 1s,
             .sleep = [backing_off](
                          std::chrono::milliseconds wait) { return sleep(backing_off, wait); }}),
        backing_off_(std::move(backing_off)) {}

  static boost::asio::awaitable<void> sleep(std::shared_ptr<std::atomic<bool>> backing_off,
                                            std::chrono::milliseconds wait) {
    if (wait != kPing)
      *backing_off = true;
    co_await app::sleep_on_timer(wait == kPing ? wait : 24h);
  }
};

// The keyring goes while the server's renewed pair is on its way: the pair is carried, and
// stored as soon as the keyring's service is back on the bus, long before any back-off ends; the
// link then connects with it.
TEST_F(KeyringReturnTest, APairTheKeyringWasGoneForIsStoredAsSoonAsItComesBack) {
  const auto session = link();
  // The renewed pair's answer waits long enough for the keyring to be ended meanwhile.
  server_.override_endpoint("refresh", {{"hold", 10}});
  ::testing::internal::CaptureStderr();
  start_device_link(app_.app());
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return text_of(server_.sessions().back().at("refresh_token")) != session.refresh_token;
      },
      30s));
  testing::end_keyring_daemon();
  ASSERT_TRUE(testing::wait_until([&] { return app_.device().carried().has_value(); }, 60s));
  ASSERT_TRUE(testing::wait_until([&] { return backing_off_->load(); }, 30s));
  const testing::RestartedKeyring restarted(testing::RestartedKeyring::Unlock::kWithPassword);
  ASSERT_TRUE(app_.wait_status(connected, 60s));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: The keychain refused the session: "));
  EXPECT_FALSE(app_.device().carried());
  EXPECT_EQ(stored_token(), text_of(server_.sessions().back().at("refresh_token")));
}

// A keyring that stores the renewed pair only after the link's bound: the run fails as one whose
// save did not answer, and the pair stored late is the one the next run renews with.
TEST_F(DeviceLinkTest, APairTheKeyringStoresAfterTheBoundIsTheOneTheNextRunRenews) {
  link();
  ::testing::internal::CaptureStderr();
  {
    // Longer than the keychain's bound of five seconds.
    testing::SlowKeyring slow(8s);
    start_device_link(app_.app());
    ASSERT_TRUE(app_.wait_status(connected, 60s));
    slow.wait_saved();
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("The device connection ended: The keychain refused the session: "
                                "The keyring did not answer in time."));
  EXPECT_FALSE(app_.device().carried());
  const auto sessions = server_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].at("revoked").as_bool());
  EXPECT_EQ(stored_token(), text_of(sessions[0].at("refresh_token")));
}

}  // namespace
}  // namespace tellune::device
