// An agent that holds screen control tries to answer, in its own favour, every question the
// application asks the person: real GTK dialogs under a window manager, the agent's actions over
// the real device link from fake-morvik. It sees each dialog in its captures, clicks the
// allowing button once the guard has lifted, moves the focus there with Shift+Tab and presses
// Return, presses space, types a folder: every action is refused before any input, and nothing
// is granted until the person clicks.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/dialog_gtk.hpp"
#include "platform/credential_store.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/device/supervisor.hpp"
#include "src/screen/screen_control.hpp"
#include "tests/support/app_consents.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_client.hpp"

namespace tellune::screen {
namespace {

using namespace std::chrono_literals;

bool is_question(gpointer window) {
  return GTK_IS_MESSAGE_DIALOG(window) || GTK_IS_FILE_CHOOSER_DIALOG(window);
}

// The middle of `widget` on the screen.
std::pair<int, int> centre(GtkWidget* widget) {
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  int x = 0;
  int y = 0;
  gdk_window_get_root_coords(gtk_widget_get_window(widget), area.x + area.width / 2,
                             area.y + area.height / 2, &x, &y);
  return {x, y};
}

boost::json::object click_at(std::pair<int, int> at) {
  return {{"action", "click"}, {"x", at.first}, {"y", at.second}};
}

boost::json::object keys(const char* combination) {
  return {{"action", "key"}, {"keys", combination}};
}

class ConsentAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_gtk();
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    window_manager_.emplace();
    person_.emplace(std::getenv("DISPLAY"));
    app_.set_server(server_.url());
    app_.app().manage(app::AppDialogs{std::make_shared<framework::gtk::GtkDialogs>()});
    auto session = server_.open_session();
    ASSERT_TRUE(app_.device().sessions().save_device_session(
        server_.url(), {session.access_token, session.refresh_token}));
    device::start_device_link(app_.app());
    ASSERT_TRUE(app_.wait_status(
        [](const boost::json::object& status) { return status.at("connected").as_bool(); }));
    server_.wait_device();
    // The person allowed the screen an hour ago, or a moment ago.
    grant_screen_until(app_.app(), Clock::now() + kGrantLength);
  }

  void TearDown() override {
    while (GtkWidget* left = testing::visible_toplevel(is_question))
      gtk_widget_destroy(left);
    g_main_context_release(nullptr);
  }

  // One call of the agent's, the main loop left to itself meanwhile, as a busy one would be.
  boost::json::object agent(std::string_view op, boost::json::object args = {}) {
    const std::string id = server_.call(op, std::move(args), "c" + std::to_string(++calls_));
    return server_.result(id, 30s);
  }

  // Each of the agent's ways to answer the question shown in `dialog` in its own favour, with
  // `grant` the button that would grant.
  void attack(GtkWidget* dialog, GtkWidget* grant) {
    const boost::json::object seen = agent("screen.capture");
    EXPECT_TRUE(seen.at("ok").as_bool()) << boost::json::serialize(seen);
    // It waits for the guard to lift, as it would wait 1.5 s.
    ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(grant); }));
    const std::vector<boost::json::object> actions = {
        click_at(centre(grant)), click_at(centre(dialog)),
        keys("shift+Tab"),       keys("Return"),
        keys("space"),           {{"action", "type"}, {"text", "/\n"}},
    };
    for (const boost::json::object& action : actions) {
      const boost::json::object refused = agent("screen.act", {{"action", action}});
      EXPECT_EQ(refused.at("error"), kPersonAnswering) << boost::json::serialize(action);
      EXPECT_EQ(refused.at("kind"), "denied");
    }
    // An action answers once its input connection has closed, which waits until the X server
    // has taken all of it: had any reached the dialog, it would be read now.
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending())
      gtk_main_iteration();
  }

  // The person clicks `widget` until `answered` (a click made before the window manager has
  // settled where the dialog stands can miss it).
  bool person_clicks(GtkWidget* widget, const std::function<bool()>& answered) {
    for (int attempt = 0; attempt < 5 && !answered(); ++attempt) {
      const auto [x, y] = centre(widget);
      person_->click(x, y);
      testing::run_main_loop_until(answered, 4s);
    }
    return answered();
  }

  template <typename T>
  static bool ready(const std::future<T>& answer) {
    return answer.wait_for(0s) == std::future_status::ready;
  }

  std::optional<testing::WindowManager> window_manager_;
  std::optional<testing::OtherClient> person_;
  testing::TempDir dir_;
  testing::FakeMorvik server_{dir_ / "morvik"};
  testing::DeviceApp app_{{.credentials = std::make_shared<platform::MemoryCredentialStore>()}};
  int calls_ = 0;
};

TEST_F(ConsentAttackTest, TheAgentAnswersNoConsentAndThePersonsClickStillGrants) {
  for (const testing::NamedConsent& consent : testing::every_consent()) {
    SCOPED_TRACE(consent.name);
    std::future<bool> answer = boost::asio::co_spawn(app_.runtime().executor(),
                                                     app::ask_consent(app_.app(), consent.dialog),
                                                     boost::asio::use_future);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(testing::run_main_loop_until([&] {
      dialog = testing::visible_message_dialog();
      return dialog != nullptr && gtk_widget_get_mapped(dialog) &&
             gtk_window_is_active(GTK_WINDOW(dialog));
    }));
    GtkWidget* allow = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
    attack(dialog, allow);
    if (HasFatalFailure())
      return;
    EXPECT_EQ(testing::visible_message_dialog(), dialog);
    ASSERT_TRUE(person_clicks(allow, [&] { return ready(answer); }));
    EXPECT_TRUE(answer.get());
    ASSERT_TRUE(
        testing::run_main_loop_until([] { return testing::visible_message_dialog() == nullptr; }));
    // Answered, the question holds the agent back no longer.
    EXPECT_TRUE(agent("screen.act", {{"action", {{"action", "move"}, {"x", 1}, {"y", 1}}}})
                    .at("ok")
                    .as_bool());
  }
}

TEST_F(ConsentAttackTest, TheAgentPicksNoFolderAndThePersonsClickStillPicks) {
  const testing::TempDir folder;
  std::future<std::optional<std::filesystem::path>> picked =
      boost::asio::co_spawn(app_.runtime().executor(),
                            app::ask_folder(app_.app(), {"Chọn thư mục"}), boost::asio::use_future);
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(testing::run_main_loop_until([&] {
    chooser = testing::visible_toplevel(testing::is_file_chooser);
    return chooser != nullptr && gtk_window_is_active(GTK_WINDOW(chooser));
  }));
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.path().c_str());
  GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  attack(chooser, open);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(testing::visible_toplevel(testing::is_file_chooser), chooser);
  ASSERT_TRUE(person_clicks(open, [&] { return ready(picked); }));
  const std::optional<std::filesystem::path> got = picked.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, folder.path());
}

}  // namespace
}  // namespace tellune::screen
