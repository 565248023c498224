// The quick-ask panel on the real assembly (headless backend, fake-morvik as the saved server):
// the window it is built as, where it lands on which monitor, what its page's commands do,
// when it hides on losing the focus, and what its actions tell the page.

#include "src/companion/quick_ask.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "src/companion/activity.hpp"
#include "tests/shell/started_shell.hpp"

namespace tellune::companion {
namespace {

namespace json = boost::json;
using framework::Monitor;

constexpr char kExtraPanel[] = "quick-ask-0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60";
constexpr char kQuickAskConversation[] = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr char kNoServer[] = "No server yet - connect the console to one first.";

const Monitor kPrimary{{0, 0}, {1920, 1080}, 1};
const Monitor kSecond{{1920, 0}, {2560, 1440}, 1};

TEST(QuickAskLabels, APanelIsTheMainOneOrThePrefixAndAUuidInAnyForm) {
  constexpr char kUuid[] = "0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60";
  const struct {
    std::string label;
    bool panel;
    bool extra;
  } cases[] = {
      {"quick-ask", true, false},
      {"quick-ask-" + std::string(kUuid), true, true},
      {"quick-ask-0B7C3A1E2F4D4C6B9A8E1D2C3B4A5F60", true, true},
      {"quick-ask-{" + std::string(kUuid) + "}", true, true},
      {"quick-ask-urn:uuid:" + std::string(kUuid), true, true},
      {"quick-ask-", false, false},
      {"quick-ask-second", false, false},
      {"quick-ask-" + std::string(kUuid) + "-", false, false},
      {"main", false, false},
      {"Quick-ask", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_quick_ask_label(c.label), c.panel) << c.label;
    EXPECT_EQ(is_extra_quick_ask_label(c.label), c.extra) << c.label;
  }
}

class QuickAskTest : public shell::StartedOnServer {
 protected:
  void start_with_monitors(json::object extra = {}) {
    start_on_server(std::move(extra), kPrimary);
    backend_->set_other_monitors({kSecond});
  }

  framework::headless::WindowRecord panel() const { return *backend_->window(kQuickAskLabel); }

  std::vector<framework::headless::EventRecord> events_named(std::string_view name) const {
    std::vector<framework::headless::EventRecord> out;
    for (const auto& event : backend_->events()) {
      if (event.event == name)
        out.push_back(event);
    }
    return out;
  }

  Result<json::value> page(const std::string& command, json::object args = {}) {
    return backend_->invoke(kQuickAskLabel, command, args);
  }

  void lose_focus() {
    backend_->raise(kQuickAskLabel, framework::FocusChanged{false});
    backend_->pump();
  }

  settings::Appearance appearance() const { return {}; }
  std::optional<std::string> server() const { return server_.url(); }

