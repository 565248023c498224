// Global shortcuts of the real assembly on a private X display: the saved bindings registered
// at start-up, pressed through XTest as a person would, a combination another X client holds,
// and a page moving a binding.

#include "src/shell/shortcuts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "src/app/navigation.hpp"
#include "src/app/plugins.hpp"
#include "src/app/tray_texts.hpp"
#include "src/settings/blobby_settings.hpp"
#include "tests/shell/started_shell.hpp"
#include "tests/support/x_client.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class ShortcutsTest : public StartedOnServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    StartedOnServer::SetUp();
    env_.set("DISPLAY", xvfb_.name());
  }

  bool pumped_until(const std::function<bool()>& done) { return backend_->pump_until(done, 10s); }

  std::size_t events(const std::string& label, const std::string& name,
                     const json::value& payload) const {
    std::size_t count = 0;
    for (const auto& event : backend_->events())
      count += event.label == label && event.event == name && event.payload == payload;
    return count;
  }

  bool visible(const std::string& label) const {
    const auto window = backend_->window(label);
    return window && !window->destroyed && window->visible;
  }

  bool in_force(std::string_view accelerator) const {
    return app::plugins_of(*app_).global_shortcuts->is_registered(
        *framework::parse_accelerator(accelerator));
  }

  json::array rows() {
    auto state = backend_->invoke("main", "desktop_state", json::object());
    EXPECT_TRUE(state) << state.error().message;
    return state ? state->at("shortcuts").as_array() : json::array();
  }

  // The accelerator the tray menu item `id` shows.
  json::value menu_accelerator(std::string_view id) const {
    const json::value tray = json::parse(app::find_tray(*app_)->dump());
    for (const json::value& entry : tray.at("menu").as_array()) {
      if (const auto* own = entry.as_object().if_contains("id"); own && own->as_string() == id)
        return entry.at("accelerator");
    }
    return "<no such item>";
  }

  Result<json::value> set_shortcut(const char* action, json::value accelerator) {
    return backend_->invoke("main", "set_shortcut",
                            json::object{{"action", action}, {"accelerator", accelerator}});
  }

  static json::object row(const char* action, json::value accelerator,
                          json::value problem = nullptr) {
    return {{"action", action}, {"accelerator", accelerator}, {"problem", problem}};
  }

  testing_support::XvfbDisplay xvfb_;
  testing::OtherClient other_{xvfb_.name()};
};

TEST_F(ShortcutsTest, AFreshStartRegistersTheDefaultsAndDesktopStateSaysSoExactly) {
  // The revision is the one the setup sequence gave the built-in server it saved.
  start();
  for (const char* accelerator :
       {"CmdOrCtrl+Shift+O", "CmdOrCtrl+Shift+A", "Alt+Space", "Alt+Shift+Space"})
    EXPECT_TRUE(in_force(accelerator)) << accelerator;

  auto state = backend_->invoke("main", "desktop_state", json::object());
  ASSERT_TRUE(state) << state.error().message;
  const std::string blobby = json::serialize(tellune::json::to_value(settings::BlobbySettings{}));
  EXPECT_EQ(json::serialize(*state),
            R"({"connection_revision":")" +
                std::string(saved().at("connection_revision").as_string()) +
                R"(","appearance":{"look":"glass","mode":"system"},)"
                R"("blobby":)" +
                blobby +
                R"(,"pinned":[],"shortcuts":[)"
                R"({"action":"open_console","accelerator":"CmdOrCtrl+Shift+O","problem":null},)"
                R"({"action":"screenshot_chat","accelerator":"CmdOrCtrl+Shift+A","problem":null},)"
                R"({"action":"quick_ask","accelerator":"Alt+Space","problem":null},)"
                R"({"action":"dictate","accelerator":"Alt+Shift+Space","problem":null},)"
                R"({"action":"voice_call","accelerator":null,"problem":null}],)"
                R"("window":{"keep_running":true,"badge":true,"launch_at_login":false}})");
  EXPECT_EQ(menu_accelerator("open-console"), "CmdOrCtrl+Shift+O");
  EXPECT_EQ(menu_accelerator("quick-ask"), "Alt+Space");
}

