// Agent sessions as the server meets them, through the device link against fake-morvik: the
// result frames of the five operations, a cancelled open and send, and the sessions (and opens
// under way) that unlinking and the server's revocation take back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/serialize.hpp>
#include <future>

#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/device/supervisor.hpp"
#include "src/device/unlink.hpp"
#include "src/settings/settings_store.hpp"
#include "tests/support/agent_sessions.hpp"
#include "tests/support/agent_tools.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::agents {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::DeviceApp;

bool connected(const json::object& status) {
  return status.at("connected").as_bool();
}

class AgentLinkTest : public ::testing::Test {
 protected:
  AgentLinkTest() {
    app_.device().set_server(server_.url());
    folder_ = app_.granted_folder("project");
  }

  void SetUp() override {
    auto session = server_.open_session();
    ASSERT_TRUE(app_.device().device().sessions().save_device_session(
        server_.url(), {session.access_token, session.refresh_token}));
    device::start_device_link(app_.app());
    ASSERT_TRUE(app_.device().wait_status(connected));
    server_.wait_device();
  }

  std::string send_call(std::string_view op, json::object args) {
    return server_.call(op, std::move(args), "c" + std::to_string(++calls_));
  }
  json::object call(std::string_view op, json::object args) {
    return server_.result(send_call(op, std::move(args)), 30s);
  }
  json::object open_args() const { return {{"agent", "claude_code"}, {"root", folder_}}; }
  // An allowed open; the session id.
  std::string open() {
    app_.dialogs().script(testing::kAllowFolder);
    const json::object result = call("agent.open", open_args());
    EXPECT_TRUE(result.at("ok").as_bool()) << json::serialize(result);
    return std::string(result.at("value").at("id").as_string());
  }
  bool adapters_ended() const {
    for (const int pid : app_.adapter_pids()) {
      if (testing::process_running(pid))
        return false;
    }
    return true;
  }

  testing::TempDir dir_;
  testing::FakeMorvik server_{dir_ / "morvik"};
  testing::AgentSessionApp app_;
  std::string folder_;
  int calls_ = 0;
};

TEST_F(AgentLinkTest, TheFiveOperationsAnswerTheirResultFrames) {
  app_.dialogs().script(testing::kAllowFolder);
  const json::object opened = call("agent.open", open_args());
  ASSERT_TRUE(opened.at("ok").as_bool()) << json::serialize(opened);
  const json::object& value = opened.at("value").as_object();
  const std::string id(value.at("id").as_string());
  EXPECT_TRUE(value.at("session_id").is_null());

  const json::object sent =
      call("agent.send", {{"id", id}, {"message", {{"lines", 2}, {"stderr", 4}, {"exit", 5}}}});
  EXPECT_TRUE(sent.at("ok").as_bool());
  EXPECT_TRUE(sent.at("value").is_null());

  json::object polled;
  for (std::uint64_t cursor = 0; polled.empty() || polled.at("value").at("exit").is_null();) {
    polled = call("agent.poll", {{"id", id}, {"cursor", cursor}, {"wait_ms", 2000}});
    ASSERT_TRUE(polled.at("ok").as_bool()) << json::serialize(polled);
    cursor = polled.at("value").at("cursor").to_number<std::uint64_t>();
  }
  const json::object all = call("agent.poll", {{"id", id}})["value"].as_object();
  EXPECT_EQ(all, (json::object{{"lines", json::array{"line 0", "line 1"}},
                               {"cursor", 2},
                               {"exit", 5},
                               {"stderr", "0123"}}));

  EXPECT_TRUE(call("agent.remember", {{"id", id}, {"session_id", "s-1"}}).at("ok").as_bool());
  const json::object closed = call("agent.close", {{"id", id}});
  EXPECT_TRUE(closed.at("ok").as_bool());
  EXPECT_TRUE(closed.at("value").is_null());
  const json::object gone = call("agent.poll", {{"id", id}});
  EXPECT_FALSE(gone.at("ok").as_bool());
  EXPECT_EQ(gone.at("error"), "That agent is not running.");
  EXPECT_EQ(gone.at("kind"), "not_found");
}