  framework::Window open_extra_panel() {
    framework::WindowOptions options;
    options.webview.label = kExtraPanel;
    options.webview.url = server_.url() + "desktop/quick-ask";
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window) << window.error().message;
    return *window;
  }
};

TEST_F(QuickAskTest, ThePanelIsBuiltHiddenBorderlessAboveOthersAndOutOfTheTaskbar) {
  start_with_monitors({{"appearance", {{"look", "glass"}, {"mode", "dark"}}}});
  const auto record = panel();
  const framework::WindowOptions& options = record.options;
  EXPECT_EQ(record.title, "Hỏi nhanh");
  EXPECT_EQ(record.size, (framework::LogicalSize{680, 64}));
  EXPECT_FALSE(record.visible);
  EXPECT_FALSE(options.decorations);
  EXPECT_TRUE(options.transparent);
  EXPECT_TRUE(options.webview.transparent);
  EXPECT_TRUE(options.always_on_top);
  EXPECT_FALSE(options.always_on_bottom);
  EXPECT_TRUE(options.skip_taskbar);
  EXPECT_FALSE(options.resizable || options.minimizable || options.maximizable);
  EXPECT_EQ(record.theme, framework::Theme::kDark);
  EXPECT_EQ(record.effect, (framework::BackdropEffect{framework::BackdropKind::kAcrylic, 16.0}));
  const auto view = *backend_->webview(kQuickAskLabel);
  EXPECT_EQ(view.url, server_.url() + "desktop/quick-ask");
  EXPECT_EQ(view.data_dir, home_ / "data/com.brisca.tellune/console-webview");
  ASSERT_EQ(view.init_scripts.size(), 1u);
  EXPECT_NE(view.init_scripts[0].find("\"window\":\"quick-ask\""), std::string::npos)
      << view.init_scripts[0];
}

TEST_F(QuickAskTest, ThePanelLandsOnTheMonitorUnderThePointerAFifthDown) {
  start_with_monitors();
  const framework::Window window = *app_->window(kQuickAskLabel);
  struct Case {
    const char* what;
    framework::PhysicalPosition cursor;
    double width;
    framework::LogicalPosition at;
  };
  const Case cases[] = {
      {"second monitor, wide window", {2500, 700}, 1020, {2690, 288}},
      {"second monitor", {1920, 0}, 680, {2860, 288}},
      {"primary monitor", {5, 5}, 680, {620, 216}},
      {"outside every monitor", {-50, 3000}, 680, {620, 216}},
      {"wider than the monitor", {5, 5}, 2000, {-40, 216}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(window.set_size({c.width, 64}));
    backend_->set_cursor_position(c.cursor);
    ASSERT_TRUE(place_quick_ask(*app_, window));
    EXPECT_EQ(panel().position, c.at);
  }
  backend_->set_primary_monitor(std::nullopt);
  backend_->set_other_monitors({});
  const Result<void> placed = place_quick_ask(*app_, window);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message, "No monitor to show quick ask on.");
}

TEST_F(QuickAskTest, TogglingShowsThePanelWithTheContextAndHidesItFocusedOrNot) {
  start_with_monitors();
  backend_->set_cursor_position({2000, 10});
  ASSERT_TRUE(toggle_quick_ask(*app_, server(), appearance()));
  EXPECT_TRUE(panel().visible);
  EXPECT_TRUE(panel().focused);
  EXPECT_EQ(panel().position, (framework::LogicalPosition{2860, 288}));
  const auto shown = events_named("desktop:quick-ask");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].label, kQuickAskLabel);
  EXPECT_EQ(json::serialize(shown[0].payload),
            R"({"app":null,"window":null,"selection":null,"clipboard":null,"files":[],)"
            R"("accessibility":false})");

  // Visible but without the focus.
  const framework::Window window = *app_->window(kQuickAskLabel);
  ASSERT_TRUE(window.hide());
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(panel().visible);
  ASSERT_FALSE(panel().focused);
  ASSERT_TRUE(toggle_quick_ask(*app_, server(), appearance()));
  EXPECT_FALSE(panel().visible);
  EXPECT_EQ(events_named("desktop:quick-ask").size(), 1u);
}

TEST_F(QuickAskTest, FocusLossHidesThePanelUnlessItsPageKeepsItOpen) {
  start_with_monitors();
  const auto shown_then_lose_focus = [&] {
    EXPECT_TRUE(focus_quick_ask(*app_, server(), appearance()));
    EXPECT_TRUE(panel().visible);
    lose_focus();
    return panel().visible;
  };
  EXPECT_FALSE(shown_then_lose_focus());

  ASSERT_EQ(page("set_quick_ask_pinned", {{"pinned", true}}), json::value(nullptr));
  EXPECT_EQ(page("quick_ask_pinned"), json::value(true));
  EXPECT_TRUE(shown_then_lose_focus());
  // The main panel's own stacking stays as built: only additional panels follow the pin.
  EXPECT_TRUE(panel().always_on_top);

  ASSERT_TRUE(page("set_quick_ask_pinned", {{"pinned", false}}));
  EXPECT_FALSE(shown_then_lose_focus());

  ASSERT_TRUE(page("set_quick_ask_picker_open", {{"open", true}}));
  EXPECT_TRUE(shown_then_lose_focus());
  ASSERT_TRUE(page("set_quick_ask_picker_open", {{"open", false}}));
  EXPECT_FALSE(shown_then_lose_focus());

  // Focus gained, and focus lost by another window, leave it alone.
  ASSERT_TRUE(focus_quick_ask(*app_, server(), appearance()));
  backend_->raise(kQuickAskLabel, framework::FocusChanged{true});
  backend_->raise("main", framework::FocusChanged{false});
  backend_->pump();
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(events_named("desktop:quick-focus").size(), 6u);
}