TEST_F(ShortcutsTest, PressingTheKeysRunsTheirActions) {
  // The panel is placed on a monitor.
  start_on_server({}, framework::Monitor{{0, 0}, {1920, 1080}, 1});
  ASSERT_TRUE(app_->window("main")->hide());
  other_.chord({"Control_L", "Shift_L", "o"});
  EXPECT_TRUE(pumped_until([&] { return visible("main"); }));

  // Quick ask toggles once for each press and release.
  other_.chord({"Alt_L", "space"});
  EXPECT_TRUE(pumped_until([&] { return visible("quick-ask"); }));
  other_.chord({"Alt_L", "space"});
  EXPECT_TRUE(pumped_until([&] { return !visible("quick-ask"); }));
  EXPECT_EQ(events("quick-ask", "desktop:quick-ask",
                   json::parse(R"({"app":null,"window":null,"selection":null,"clipboard":null,)"
                               R"("files":[],"accessibility":false})")),
            1u);

  // Dictation starts while the keys are held (repeats included) and stops when they are let go.
  other_.key("Alt_L", true);
  other_.key("Shift_L", true);
  other_.key("space", true);
  other_.key("space", true);
  EXPECT_TRUE(pumped_until([&] { return events("quick-ask", "desktop:dictate", "start") == 1; }));
  EXPECT_TRUE(visible("quick-ask"));
  EXPECT_EQ(events("quick-ask", "desktop:dictate", "stop"), 0u);
  other_.key("space", false);
  other_.key("Shift_L", false);
  other_.key("Alt_L", false);
  EXPECT_TRUE(pumped_until([&] { return events("quick-ask", "desktop:dictate", "stop") == 1; }));
  EXPECT_EQ(events("quick-ask", "desktop:dictate", "start"), 1u);

  // A voice call opens the chat and tells the console to start it.
  ASSERT_TRUE(set_shortcut("voice_call", "Ctrl+Alt+C"));
  other_.chord({"Control_L", "Alt_L", "c"});
  EXPECT_TRUE(pumped_until([&] { return events("main", "desktop:start", "call") == 1; }));
}

TEST_F(ShortcutsTest, AVoiceCallWithoutAServerIsOnlyLogged) {
  // A chosen local deployment keeps the built-in server from being saved.
  write_settings({{"deployment", "local"}});
  start();
  ::testing::internal::CaptureStderr();
  run_shortcut_action(*app_, settings::Action::kVoiceCall, framework::KeyState::kPressed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("VoiceCall: ") + app::kNoServer + "\n");
  EXPECT_EQ(events("main", "desktop:start", "call"), 0u);
}

TEST_F(ShortcutsTest, AKeyHeldByAnotherClientGivesItsProblemRow) {
  other_.grab("space", testing::kXAltMask);
  start_on_server();
  EXPECT_EQ(json::value(rows()),
            (json::array{row("open_console", "CmdOrCtrl+Shift+O"),
                         row("screenshot_chat", "CmdOrCtrl+Shift+A"),
                         row("quick_ask", "Alt+Space",
                             "Alt+Space could not be bound - another application holds it. Pick "
                             "another combination."),
                         row("dictate", "Alt+Shift+Space"), row("voice_call", nullptr)}));
  EXPECT_EQ(menu_accelerator("quick-ask"), nullptr);
  EXPECT_EQ(menu_accelerator("open-console"), "CmdOrCtrl+Shift+O");
}

TEST_F(ShortcutsTest, ChangingABindingMovesTheKey) {
  other_.grab("h", testing::kXControlMask | testing::kXAltMask);
  start_on_server();
  constexpr char kOld[] = "CmdOrCtrl+Shift+A";
  struct Case {
    const char* what;
    json::value accelerator;
    // The reply, or the start of the error.
    json::value reply;
    const char* error;
    json::value saved;
  };
  const Case cases[] = {
      {"trimmed", "  Ctrl+Alt+J\t", "Ctrl+Alt+J", nullptr, "Ctrl+Alt+J"},
      {"white space only", " \u3000 ", nullptr, nullptr, nullptr},
      {"none", nullptr, nullptr, nullptr, nullptr},
      {"the same again", kOld, kOld, nullptr, kOld},
      {"not a shortcut", "Ctrl+Foo", nullptr, "Ctrl+Foo is not a shortcut: ", kOld},
      {"held elsewhere", "Ctrl+Alt+H", nullptr,
       "Cannot bind Ctrl+Alt+H: another application holds it", kOld},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_shortcut("screenshot_chat", kOld)) << c.what;
    auto changed = set_shortcut("screenshot_chat", c.accelerator);
    if (c.error) {
      ASSERT_FALSE(changed) << c.what;
      EXPECT_TRUE(changed.error().message.starts_with(c.error)) << changed.error().message;
    } else {
      ASSERT_TRUE(changed) << c.what << ": " << changed.error().message;
      EXPECT_EQ(*changed, c.reply) << c.what;
    }
    EXPECT_EQ(saved().at("shortcuts").at("screenshot_chat"), c.saved) << c.what;
    EXPECT_EQ(in_force(kOld), c.saved == kOld) << c.what;
    if (c.saved.is_string()) {
      EXPECT_TRUE(in_force(c.saved.as_string())) << c.what;
    }
    EXPECT_EQ(rows()[1], row("screenshot_chat", c.saved)) << c.what;
  }

  // The moved key works; the old one no longer does.
  ASSERT_TRUE(set_shortcut("open_console", "Ctrl+Alt+K"));
  ASSERT_TRUE(app_->window("main")->hide());
  backend_->pump();
  other_.chord({"Control_L", "Shift_L", "o"});
  other_.chord({"Control_L", "Alt_L", "k"});
  EXPECT_TRUE(pumped_until([&] { return visible("main"); }));
  EXPECT_FALSE(in_force("CmdOrCtrl+Shift+O"));
  EXPECT_EQ(menu_accelerator("open-console"), "Ctrl+Alt+K");

  EXPECT_FALSE(set_shortcut("fly", "Ctrl+Alt+F"));
}

}  // namespace
}  // namespace tellune::shell
