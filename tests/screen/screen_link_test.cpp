// Screen control as the server meets it, through the device link against fake-morvik on a
// real X display: the one-hour consent and its dialog, the overlay window, the stop shortcut
// Ctrl+Alt+Escape pressed on the keyboard, "screen.release" and the take-back of a clean-up,
// with captures and actions that really reach the screen; and no action while the application
// asks the person something.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <future>
#include <iostream>

#include "base/text.hpp"
#include "framework/app_pages.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "platform/credential_store.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/link_state.hpp"
#include "src/app/plugins.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/device/supervisor.hpp"
#include "src/screen/screen_actions.hpp"
#include "src/screen/screen_control.hpp"
#include "tests/support/app_consents.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/held_answers.hpp"
#include "tests/support/input_recorder.hpp"
#include "tests/support/png_file.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/x_client.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::screen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kAllow[] = "Cho phép trong 1 giờ";
constexpr char kRefuse[] = "Không cho phép";
constexpr char kRefusal[] = "The person did not allow you to use their screen.";

// The clicks of the left button a recorder has seen.
std::size_t left_presses(const testing::InputRecorder& recorder) {
  return static_cast<std::size_t>(std::ranges::count(recorder.events(), "press 1"));
}

// A click action as long as one may be, on the recorder's window.
boost::json::object longest_click() {
  return {{"action", {{"action", "click"}, {"x", 40}, {"y", 30}, {"count", kMaxClicks}}}};
}

// How many clicks may still land once a stop is sent: half the longest action. The stop itself is
// checked before every click; what this allows for is the stop's way to the application, through
// the X server or the link and a thread that a loaded machine may leave waiting for a while.
constexpr std::size_t kClicksAfterStop = kMaxClicks / 2;

bool connected(const boost::json::object& status) {
  return status.at("connected").as_bool();
}

class ScreenLinkTest : public ::testing::Test {
 protected:
  ScreenLinkTest() {
    app_.set_server(server_.url());
    app_.app().manage(app::AppDialogs{dialogs_});
    app::Plugins plugins;
    if (auto shortcuts = framework::GlobalShortcuts::open(); shortcuts)
      plugins.global_shortcuts = std::move(*shortcuts);
    app_.app().manage(std::move(plugins));
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    ASSERT_TRUE(app::plugins_of(app_.app()).global_shortcuts);
    auto session = server_.open_session();
    ASSERT_TRUE(app_.device().sessions().save_device_session(
        server_.url(), {session.access_token, session.refresh_token}));
    device::start_device_link(app_.app());
    ASSERT_TRUE(app_.wait_status(connected));
    server_.wait_device();
  }

  boost::json::object call(std::string_view op, boost::json::object args = {}) {
    const std::string id = server_.call(op, std::move(args), "c" + std::to_string(++calls_));
    return server_.result(id);
  }

  std::size_t consent_dialogs() const {
    std::size_t count = 0;
    for (const auto& record : dialogs_->records())
      count += record.title == "Cho phép agent dùng màn hình này?" ? 1 : 0;
    return count;
  }

  bool overlay_up() const { return app_.app().window(kOverlayLabel).has_value(); }

  bool shortcut_registered() const {
    const auto accelerator = framework::parse_accelerator(kStopShortcut);
    return app::plugins_of(app_.app()).global_shortcuts->is_registered(*accelerator);
  }

  // Presses and lets go of Ctrl+Alt+Escape from another program, as a keyboard would: the
  // extension records of Xlib are shared by every connection of a process, and a connection of
  // this one closing while the running action closes its own could free one of them twice.
  void press_stop_shortcut() {
    const testing::ProgramRun pressed = testing::run_program("xdotool", {"key", "ctrl+alt+Escape"});
    ASSERT_EQ(pressed.code, 0) << pressed.err;
  }

  // Runs the headless main thread until `done` holds.
  bool pump_until(const std::function<bool()>& done) { return app_.backend().pump_until(done, 5s); }