TEST_F(QuickAskTest, ResizeKeepsTheWidthAndClampsTheHeight) {
  start_with_monitors();
  struct Case {
    double height;
    double kept;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{std::nan(""), 64}, {10, 64},    {300, 300},
                        {1000, 560},        {kInf, 560}, {-kInf, 64}};
  const framework::Window window = *app_->window(kQuickAskLabel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    ASSERT_TRUE(resize_quick_ask(window, c.height));
    EXPECT_EQ(panel().size, (framework::LogicalSize{680, c.kept}));
  }
  ASSERT_EQ(page("resize_quick_ask", {{"height", 333}}), json::value(nullptr));
  EXPECT_EQ(panel().size, (framework::LogicalSize{680, 333}));
}

TEST_F(QuickAskTest, HidingHidesTheMainPanelAndClosesAnAdditionalOne) {
  start_with_monitors();
  ASSERT_TRUE(focus_quick_ask(*app_, server(), appearance()));
  ASSERT_EQ(page("hide_quick_ask"), json::value(nullptr));
  EXPECT_FALSE(panel().visible);
  EXPECT_FALSE(panel().destroyed);

  const framework::Window extra = open_extra_panel();
  ASSERT_TRUE(hide_quick_ask(extra));
  backend_->pump();
  EXPECT_FALSE(app_->window(kExtraPanel));
}

TEST_F(QuickAskTest, PanelCommandsTellPanelsByLabelAndRegistration) {
  start_with_monitors();
  // An additional panel without a Panel: the stacking changes, then the flag cannot be kept.
  const framework::Window extra = open_extra_panel();
  const Result<void> pinned = set_quick_ask_pinned(*app_, extra, true);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message, "Quick Ask panel is unavailable");
  EXPECT_TRUE(backend_->window(kExtraPanel)->always_on_top);

  framework::WindowOptions options;
  options.webview.label = "quick-ask-not-a-uuid";
  const framework::Window other = *app_->create_window(std::move(options));
  const Result<bool> asked = quick_ask_pinned(*app_, other);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, "Quick Ask window required");
  for (const Result<void>& refused :
       {set_quick_ask_picker_open(*app_, other, true), set_quick_ask_pinned(*app_, other, true)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Quick Ask window required");
  }
  const Result<bool> from_main = quick_ask_pinned(*app_, *app_->window("main"));
  ASSERT_FALSE(from_main);
  EXPECT_EQ(from_main.error().message, "Quick Ask window required");
}

TEST_F(QuickAskTest, AClosedPanelTakesItsActivityAndFlagsAlong) {
  start_with_monitors();
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  const json::object entry{{"id", kQuickAskConversation}, {"title", "Ask"}, {"path", "/chat"}};
  ASSERT_TRUE(backend_->invoke(kQuickAskLabel, "desktop_activity",
                               {{"entries", json::array{entry}},
                                {"conversationId", kQuickAskConversation},
                                {"origin", origin}}));
  ASSERT_EQ(activity::collect_activity_entries(*app_).size(), 1u);
  ASSERT_TRUE(page("set_quick_ask_pinned", {{"pinned", true}}));

  ASSERT_TRUE(app_->window(kQuickAskLabel)->destroy());
  backend_->pump();
  EXPECT_TRUE(activity::collect_activity_entries(*app_).empty());
  EXPECT_EQ(activity::conversation_for_window(*app_, kQuickAskLabel), std::nullopt);
  EXPECT_TRUE(app_->state<Panels>().lock_ignoring_poison()->by_label.empty());

  // The next action builds a new panel with fresh flags.
  ASSERT_TRUE(focus_quick_ask(*app_, server(), appearance()));
  EXPECT_EQ(page("quick_ask_pinned"), json::value(false));
}

