#include "framework/plugins/notification.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "tests/support/notification_server.hpp"
#include "tests/support/session_bus.hpp"

namespace tellune::framework {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeNotificationServer;

class NotificationsTest : public ::testing::Test {
 protected:
  // libnotify and GLib keep their bus connection for the life of the process, so every test
  // of this program uses one private bus, each with a fake server of its own.
  static void SetUpTestSuite() { static const testing::SessionBus bus; }

  void open() {
    auto opened = Notifications::open("Tellune");
    ASSERT_TRUE(opened) << opened.error().message;
    notifications_ = std::move(*opened);
    notifications_->add_listener(
        [this](const NotificationEvent& event) { heard_.push_back(event); });
    notifications_->register_action_type(
        {"approval", {{"approve", "Duyệt"}, {"reject", "Từ chối"}}});
  }

  bool wait_for_events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (heard_.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(5ms);
    }
    return heard_.size() >= count;
  }

  std::unique_ptr<Notifications> notifications_;
  std::vector<NotificationEvent> heard_;
};

TEST_F(NotificationsTest, ButtonsAndTapsReachTheListenerWithTheApplicationsId) {
  FakeNotificationServer server;
  open();
  EXPECT_TRUE(notifications_->server_has("actions"));

  ASSERT_TRUE(notifications_->show({7, "Cần duyệt", "Agent muốn chạy lệnh", "approval"}));
  EXPECT_EQ(server.next_notify(), json::parse(R"json({"id":1,"app_name":"Tellune",
    "summary":"Cần duyệt","body":"Agent muốn chạy lệnh",
    "actions":["default","Mở","approve","Duyệt","reject","Từ chối"]})json"));
  ASSERT_TRUE(notifications_->show({8, "Hộp thư", "Tin mới", std::nullopt}));
  EXPECT_EQ(server.next_notify().at("actions"), json::parse(R"json(["default","Mở"])json"));

  server.invoke(1, "reject");
  server.invoke(1, "reject");  // a notification can be acted on again
  server.invoke(2, "default");
  server.invoke(99, "approve");  // not one of ours
  ASSERT_TRUE(wait_for_events(3));
  EXPECT_EQ(heard_, (std::vector<NotificationEvent>{{"reject", 7}, {"reject", 7}, {"tap", 8}}));
}

TEST_F(NotificationsTest, AServerWithoutActionsGetsNoButtons) {
  FakeNotificationServer server(false);
  open();
  EXPECT_FALSE(notifications_->server_has("actions"));
  ASSERT_TRUE(notifications_->show({1, "Cần duyệt", "…", "approval"}));
  EXPECT_EQ(server.next_notify().at("actions"), json::array());
}

// Only the body is read as markup by a server that announces it; the title is plain text to
// every server. A page's text is shown as written.
TEST_F(NotificationsTest, PageTextReachesAMarkupServerWithItsBodyEscapedAndAPlainServerAsWritten) {
  constexpr char kTitle[] = "<i>Tin</i> & mới";
  constexpr char kBody[] = R"(<b>x</b> <a href="https://evil.example/">y</a>)";
  {
    FakeNotificationServer server(true, true);
    open();
    ASSERT_TRUE(notifications_->show({1, kTitle, kBody, std::nullopt}));
    const json::value shown = server.next_notify();
    EXPECT_EQ(shown.at("summary"), kTitle);
    EXPECT_EQ(shown.at("body"),
              "&lt;b&gt;x&lt;/b&gt; &lt;a href=&quot;https://evil.example/&quot;&gt;y&lt;/a&gt;");
    notifications_.reset();
  }
  FakeNotificationServer server;
  open();
  ASSERT_TRUE(notifications_->show({2, kTitle, kBody, std::nullopt}));
  const json::value shown = server.next_notify();
  EXPECT_EQ(shown.at("summary"), kTitle);
  EXPECT_EQ(shown.at("body"), kBody);
}

// A NUL would cut the rest of the text short, and the other C0 controls are characters that
// markup may not hold even as references: each becomes a space, for either kind of server.
// Tab, line feed and carriage return stay.
TEST_F(NotificationsTest, ControlCharactersInThePageTextBecomeSpacesAndTheRestArrives) {
  using namespace std::string_literals;
  const std::string title = "Tin\0mới\x01!"s;
  const std::string body = "line1\n<b>line2\0after\x07\x1b[0m\tend\r"s;
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "markup server" : "plain server");
    FakeNotificationServer server(true, markup);
    open();
    ASSERT_TRUE(notifications_->show({1, title, body, std::nullopt}));
    const json::value shown = server.next_notify();
    EXPECT_EQ(shown.at("summary"), "Tin mới !");
    EXPECT_EQ(shown.at("body"), markup ? "line1\n&lt;b&gt;line2 after  [0m\tend\r"
                                       : "line1\n<b>line2 after  [0m\tend\r");
    notifications_.reset();
  }
}

TEST_F(NotificationsTest, RefusesAnUnknownActionTypeAndShowsNothing) {
  FakeNotificationServer server;
  open();
  const auto refused = notifications_->show({1, "T", "B", "question"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The notification action type question is not registered.");
  ASSERT_TRUE(notifications_->show({2, "T", "B", std::nullopt}));
  EXPECT_EQ(server.next_notify().at("id"), 1);  // the refused one never reached the server
}

TEST_F(NotificationsTest, ShowingWithoutAServerFailsWithItsReason) {
  open();
  const auto failed = notifications_->show({1, "T", "B", std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Cannot show the notification: "))
      << failed.error().message;
}

}  // namespace
}  // namespace tellune::framework