  testing_support::XvfbDisplay xvfb_{"1280x800x24"};
  // Opens a question to the person whose answer waits until `held_` lets it go, the way the
  // application asks through its own dialogs: a consent, or the folder chooser when `folder`.
  std::future<bool> ask_person(bool folder = false) {
    held_.hold();
    auto granted = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = granted->get_future();
    if (folder) {
      boost::asio::co_spawn(
          app_.runtime().executor(),
          app::ask_folder(app_.app(), framework::FolderDialog{"Chọn thư mục"}),
          [granted](std::exception_ptr, std::optional<std::filesystem::path> path) {
            granted->set_value(path.has_value());
          });
    } else {
      boost::asio::co_spawn(
          app_.runtime().executor(),
          app::ask_consent(app_.app(), testing::every_consent()[3].dialog),
          [granted](std::exception_ptr, bool allowed) { granted->set_value(allowed); });
    }
    EXPECT_TRUE(testing::wait_until([&] { return held_.holds_one(); }));
    return answer;
  }

  std::size_t screen_consent_waiters() const {
    return app_.app().state<ScreenState>().lock_ignoring_poison()->waiting.size();
  }

  testing::TempDir dir_;
  testing::FakeMorvik server_{dir_ / "morvik"};
  testing::HeldAnswers held_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>(held_.post());
  testing::DeviceApp app_{{.credentials = std::make_shared<platform::MemoryCredentialStore>()}};
  int calls_ = 0;
};

TEST_F(ScreenLinkTest, AnAllowedCaptureAsksOnceShowsTheOverlayAndRegistersTheStopShortcut) {
  dialogs_->script(kAllow);
  const boost::json::object first = call("screen.capture");
  ASSERT_TRUE(first.at("ok").as_bool()) << boost::json::serialize(first);
  const boost::json::object& value = first.at("value").as_object();
  EXPECT_EQ(value.at("width"), 1280);
  EXPECT_EQ(value.at("height"), 800);
  EXPECT_EQ(value.at("platform"), "linux");
  const auto png = testing::decode_base64_png(value.at("data").as_string());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1280);
  EXPECT_EQ(png->height, 800);

  const auto records = dialogs_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "info");
  EXPECT_EQ(records[0].title, "Cho phép agent dùng màn hình này?");
  EXPECT_EQ(records[0].text,
            "Agent của bạn muốn xem màn hình này và dùng chuột, bàn phím. Một khung viền sẽ hiện "
            "khi agent làm việc; nhấn Ctrl+Alt+Escape để dừng bất cứ lúc nào.");
  EXPECT_EQ(records[0].buttons, (std::vector<std::string>{kAllow, kRefuse}));
  EXPECT_EQ(records[0].refuse_button, kRefuse);

  const auto overlay = app_.backend().window(kOverlayLabel);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->options.title, "Tellune đang dùng màn hình này");
  EXPECT_TRUE(overlay->options.maximized);
  EXPECT_TRUE(overlay->options.transparent);
  EXPECT_TRUE(overlay->options.webview.transparent);
  EXPECT_FALSE(overlay->options.decorations);
  EXPECT_TRUE(overlay->options.always_on_top);
  EXPECT_FALSE(overlay->options.always_on_bottom);
  EXPECT_FALSE(overlay->options.focused);
  EXPECT_FALSE(overlay->options.webview.focused);
  EXPECT_TRUE(overlay->options.skip_taskbar);
  EXPECT_FALSE(overlay->options.shadow);
  EXPECT_TRUE(overlay->options.visible);
  EXPECT_TRUE(overlay->ignore_cursor);
  EXPECT_EQ(overlay->options.webview.url, framework::app_page_url("screen-overlay.html"));
  EXPECT_TRUE(shortcut_registered());

  // Within the hour: no second dialog, and the overlay is left as it is.
  EXPECT_TRUE(call("screen.capture").at("ok").as_bool());
  EXPECT_EQ(consent_dialogs(), 1u);
  EXPECT_EQ(app_.app().windows().size(), 2u);
}

