#include "framework/plugins/notification.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "tests/support/notification_server.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::framework {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeNotificationServer;

class NotificationsTest : public ::testing::Test {
 protected:
  // GLib keeps its bus connection for the life of the process, so every test of this program
  // uses one private bus, each with a fake server of its own.
  static void SetUpTestSuite() { static const testing::SessionBus bus; }

  void open() {
    auto opened = Notifications::open("Tellune");
    ASSERT_TRUE(opened) << opened.error().message;
    notifications_ = std::move(*opened);
    notifications_->add_listener([this](const NotificationEvent& event) {
      const std::lock_guard hold(mutex_);
      heard_.push_back(event);
    });
    notifications_->register_action_type(
        {"approval", {{"approve", "Duyệt"}, {"reject", "Từ chối"}}});
  }

  // Hands `notification` over and waits for its answer, which comes on the plugin's thread.
  Result<void> show(Notification notification) {
    auto answer = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> answered = answer->get_future();
    notifications_->show(std::move(notification),
                         [answer](Result<void> shown) { answer->set_value(std::move(shown)); });
    return answered.get();
  }

  bool wait_for_events(std::size_t count) {
    return testing::wait_until(
        [&] {
          const std::lock_guard hold(mutex_);
          return heard_.size() >= count;
        },
        10s);
  }

  std::vector<NotificationEvent> heard() {
    const std::lock_guard hold(mutex_);
    return heard_;
  }

  std::unique_ptr<Notifications> notifications_;
  std::mutex mutex_;
  std::vector<NotificationEvent> heard_;
};

TEST_F(NotificationsTest, ButtonsAndTapsReachTheListenerWithTheApplicationsId) {
  FakeNotificationServer server;
  open();
  ASSERT_TRUE(show({7, "Cần duyệt", "Agent muốn chạy lệnh", "approval"}));
  EXPECT_EQ(server.next_notify(), json::parse(R"json({"id":1,"app_name":"Tellune",
    "summary":"Cần duyệt","body":"Agent muốn chạy lệnh",
    "actions":["default","Mở","approve","Duyệt","reject","Từ chối"]})json"));
  ASSERT_TRUE(show({8, "Hộp thư", "Tin mới", std::nullopt}));
  EXPECT_EQ(server.next_notify().at("actions"), json::parse(R"json(["default","Mở"])json"));

  server.invoke(1, "reject");
  server.invoke(1, "reject");  // a notification can be acted on again
  server.invoke(2, "default");
  server.invoke(99, "approve");  // not one of ours
  ASSERT_TRUE(wait_for_events(3));
  EXPECT_EQ(heard(), (std::vector<NotificationEvent>{{"reject", 7}, {"reject", 7}, {"tap", 8}}));
}

TEST_F(NotificationsTest, AServerWithoutActionsGetsNoButtons) {
  FakeNotificationServer server(false);
  open();
  ASSERT_TRUE(show({1, "Cần duyệt", "…", "approval"}));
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
    ASSERT_TRUE(show({1, kTitle, kBody, std::nullopt}));
    const json::value shown = server.next_notify();
    EXPECT_EQ(shown.at("summary"), kTitle);
    EXPECT_EQ(shown.at("body"),
              "&lt;b&gt;x&lt;/b&gt; &lt;a href=&quot;https://evil.example/&quot;&gt;y&lt;/a&gt;");
    notifications_.reset();
  }
  FakeNotificationServer server;
  open();
  ASSERT_TRUE(show({2, kTitle, kBody, std::nullopt}));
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
    ASSERT_TRUE(show({1, title, body, std::nullopt}));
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
  const Result<void> refused = show({1, "T", "B", "question"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The notification action type question is not registered.");
  ASSERT_TRUE(show({2, "T", "B", std::nullopt}));
  EXPECT_EQ(server.next_notify().at("id"), 1);  // the refused one never reached the server
}

// What a server offers is read once and kept; a new server in its place is asked again.
TEST_F(NotificationsTest, ANewServerUnderTheNameIsAskedWhatItOffers) {
  std::optional<FakeNotificationServer> server(std::in_place, false);
  open();
  ASSERT_TRUE(show({1, "Cần duyệt", "…", "approval"}));
  EXPECT_EQ(server->next_notify().at("actions"), json::array());
  server.reset();
  server.emplace(true);
  // The new owner is seen on the plugin's thread; until then the old answer may still hold.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        if (!show({2, "Cần duyệt", "…", "approval"}))
          return false;
        return server->next_notify().at("actions").as_array().size() == 6;
      },
      10s));
  server->invoke(1, "approve");
  ASSERT_TRUE(wait_for_events(1));
  EXPECT_EQ(heard().front().action_id, "approve");
}

// A server that keeps its name but answers nothing holds back no caller: the notification is
// answered past the bound, and a server that answers again is used again.
TEST_F(NotificationsTest, AServerThatAnswersNothingIsGivenUpOnPastTheBound) {
  FakeNotificationServer server;
  open();
  ASSERT_TRUE(show({1, "T", "B", std::nullopt}));
  server.next_notify();
  server.pause();
  auto answer = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> answered = answer->get_future();
  notifications_->show({2, "T", "B", std::nullopt},
                       [answer](Result<void> shown) { answer->set_value(std::move(shown)); });
  // Handed over: the caller is free while the server sleeps.
  const Result<void> late = answered.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kNoAnswerInTime);
  server.resume();
  server.next_notify();  // the one it was asked for while stopped
  ASSERT_TRUE(show({3, "T", "B", std::nullopt}));
  EXPECT_EQ(server.next_notify().at("summary"), "T");
}

TEST_F(NotificationsTest, ShowingWithoutAServerFailsWithItsReason) {
  open();
  const Result<void> failed = show({1, "T", "B", std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Cannot show the notification: "))
      << failed.error().message;
}

}  // namespace
}  // namespace tellune::framework
