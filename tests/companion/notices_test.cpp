// Desktop notifications the console asks for, on the real assembly (headless windows) with the
// real notification plugin talking to a fake notification server on a private session bus:
// what the server is asked to show, and what clicks and buttons do.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "src/app/navigation.hpp"
#include "src/screen/screen_control.hpp"
#include "tests/shell/started_shell.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/notification_server.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::companion {
namespace {

namespace json = boost::json;
using testing::FakeNotificationServer;

json::object inbox(std::string title, std::string path = "/inbox", std::string body = "Tin mới") {
  return {{"kind", "inbox"},
          {"title", std::move(title)},
          {"body", std::move(body)},
          {"path", std::move(path)}};
}

json::object approval(std::string id, std::string approve = "Duyệt",
                      std::string reject = "Từ chối") {
  return {{"kind", "approval"},
          {"title", "Cần duyệt"},
          {"body", "Agent muốn chạy lệnh"},
          {"path", "/runs"},
          {"approval_id", std::move(id)},
          {"approve_label", std::move(approve)},
          {"reject_label", std::move(reject)}};
}

class NoticesTest : public shell::StartedShell {
 protected:
  // libnotify keeps its first bus connection for the life of the process.
  static void SetUpTestSuite() { static const testing::SessionBus bus; }

  void start_with(bool actions, bool markup = false) {
    notifications_.emplace(actions, markup);
    write_settings({{"server_url", server_.url()}, {"deployment", "server"}});
    start();
  }

  Result<json::value> notify(const json::object& notice) {
    return backend_->invoke("main", "notify", json::object{{"notice", notice}});
  }

  // Shows the notice and gives what the server was asked to show.
  json::value shown(const json::object& notice) {
    const auto replied = notify(notice);
    EXPECT_TRUE(replied) << replied.error().message;
    return notifications_->next_notify();
  }

  // The clicks reach the application through its main thread.
  bool heard(const std::function<bool()>& done) {
    return testing::wait_until(
        [&] {
          backend_->pump();
          return done();
        },
        std::chrono::seconds(10));
  }

  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const auto& event : backend_->events()) {
      if (event.event == "desktop:approval")
        out.push_back(event.label + " " + json::serialize(event.payload));
    }
    return out;
  }
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (const auto& eval : backend_->evals()) {
      if (eval.label == "main" && eval.script.starts_with("window.__morvikNavigate"))
        out.push_back(eval.script);
    }
    return out;
  }

  testing::TempDir server_dir_;
  testing::FakeMorvik server_{server_dir_.path()};
  std::optional<FakeNotificationServer> notifications_;
};

TEST_F(NoticesTest, OnlyPagesOfTheConsoleAreShown) {
  start_with(true);
  const std::vector<std::string> refused = {"",
                                            "inbox",
                                            "//evil.example/inbox",
                                            "/a\\b",
                                            "/login?next=https://evil.example",
                                            "/\t/evil.example",
                                            "/a b"};
  for (const std::string& path : refused) {
    const auto replied = notify(inbox("T", path));
    ASSERT_FALSE(replied) << path;
    EXPECT_EQ(replied.error().message, app::not_a_console_page(path));
  }
  EXPECT_EQ(notify(approval("ap-1")).has_value(), true);
  // The refused ones never reached the server: the first it saw is the approval.
  EXPECT_EQ(notifications_->next_notify().at("summary"), "Cần duyệt");
  EXPECT_EQ(shown(inbox("Gốc", "/")).at("summary"), "Gốc");

  // A notice without its button labels cannot be read, and nothing is shown.
  json::object unlabelled = approval("ap-2");
  unlabelled.erase("approve_label");
  unlabelled.erase("reject_label");
  const auto unread = notify(unlabelled);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message,
            "invalid args `notice` for command `notify`: missing field `approve_label` in struct "
            "ApprovalNotice");
}

TEST_F(NoticesTest, TextsAreCutToFiveHundredCharacters) {
  start_with(true);
  std::string vietnamese;
  for (int i = 0; i < 500; ++i)
    vietnamese += "ệ";
  const json::value first = shown(inbox(std::string(600, 't'), "/inbox", std::string(501, 'b')));
  EXPECT_EQ(first.at("summary"), json::value(std::string(500, 't')));
  EXPECT_EQ(first.at("body"), json::value(std::string(500, 'b')));
  EXPECT_EQ(shown(inbox(vietnamese)).at("summary"), json::value(vietnamese));
  const json::value buttons = shown(approval("ap-1", std::string(700, 'y'), "Không" + vietnamese));
  EXPECT_EQ(buttons.at("actions"),
            (json::array{"default", "Mở", "approve", std::string(500, 'y'), "reject",
                         "Không" + vietnamese.substr(0, 495 * 3)}));
}