TEST_F(ScreenLinkTest, CapturesSentAllAtOnceEachGetTheScreen) {
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i)
    ids.push_back(
        server_.call("screen.capture", boost::json::object{}, "burst" + std::to_string(i)));
  for (const std::string& id : ids) {
    const boost::json::object reply = server_.result(id, std::chrono::seconds(60));
    ASSERT_TRUE(reply.at("ok").as_bool()) << id << ": " << boost::json::serialize(reply);
    const auto png = testing::decode_base64_png(reply.at("value").at("data").as_string());
    ASSERT_TRUE(png) << id;
    EXPECT_EQ(png->width, 1280) << id;
  }
  EXPECT_EQ(consent_dialogs(), 1u);
}

TEST_F(ScreenLinkTest, ARefusalFailsTheCallAndLeavesAnEarlierOverlayUp) {
  dialogs_->script(kRefuse);
  const boost::json::object refused = call("screen.capture");
  EXPECT_FALSE(refused.at("ok").as_bool());
  EXPECT_EQ(refused.at("error"), kRefusal);
  EXPECT_EQ(refused.at("kind"), "denied");
  EXPECT_TRUE(refused.at("value").as_object().empty());
  EXPECT_FALSE(overlay_up());
  EXPECT_FALSE(shortcut_registered());

  // A grant that has lapsed leaves its overlay; a refusal then keeps it.
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  grant_screen_until(app_.app(), Clock::now());
  dialogs_->script(kRefuse);
  EXPECT_EQ(call("screen.act", {{"action", {{"action", "move"}, {"x", 1}, {"y", 1}}}}).at("error"),
            kRefusal);
  EXPECT_EQ(consent_dialogs(), 3u);
  EXPECT_TRUE(overlay_up());
  EXPECT_TRUE(shortcut_registered());

  // A dialog closed without an answer counts as a refusal.
  EXPECT_EQ(call("screen.capture").at("error"), kRefusal);
}

TEST_F(ScreenLinkTest, ReleaseTakesTheOverlayDownButKeepsTheGrant) {
  // Never granted: still answered at once, with no dialog.
  const boost::json::object released = call("screen.release");
  EXPECT_TRUE(released.at("ok").as_bool());
  EXPECT_TRUE(released.at("value").as_object().empty());
  EXPECT_EQ(consent_dialogs(), 0u);

  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  ASSERT_TRUE(call("screen.release").at("ok").as_bool());
  EXPECT_TRUE(pump_until([&] { return !overlay_up(); }));
  EXPECT_FALSE(shortcut_registered());
  EXPECT_TRUE(screen_grant_active(app_.app()));

  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  EXPECT_EQ(consent_dialogs(), 1u);
  EXPECT_TRUE(overlay_up());
  EXPECT_TRUE(shortcut_registered());
}

TEST_F(ScreenLinkTest, TheStopShortcutTakesControlBackAndAsksAgainNextTime) {
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  press_stop_shortcut();
  EXPECT_TRUE(pump_until([&] { return !overlay_up() && !screen_grant_active(app_.app()); }));
  EXPECT_FALSE(shortcut_registered());

  // No longer registered: a second press does nothing at all.
  press_stop_shortcut();
  app_.backend().pump_until([] { return false; }, 200ms);

  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  EXPECT_EQ(consent_dialogs(), 2u);
  EXPECT_TRUE(overlay_up());
  EXPECT_TRUE(shortcut_registered());
}

TEST_F(ScreenLinkTest, AnUnknownScreenOperationIsRefusedAfterConsentAndOverlay) {
  dialogs_->script(kAllow);
  const boost::json::object zoom = call("screen.zoom");
  EXPECT_EQ(zoom.at("error"), "This app does not do screen.zoom yet. Update Tellune.");
  EXPECT_EQ(zoom.at("kind"), "denied");
  EXPECT_EQ(consent_dialogs(), 1u);
  EXPECT_TRUE(overlay_up());
  EXPECT_TRUE(screen_grant_active(app_.app()));
}

