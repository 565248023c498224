// The console's settings screen and the onboarding pages as they call the shell: appearance
// over the console and the quick-ask panels, window preferences with start at login (the real
// autostart file) and the count badge, and the onboarding state, language and finish.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "base/uuid.hpp"
#include "src/app/console_window.hpp"
#include "src/app/tray_texts.hpp"
#include "src/shell/onboarding.hpp"
#include "src/shell/window_preferences.hpp"
#include "tests/shell/started_shell.hpp"

namespace tellune::shell {
namespace {

namespace json = boost::json;

class PreferencesTest : public StartedOnServer {
 protected:
  Result<json::value> call(const std::string& name, json::object args = {}) {
    return backend_->invoke("main", name, args);
  }
  json::object state() {
    auto got = call("desktop_state");
    EXPECT_TRUE(got) << got.error().message;
    return got ? got->as_object() : json::object();
  }
  std::filesystem::path autostart_file() const {
    return home_ / "config/autostart/com.brisca.tellune.desktop";
  }
  std::string tooltip() const { return app::find_tray(*app_)->tooltip(); }
  json::object view(bool keep_running, bool badge, bool launch_at_login) {
    return {{"keep_running", keep_running}, {"badge", badge}, {"launch_at_login", launch_at_login}};
  }
};

TEST_F(PreferencesTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  start_on_server();
  ASSERT_TRUE(call("set_window_preferences", {{"preferences", view(false, true, true)}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(autostart_file()));
  EXPECT_EQ(saved().at("window"), (json::object{{"keep_running", false}, {"badge", true}}));
  EXPECT_EQ(state().at("window"), view(false, true, true));

  // The array form, all three values.
  ASSERT_TRUE(call("set_window_preferences", {{"preferences", json::array{true, true, false}}}));
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  EXPECT_EQ(state().at("window"), view(true, true, false));
}

TEST_F(PreferencesTest, ARefusedChangeLeavesEverythingAsItWas) {
  start_on_server();
  const json::object before = saved();
  struct Case {
    const char* what;
    json::value preferences;
  };
  const Case cases[] = {
      {"no launch_at_login", json::object{{"keep_running", false}, {"badge", false}}},
      {"a text for a flag",
       json::object{{"keep_running", "no"}, {"badge", false}, {"launch_at_login", false}}},
      {"two values", json::array{false, false}},
  };
  for (const Case& c : cases) {
    auto refused = call("set_window_preferences", {{"preferences", c.preferences}});
    EXPECT_FALSE(refused) << c.what;
    EXPECT_EQ(saved(), before) << c.what;
  }

  // The system refuses start at login: the autostart folder cannot be made.
  home_.write("config/autostart", "a file where the folder belongs");
  auto refused = call("set_window_preferences", {{"preferences", view(false, false, true)}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Cannot change whether Tellune opens at login: "))
      << refused.error().message;
  EXPECT_EQ(saved(), before);
}

TEST_F(PreferencesTest, TheBadgeShowsOnTheConsoleAndInTheTrayWhileItIsOn) {
  start_on_server();
  const auto badge = [&] { return backend_->window("main")->badge_count; };
  struct Step {
    const char* what;
    const char* command;
    json::object args;
    std::optional<std::uint32_t> window_count;
    const char* tray;
  };
  const Step steps[] = {
      {"a count", "set_badge", {{"count", 5}}, 5, "Tellune (5)"},
      {"no count", "set_badge", {{"count", 0}}, std::nullopt, "Tellune"},
      {"a count again", "set_badge", {{"count", 7}}, 7, "Tellune (7)"},
      {"badge switched off",
       "set_window_preferences",
       {{"preferences", view(true, false, false)}},
       std::nullopt,
       "Tellune"},
      {"a count while off", "set_badge", {{"count", 5}}, std::nullopt, "Tellune"},
      {"badge on: the earlier count is not remembered",
       "set_window_preferences",
       {{"preferences", view(true, true, false)}},
       std::nullopt,
       "Tellune"},
  };
  for (const Step& step : steps) {
    auto done = call(step.command, step.args);
    ASSERT_TRUE(done) << step.what << ": " << done.error().message;
    EXPECT_EQ(*done, json::value(nullptr)) << step.what;
    EXPECT_EQ(badge(), step.window_count) << step.what;
    EXPECT_EQ(tooltip(), step.tray) << step.what;
  }
  EXPECT_FALSE(call("set_badge", {{"count", -1}}));

  // Without a console window only the tray shows it.
  ASSERT_TRUE(app_->window("main")->destroy());
  backend_->pump();
  ASSERT_TRUE(set_badge(*app_, 3));
  EXPECT_EQ(tooltip(), "Tellune (3)");
}

TEST_F(PreferencesTest, AppearanceDressesTheConsoleAndEveryQuickAskPanel) {
  start_on_server();
  const std::string uuid = Uuid::new_v4()->to_string();
  const std::string panels[] = {"quick-ask", "quick-ask-" + uuid, "quick-ask-{" + uuid + "}",
                                "quick-ask-notes"};
  // The start opened "quick-ask" already.
  for (const std::string& label : panels) {
    if (app_->window(label))
      continue;
    framework::WindowOptions options;
    options.webview.label = label;
    options.webview.url = server_.url() + "desktop/quick-ask";
    ASSERT_TRUE(app_->create_window(std::move(options))) << label;
  }

  ASSERT_TRUE(
      call("set_appearance", {{"appearance", json::object{{"look", "paper"}, {"mode", "dark"}}}}));
  EXPECT_EQ(saved().at("appearance"), (json::object{{"look", "paper"}, {"mode", "dark"}}));
  const auto main = backend_->window("main");
  EXPECT_EQ(main->theme, framework::Theme::kDark);
  EXPECT_EQ(main->effect, std::nullopt);
  EXPECT_EQ(main->background, app::kDark);
  const framework::BackdropEffect acrylic{framework::BackdropKind::kAcrylic, 16.0};
  for (const std::string& label : panels) {
    const auto panel = backend_->window(label);
    const bool is_panel = label != "quick-ask-notes";
    EXPECT_EQ(panel->theme == framework::Theme::kDark, is_panel) << label;
    EXPECT_EQ(panel->effect == acrylic, is_panel) << label;
    EXPECT_EQ(panel->background, std::nullopt) << label;
  }
  // The floating character was brought in line with the settings.
  EXPECT_TRUE(backend_->window("blobby"));
}

TEST_F(PreferencesTest, AnAppearanceGivenInPartsTakesTheDefaultsForTheRest) {
  struct Case {
    json::value appearance;
    json::object saved;
  };
  const Case cases[] = {
      {json::array{"paper"}, {{"look", "paper"}, {"mode", "system"}}},
      {json::array{}, {{"look", "glass"}, {"mode", "system"}}},
      {json::object{{"mode", "light"}}, {{"look", "glass"}, {"mode", "light"}}},
  };
  start_on_server();
  for (const Case& c : cases) {
    ASSERT_TRUE(call("set_appearance", {{"appearance", c.appearance}}))
        << json::serialize(c.appearance);
    EXPECT_EQ(saved().at("appearance"), c.saved) << json::serialize(c.appearance);
  }
  EXPECT_FALSE(call("set_appearance", {{"appearance", json::array{"paper", "dark", "extra"}}}));
  EXPECT_FALSE(call("set_appearance", {{"appearance", json::array{"plaid"}}}));
}

TEST_F(PreferencesTest, TheSavedAppearanceIsAppliedWithoutWritingTheSettings) {
  // Written compactly: any save would write the file's own layout.
  start_on_server({{"appearance", json::object{{"look", "midnight"}, {"mode", "light"}}}});
  const std::string before = testing::read_file(settings_file());
  ASSERT_TRUE(app_->window("main")->set_theme(framework::Theme::kDark));
  ASSERT_TRUE(call("set_appearance", {{"appearance", json::array{"midnight", "light"}}}));
  EXPECT_EQ(testing::read_file(settings_file()), before);
  EXPECT_EQ(backend_->window("main")->theme, framework::Theme::kLight);
}

TEST_F(PreferencesTest, OnboardingStateTellsWhereThePersonStands) {
  // Before the setup sequence, which saves the built-in server.
  assemble_app();
  const std::filesystem::path marker = home_ / "data/com.brisca.tellune/runtime-setup-pending";
  const auto onboarding = [&] {
    return json::serialize(tellune::json::to_value(onboarding_state(*app_)));
  };
  const std::string fresh =
      R"({"server_url":null,"deployment":null,"platform":"linux","desktop_version":"0.2.0",)"
      R"("local_setup_pending":false})";
  EXPECT_EQ(onboarding(), fresh);

  std::filesystem::create_directories(marker);
  EXPECT_EQ(onboarding(), fresh) << "a folder of that name is no marker";
  std::filesystem::remove(marker);
  home_.write("data/com.brisca.tellune/runtime-setup-pending", "");
  write_settings({{"server_url", server_.url()}, {"deployment", "local"}});
  EXPECT_EQ(onboarding(), R"({"server_url":")" + server_.url() +
                              R"(","deployment":"local","platform":"linux",)"
                              R"("desktop_version":"0.2.0","local_setup_pending":true})");
}

TEST_F(PreferencesTest, OnboardingSavesOnlyTheListedLanguagesAndItsEnd) {
  start();
  for (const char* language : {"vi", "en", "pl", "de", "tr"}) {
    auto saved_language = call("set_onboarding_language", {{"language", language}});
    ASSERT_TRUE(saved_language) << language << ": " << saved_language.error().message;
    EXPECT_EQ(saved().at("onboarding_language"), language);
  }
  for (const char* language : {"EN", "en-US", "fr", "", " vi"}) {
    auto refused = call("set_onboarding_language", {{"language", language}});
    ASSERT_FALSE(refused) << language;
    EXPECT_EQ(refused.error().message, "Unsupported language");
    EXPECT_EQ(saved().at("onboarding_language"), "tr");
  }

  // A damaged file is set aside and the defaults are saved with the end of onboarding.
  home_.write("config/com.brisca.tellune/server.json", "{not json");
  ASSERT_TRUE(call("finish_onboarding"));
  EXPECT_EQ(saved().at("onboarded"), true);
  EXPECT_EQ(saved().at("onboarding_language"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "server.json.invalid"));
}

}  // namespace
}  // namespace tellune::shell