TEST_F(NoticesTest, ClicksOpenTheirPageAndButtonsAnswerTheConsole) {
  start_with(true);
  const int asked = shown(approval("ap-7")).at("id").as_int64();
  const int told = shown(inbox("Hộp thư", "/inbox?tab=unread")).at("id").as_int64();

  notifications_->invoke(asked, "approve");
  notifications_->invoke(asked, "reject");
  notifications_->invoke(asked, "reject");
  const std::vector<std::string> want = {R"(main {"approval_id":"ap-7","approved":true})",
                                         R"(main {"approval_id":"ap-7","approved":false})",
                                         R"(main {"approval_id":"ap-7","approved":false})"};
  EXPECT_TRUE(heard([&] { return answers().size() >= want.size(); }));

  // Buttons mean nothing on an inbox notice; a click on either opens its page.
  notifications_->invoke(told, "approve");
  notifications_->invoke(told, "default");
  notifications_->invoke(asked, "default");
  EXPECT_TRUE(heard([&] { return navigations().size() >= 2; }));
  EXPECT_EQ(answers(), want);
  EXPECT_EQ(navigations(), (std::vector<std::string>{app::navigation_script("/inbox?tab=unread"),
                                                     app::navigation_script("/runs")}));
}

// While an agent may drive the mouse, it could press an approving button as well as the person:
// an approval is then shown without its buttons, and the approving button of one shown before
// only opens the console page, where the person approves.
TEST_F(NoticesTest, WhileAnAgentHoldsTheScreenApprovalsAreGivenInTheConsoleOnly) {
  start_with(true);
  const int earlier = shown(approval("ap-1")).at("id").as_int64();
  screen::grant_screen_until(*app_, screen::Clock::now() + screen::kGrantLength);
  const json::value during = shown(approval("ap-2"));
  EXPECT_EQ(during.at("actions"), (json::array{"default", "Mở"}));
  notifications_->invoke(earlier, "approve");
  notifications_->invoke(static_cast<int>(during.at("id").as_int64()), "default");
  EXPECT_TRUE(heard([&] { return navigations().size() >= 2; }));
  EXPECT_EQ(navigations(), (std::vector<std::string>{app::navigation_script("/runs"),
                                                     app::navigation_script("/runs")}));
  // Refusing is no danger: that button still answers.
  notifications_->invoke(earlier, "reject");
  EXPECT_TRUE(heard([&] { return !answers().empty(); }));
  EXPECT_EQ(answers(), std::vector<std::string>{R"(main {"approval_id":"ap-1","approved":false})"});

  // The screen taken back, the buttons are the person's again.
  screen::take_back_screen(*app_);
  EXPECT_EQ(shown(approval("ap-3")).at("actions").as_array().size(), 6u);
  notifications_->invoke(earlier, "approve");
  EXPECT_TRUE(heard([&] { return answers().size() >= 2; }));
  EXPECT_EQ(answers().back(), R"(main {"approval_id":"ap-1","approved":true})");
}

TEST_F(NoticesTest, OnlyTheLastHundredNotificationsAnswer) {
  start_with(true);
  std::vector<int> ids;
  for (int n = 0; n < 101; ++n)
    ids.push_back(shown(inbox("Tin " + std::to_string(n), "/inbox?n=" + std::to_string(n)))
                      .at("id")
                      .as_int64());
  notifications_->invoke(ids[0], "default");
  notifications_->invoke(ids[1], "default");
  EXPECT_TRUE(heard([&] { return !navigations().empty(); }));
  EXPECT_EQ(navigations(), std::vector<std::string>{app::navigation_script("/inbox?n=1")});
}

TEST_F(NoticesTest, APagesMarkupReachesADesktopThatReadsMarkupAsPlainText) {
  start_with(true, true);
  const json::value shown_notice =
      shown(inbox("<i>Tin</i>", "/inbox", R"(<b>x</b> <a href="https://evil.example/">y</a>)"));
  // A desktop never reads the summary as markup, so it goes as written; only the body is escaped.
  EXPECT_EQ(shown_notice.at("summary"), "<i>Tin</i>");
  EXPECT_EQ(shown_notice.at("body"),
            "&lt;b&gt;x&lt;/b&gt; &lt;a href=&quot;https://evil.example/&quot;&gt;y&lt;/a&gt;");
}

TEST_F(NoticesTest, ADesktopWithoutButtonsShowsTheApprovalAlone) {
  start_with(false);
  EXPECT_EQ(shown(approval("ap-1")).at("actions"), json::array());
}

}  // namespace
}  // namespace tellune::companion