TEST_F(ScreenLinkTest, ActionsReachTheScreenAndUnreadableOnesAreRefused) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  const boost::json::object clicked =
      call("screen.act", {{"action", {{"action", "click"}, {"x", 40}, {"y", 30}}}});
  EXPECT_TRUE(clicked.at("ok").as_bool()) << boost::json::serialize(clicked);
  EXPECT_TRUE(clicked.at("value").as_object().empty());
  recorder.settle();
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"motion 40 30", "press 1", "release 1"}));

  const boost::json::object unreadable =
      call("screen.act", {{"action", {{"action", "click"}, {"x", 1.5}, {"y", 3}}}});
  EXPECT_EQ(unreadable.at("kind"), "denied");
  EXPECT_THAT(std::string(unreadable.at("error").as_string()),
              HasSubstr("This app does not know that action: "));
  const boost::json::object missing = call("screen.act");
  EXPECT_THAT(std::string(missing.at("error").as_string()),
              HasSubstr("This app does not know that action: "));
  const boost::json::object no_key =
      call("screen.act", {{"action", {{"action", "key"}, {"keys", "ctrl+foo"}}}});
  EXPECT_EQ(no_key.at("error"), "foo is not a key this app knows.");
  EXPECT_EQ(no_key.at("kind"), "denied");
}

TEST_F(ScreenLinkTest, TheStopShortcutStopsARunningClickActionAndTheNextCallAsksAgain) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  const std::string id = server_.call("screen.act", longest_click(), "long");
  ASSERT_TRUE(recorder.wait_events(3));  // the move and the first press
  press_stop_shortcut();
  const std::size_t at_stop = left_presses(recorder);
  const boost::json::object stopped = server_.result(id);
  EXPECT_EQ(stopped.at("error"), kStoppedAction);
  EXPECT_EQ(stopped.at("kind"), "denied");
  recorder.settle();
  EXPECT_LE(left_presses(recorder) - at_stop, kClicksAfterStop);
  EXPECT_LT(left_presses(recorder), kMaxClicks);
  // Every press was let go again.
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(recorder.events(), "release 1")),
            left_presses(recorder));

  EXPECT_TRUE(pump_until([&] { return !overlay_up(); }));
  dialogs_->script(kAllow);
  EXPECT_TRUE(call("screen.act", {{"action", {{"action", "move"}, {"x", 2}, {"y", 2}}}})
                  .at("ok")
                  .as_bool());
  EXPECT_EQ(consent_dialogs(), 2u);
}

TEST_F(ScreenLinkTest, ScreenCallsThatFindTheConsentOpenWaitForItsAnswerWithoutASecondDialog) {
  for (const char* answer : {kRefuse, kAllow}) {
    SCOPED_TRACE(answer);
    take_back_screen(app_.app());
    const std::size_t before = consent_dialogs();
    held_.hold();
    dialogs_->script(answer);
    const std::string first = server_.call("screen.capture", {}, "first" + std::string(answer));
    ASSERT_TRUE(testing::wait_until([&] { return held_.holds_one(); }));
    const std::string second = server_.call("screen.capture", {}, "second" + std::string(answer));
    ASSERT_TRUE(testing::wait_until([&] { return screen_consent_waiters() == 2; }));
    // An action is not even held for the answer: the person is being asked.
    EXPECT_EQ(
        call("screen.act", {{"action", {{"action", "move"}, {"x", 3}, {"y", 3}}}}).at("error"),
        kPersonAnswering);
    ASSERT_TRUE(held_.release());
    const bool allowed = std::string_view(answer) == kAllow;
    for (const std::string& id : {first, second}) {
      const boost::json::object reply = server_.result(id);
      EXPECT_EQ(reply.at("ok").as_bool(), allowed) << id << ": " << boost::json::serialize(reply);
      if (!allowed) {
        EXPECT_EQ(reply.at("error"), kRefusal) << id;
      }
    }
    EXPECT_EQ(consent_dialogs(), before + 1);
    EXPECT_EQ(screen_grant_active(app_.app()), allowed);
  }
}