TEST_F(AgentLinkTest, ACancelledOpenGivesBackItsSlotAndTheConsentTurn) {
  app_.held_answers().hold();
  app_.dialogs().script(testing::kAllowFolder);
  const std::string cancelled = send_call("agent.open", open_args());
  ASSERT_TRUE(testing::wait_until([&] { return app_.dialogs().records().size() == 1; }));
  server_.cancel(cancelled);

  // The next open is asked at once, and eight sessions fit.
  std::vector<std::string> ids;
  auto next = std::async(std::launch::async, [&] { return open(); });
  ASSERT_TRUE(testing::wait_until([&] { return app_.dialogs().records().size() == 2; }));
  app_.held_answers().release();
  ids.push_back(next.get());
  for (int i = 0; i < 7; ++i)
    ids.push_back(open());
  const json::object ninth = call("agent.open", open_args());
  EXPECT_EQ(ninth.at("error"), "Too many agents are running. Stop one first.");
  EXPECT_EQ(ninth.at("kind"), "denied");
  EXPECT_TRUE(testing::wait_until([&] { return app_.adapter_pids().size() == 8; }));
}

// A line cut short would run into the next one and corrupt both.
TEST_F(AgentLinkTest, ASendCancelledHalfWayThroughItsLineStillWritesTheLineWhole) {
  const std::string id = open();
  ASSERT_TRUE(call("agent.send", {{"id", id}, {"message", {{"hold", true}}}}).at("ok").as_bool());
  ASSERT_TRUE(testing::wait_until([&] { return app_.journal("message").size() == 1; }, 30s));
  // Far more than the pipe and the adapter's one read take in: the write stops part-way.
  const std::string pad(std::size_t{2} << 20, 'x');
  const std::string cancelled = send_call("agent.send", {{"id", id}, {"message", {{"pad", pad}}}});
  ASSERT_TRUE(testing::wait_until([&] { return !app_.journal("held").empty(); }, 30s));
  EXPECT_LT(app_.journal("held").front().at("bytes").to_number<std::size_t>(), pad.size());
  server_.cancel(cancelled);
  // The link reads no frame after a cancel until the cancelled call has stopped.
  ASSERT_TRUE(call("agent.poll", {{"id", id}}).at("ok").as_bool());
  ASSERT_EQ(::kill(app_.adapter_pids().front(), SIGUSR2), 0);

  const json::object after = call("agent.send", {{"id", id}, {"message", {{"lines", 1}}}});
  EXPECT_TRUE(after.at("ok").as_bool()) << json::serialize(after);
  ASSERT_TRUE(testing::wait_until(
      [&] { return app_.journal("message").size() == 3 || adapters_ended(); }, 30s));
  const std::vector<json::object> read = app_.journal("message");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].at("message"), (json::object{{"pad", pad}}));
  EXPECT_EQ(read[2].at("message"), (json::object{{"lines", 1}}));
}

TEST_F(AgentLinkTest, UnlinkingStopsEverySessionAndTheOpenWaitingForItsConsent) {
  open();
  open();
  ASSERT_TRUE(testing::wait_until([&] { return app_.adapter_pids().size() == 2; }));
  app_.held_answers().hold();
  const std::string other = app_.granted_folder("other");
  app_.dialogs().script(testing::kAllowFolder);
  send_call("agent.open", {{"agent", "codex"}, {"root", other}});
  ASSERT_TRUE(testing::wait_until([&] { return app_.dialogs().records().size() == 2; }));

  ASSERT_TRUE(async::run(app_.device().runtime(), device::device_unlink(app_.app())));
  app_.held_answers().release();
  EXPECT_TRUE(testing::wait_until([&] { return adapters_ended(); }));
  // The waiting open never started its own.
  EXPECT_EQ(app_.adapter_pids().size(), 2u);
  EXPECT_TRUE(app::settings_of(app_.app()).load_settings_or_default().coding_consents.empty());

  // Nothing is left in the table, and the consent turn is free: eight fresh opens fit.
  const std::string again = app_.granted_folder("again");
  for (int i = 0; i < 8; ++i) {
    app_.dialogs().script(testing::kAllowFolder);
    app_.open(again);
  }
}

TEST_F(AgentLinkTest, TheServersRevocationStopsEverySession) {
  const std::string id = open();
  ASSERT_TRUE(testing::wait_until([&] { return app_.adapter_pids().size() == 1; }));
  server_.revoke();
  ASSERT_TRUE(app_.device().wait_status([](const json::object& status) {
    return !status.at("connected").as_bool() && !status.at("linked").as_bool();
  }));
  EXPECT_TRUE(testing::wait_until([&] { return adapters_ended(); }));
  EXPECT_EQ(app_.call("agent.poll", {{"id", id}}).error().message, "That agent is not running.");
}

}  // namespace
}  // namespace tellune::agents