TEST_F(QuickAskTest, DesktopIsFocusedNamesTheFocusedWindowsConversation) {
  start_with_monitors();
  ASSERT_TRUE(app_->window("main")->hide());
  EXPECT_EQ(json::serialize(*backend_->invoke("main", "desktop_is_focused", json::object())),
            R"({"focused":false,"conversation_id":null})");

  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  ASSERT_TRUE(backend_->invoke(
      kQuickAskLabel, "desktop_activity",
      {{"entries", json::array()}, {"conversationId", kQuickAskConversation}, {"origin", origin}}));
  ASSERT_TRUE(focus_quick_ask(*app_, server(), appearance()));
  EXPECT_EQ(json::serialize(*backend_->invoke("main", "desktop_is_focused", json::object())),
            std::string(R"({"focused":true,"conversation_id":")") + kQuickAskConversation + "\"}");

  // The floating character is not one of the windows asked.
  ASSERT_TRUE(app_->window(kQuickAskLabel)->hide());
  ASSERT_TRUE(app_->window("blobby")->focus());
  EXPECT_EQ(desktop_is_focused(*app_)->focused, false);
}

TEST_F(QuickAskTest, WithoutAServerOnlyAnExistingPanelServes) {
  write_settings({});
  start({}, kPrimary);
  ASSERT_FALSE(app_->window(kQuickAskLabel));
  const std::vector<Result<void>> refused = {
      toggle_quick_ask(*app_, std::nullopt, appearance()),
      focus_quick_ask(*app_, std::nullopt, appearance()),
      dictate_quick_ask(*app_, std::nullopt, appearance(), Dictation::kStart),
      dictate_quick_ask(*app_, std::nullopt, appearance(), Dictation::kStop)};
  for (const Result<void>& result : refused) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kNoServer);
  }
  EXPECT_FALSE(app_->window(kQuickAskLabel));

  ASSERT_TRUE(create_quick_ask_window(*app_, server_.url(), appearance()));
  EXPECT_TRUE(toggle_quick_ask(*app_, std::nullopt, appearance()));
  EXPECT_TRUE(panel().visible);
}

TEST_F(QuickAskTest, DictationShowsAHiddenPanelToStartAndOnlyTellsItToStop) {
  start_with_monitors();
  // A stop with no panel builds one, hidden, and tells it.
  ASSERT_TRUE(app_->window(kQuickAskLabel)->destroy());
  backend_->pump();
  ASSERT_TRUE(dictate_quick_ask(*app_, server(), appearance(), Dictation::kStop));
  EXPECT_FALSE(panel().visible);
  EXPECT_TRUE(events_named("desktop:quick-ask").empty());

  ASSERT_TRUE(dictate_quick_ask(*app_, server(), appearance(), Dictation::kStart));
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(events_named("desktop:quick-ask").size(), 1u);
  // Already shown: no second context.
  ASSERT_TRUE(dictate_quick_ask(*app_, server(), appearance(), Dictation::kStart));
  ASSERT_TRUE(dictate_quick_ask(*app_, server(), appearance(), Dictation::kStop));
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(events_named("desktop:quick-ask").size(), 1u);
  std::vector<std::string> said;
  for (const auto& event : events_named("desktop:dictate"))
    said.emplace_back(event.payload.as_string());
  EXPECT_EQ(said, (std::vector<std::string>{"stop", "start", "start", "stop"}));
}

}  // namespace
}  // namespace tellune::companion