// The person allows a request that no longer stands: it grants nothing.
TEST_F(ScreenLinkTest, AnAllowAfterTheAskingCallWasCancelledGrantsNothing) {
  held_.hold();
  dialogs_->script(kAllow);
  const std::string id = server_.call("screen.capture", {}, "cancelled");
  ASSERT_TRUE(testing::wait_until([&] { return held_.holds_one(); }));
  server_.cancel(id);
  // Frames are read in order: once this is answered, the cancel has been carried out.
  EXPECT_TRUE(call("system.info").at("ok").as_bool());
  ASSERT_TRUE(held_.release());
  EXPECT_TRUE(pump_until([&] { return screen_consent_waiters() == 0; }));
  EXPECT_FALSE(screen_grant_active(app_.app()));
  // The next call asks again.
  dialogs_->script(kRefuse);
  EXPECT_EQ(call("screen.capture").at("error"), kRefusal);
  EXPECT_EQ(consent_dialogs(), 2u);
}

TEST_F(ScreenLinkTest, WhileTheAppAsksThePersonEveryActionIsRefusedBeforeAnyInput) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  const boost::json::array actions = {
      {{"action", "click"}, {"x", 40}, {"y", 30}},
      {{"action", "key"}, {"keys", "shift+Tab"}},
      {{"action", "key"}, {"keys", "Return"}},
      {{"action", "key"}, {"keys", "space"}},
      {{"action", "type"}, {"text", "/"}},
      {{"action", "move"}, {"x", 5}, {"y", 5}},
      {{"action", "drag"}, {"x", 5}, {"y", 5}, {"to_x", 50}, {"to_y", 50}},
      {{"action", "scroll"}, {"x", 5}, {"y", 5}, {"direction", "down"}},
  };
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the folder chooser" : "a consent");
    recorder.clear();
    std::future<bool> answer = ask_person(folder);
    for (const boost::json::value& action : actions) {
      const boost::json::object refused = call("screen.act", {{"action", action}});
      EXPECT_EQ(refused.at("error"), kPersonAnswering) << boost::json::serialize(action);
      EXPECT_EQ(refused.at("kind"), "denied");
    }
    // The agent may still look.
    EXPECT_TRUE(call("screen.capture").at("ok").as_bool());
    recorder.settle();
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(held_.release());
    EXPECT_FALSE(answer.get());
    // Answered, the question no longer holds the agent back.
    EXPECT_TRUE(call("screen.act", {{"action", actions[0]}}).at("ok").as_bool());
  }
}

TEST_F(ScreenLinkTest, AnActionRunningWhenTheAppAsksThePersonStopsBeforeItsNextStep) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  const std::string id = server_.call("screen.act", longest_click(), "long");
  ASSERT_TRUE(recorder.wait_events(3));  // the move and the first press
  std::future<bool> answer = ask_person();
  const std::size_t at_question = left_presses(recorder);
  const boost::json::object stopped = server_.result(id);
  EXPECT_EQ(stopped.at("error"), kPersonAnswering);
  EXPECT_EQ(stopped.at("kind"), "denied");
  recorder.settle();
  EXPECT_LE(left_presses(recorder) - at_question, kClicksAfterStop);
  EXPECT_LT(left_presses(recorder), kMaxClicks);
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(recorder.events(), "release 1")),
            left_presses(recorder));
  ASSERT_TRUE(held_.release());
  EXPECT_FALSE(answer.get());
  // The grant stays: the agent goes on once the person has answered.
  EXPECT_TRUE(screen_grant_active(app_.app()));
}

// The agent holds Shift and goes on pressing keys the layout lacks, on a layout with one key
// left free: each key is lent to its character in turn, and taken back once clients have read
// it, so that the combination takes seconds. The person presses Ctrl+Alt+Escape with the
// agent's Shift down: from then on no key of the agent's may go down but the one already on its
// way, and every key it held comes up.
TEST_F(ScreenLinkTest, CtrlAltEscapeStopsALongKeyCombinationThatHoldsShift) {
  testing::OtherClient person(std::getenv("DISPLAY"));
  person.use_up_free_keys(1);
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  std::string keys = "shift";
  for (char32_t letter = U'а'; letter < U'а' + kMaxKeys - 1; ++letter)
    keys += "+" + to_utf8(std::u32string(1, letter));
  const std::string id = server_.call(
      "screen.act",
      boost::json::object{{"action", boost::json::object{{"action", "key"}, {"keys", keys}}}},
      "keys");
  // Shift and the first letter.
  ASSERT_TRUE(recorder.wait_events(2, 30s));
  person.chord({"Control_L", "Alt_L", "Escape"});
  const boost::json::object stopped = server_.result(id, 60s);
  EXPECT_EQ(stopped.at("error"), kStoppedAction) << boost::json::serialize(stopped);
  EXPECT_EQ(stopped.at("kind"), "denied");
  recorder.settle(1s);

  const std::vector<std::string> events = recorder.events();
  const auto the_stop = std::ranges::find(events, "key_press Control_L");
  ASSERT_NE(the_stop, events.end());
  const auto agents = [](const std::string& event) {
    return event.find("Control_L") == std::string::npos && event.find("Alt_L") == std::string::npos;
  };
  const auto presses_of_agent = [&](auto from, auto to) {
    return std::count_if(from, to, [&](const std::string& event) {
      return event.starts_with("key_press") && agents(event);
    });
  };
  const auto pressed_before = presses_of_agent(events.begin(), the_stop);
  const auto pressed_after = presses_of_agent(the_stop, events.end());
  std::cout << "agent keys before the stop: " << pressed_before << ", after it: " << pressed_after
            << "\n";
  EXPECT_GE(pressed_before, 1);
  EXPECT_LE(pressed_after, 1);
  EXPECT_LT(pressed_before + pressed_after, static_cast<std::ptrdiff_t>(kMaxKeys));
  EXPECT_EQ(std::ranges::count_if(events,
                                  [&](const std::string& event) {
                                    return event.starts_with("key_release") && agents(event);
                                  }),
            pressed_before + pressed_after);
  EXPECT_TRUE(pump_until([&] { return !overlay_up(); }));
  EXPECT_FALSE(screen_grant_active(app_.app()));
}

TEST_F(ScreenLinkTest, TheServersCancelStopsARunningActionAndKeepsTheGrant) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  const std::string id = server_.call("screen.act", longest_click(), "long");
  ASSERT_TRUE(recorder.wait_events(3));
  server_.cancel(id);
  const std::size_t at_cancel = left_presses(recorder);
  recorder.settle();
  EXPECT_LE(left_presses(recorder) - at_cancel, kClicksAfterStop);
  EXPECT_LT(left_presses(recorder), kMaxClicks);
  EXPECT_TRUE(screen_grant_active(app_.app()));
  EXPECT_TRUE(call("screen.act", {{"action", {{"action", "move"}, {"x", 2}, {"y", 2}}}})
                  .at("ok")
                  .as_bool());
  EXPECT_EQ(consent_dialogs(), 1u);
}

// The longest text an action may type: stopped, it is cut between two characters.
TEST_F(ScreenLinkTest, AStopOrACancelCutsATextShortBetweenCharacters) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  const boost::json::object longest = {
      {"action", {{"action", "type"}, {"text", std::string(kMaxTypedCharacters, 'a')}}}};
  for (const bool by_shortcut : {true, false}) {
    SCOPED_TRACE(by_shortcut ? "the stop shortcut" : "the server's cancel");
    recorder.clear();
    if (!screen_grant_active(app_.app()))
      dialogs_->script(kAllow);
    const std::string id = server_.call("screen.act", longest, by_shortcut ? "stop" : "cancel");
    ASSERT_TRUE(recorder.wait_events(2));
    if (by_shortcut)
      press_stop_shortcut();
    else
      server_.cancel(id);
    const auto typed = [&] {
      return static_cast<std::size_t>(std::ranges::count(recorder.events(), "key_press a"));
    };
    const std::size_t at_stop = typed();
    if (by_shortcut) {
      const boost::json::object stopped = server_.result(id);
      EXPECT_EQ(stopped.at("error"), kStoppedAction);
      EXPECT_EQ(stopped.at("kind"), "denied");
    }
    recorder.settle();
    EXPECT_LE(typed() - at_stop, kMaxTypedCharacters / 2);
    EXPECT_LT(typed(), kMaxTypedCharacters);
    if (by_shortcut) {
      EXPECT_TRUE(pump_until([&] { return !overlay_up(); }));
    }
  }
}

TEST_F(ScreenLinkTest, ActionsBeyondTheBoundsAreRefusedBeforeAnyInput) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  const boost::json::object clicks =
      call("screen.act",
           {{"action", {{"action", "click"}, {"x", 40}, {"y", 30}, {"count", kMaxClicks + 1}}}});
  EXPECT_EQ(clicks.at("error"), "A click action may click at most 100 times.");
  EXPECT_EQ(clicks.at("kind"), "denied");
  const boost::json::object notches = call("screen.act", {{"action",
                                                           {{"action", "scroll"},
                                                            {"x", 40},
                                                            {"y", 30},
                                                            {"direction", "down"},
                                                            {"amount", -2147483647 - 1}}}});
  EXPECT_EQ(notches.at("error"),
            "A scroll action may turn the wheel at most 100 notches either way.");
  const boost::json::object text =
      call("screen.act",
           {{"action", {{"action", "type"}, {"text", std::string(kMaxTypedCharacters + 1, 'a')}}}});
  EXPECT_EQ(text.at("error"), "A type action may type at most 10000 characters.");
  EXPECT_EQ(text.at("kind"), "denied");
  recorder.settle();
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ScreenLinkTest, AnActionWhoseArgumentsRepeatAMemberIsRefusedAndNothingMoves) {
  testing::InputRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.act", {{"action", {{"action", "move"}, {"x", 5}, {"y", 5}}}})
                  .at("ok")
                  .as_bool());
  recorder.settle();
  recorder.clear();
  server_.send_text(R"({"type":"call","id":"twice","op":"screen.act",)"
                    R"("args":{"action":{"action":"move","x":10,"x":700,"y":5}}})");
  const boost::json::object refused = server_.result("twice");
  EXPECT_FALSE(refused.at("ok").as_bool());
  EXPECT_EQ(refused.at("kind"), "denied");
  EXPECT_THAT(std::string(refused.at("error").as_string()),
              HasSubstr("The call's arguments cannot be read: duplicate field `x`"));
  recorder.settle();
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ScreenLinkTest, AStopShortcutHeldElsewhereIsToldInTheDialogAndTheOverlay) {
  testing::OtherClient other(std::getenv("DISPLAY"));
  other.grab("Escape", testing::kXControlMask | testing::kXAltMask);
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  const auto records = dialogs_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, screen_consent_dialog(StopShortcut::kHeld).text);
  EXPECT_THAT(records[0].text, HasSubstr("“Lấy lại quyền điều khiển màn hình”"));
  EXPECT_THAT(records[0].text, HasSubstr("Ctrl+Alt+Escape"));
  EXPECT_FALSE(shortcut_registered());
  const auto overlay = app_.backend().window(kOverlayLabel);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->options.webview.url,
            framework::app_page_url("screen-overlay.html?stop=unavailable"));
}

TEST_F(ScreenLinkTest, TakingBackClearsTheGrantTheOverlayAndTheShortcut) {
  dialogs_->script(kAllow);
  ASSERT_TRUE(call("screen.capture").at("ok").as_bool());
  app::upward_hooks(app_.app()).take_back_screen(app_.app());
  EXPECT_TRUE(pump_until([&] { return !overlay_up(); }));
  EXPECT_FALSE(screen_grant_active(app_.app()));
  EXPECT_FALSE(shortcut_registered());
}

TEST(ScreenGrant, TheGrantLapsesAtItsDeadline) {
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(grant_active_at(std::nullopt, now));
  EXPECT_TRUE(grant_active_at(now + 1ns, now));
  EXPECT_FALSE(grant_active_at(now, now));
  EXPECT_FALSE(grant_active_at(now - 1s, now));
}

}  // namespace
}  // namespace tellune::screen
