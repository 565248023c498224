#include "framework/plugins/global_shortcut.hpp"

#include <gtest/gtest.h>

// Xlib's macros (None, Bool, Status) break GoogleTest's headers when they come first.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <condition_variable>
#include <deque>

#include "tests/support/wait_until.hpp"
#include "tests/support/x_client.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::framework {
namespace {

using namespace std::chrono_literals;

Accelerator accelerator(std::string_view text) {
  return *parse_accelerator(text);
}

// What the handlers heard, in order: "<name> pressed" or "<name> released".
class Heard {
 public:
  GlobalShortcuts::Handler handler(std::string name) {
    return [this, name](KeyState state) {
      std::lock_guard lock(mutex_);
      lines_.push_back(name + (state == KeyState::kPressed ? " pressed" : " released"));
      changed_.notify_all();
    };
  }
  std::string next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !lines_.empty(); }))
      return "<nothing>";
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
};

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    auto opened = GlobalShortcuts::open();
    ASSERT_TRUE(opened) << opened.error().message;
    shortcuts_ = std::move(*opened);
    // A second shortcut whose firing shows that nothing else came before it.
    ASSERT_TRUE(
        shortcuts_->register_shortcut(accelerator("Ctrl+Alt+Escape"), heard_.handler("stop")));
  }

  void expect_nothing_more() {
    other_.chord({"Control_L", "Alt_L", "Escape"});
    EXPECT_EQ(heard_.next(), "stop pressed");
    EXPECT_EQ(heard_.next(), "stop released");
  }

  testing_support::XvfbDisplay xvfb_;
  testing::OtherClient other_{xvfb_.name()};
  Heard heard_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

TEST_F(GlobalShortcutsTest, FiresOnPressAndOnRelease) {
  ASSERT_TRUE(
      shortcuts_->register_shortcut(accelerator("CmdOrCtrl+Shift+O"), heard_.handler("open")));
  other_.chord({"Control_L", "Shift_L", "o"});
  EXPECT_EQ(heard_.next(), "open pressed");
  EXPECT_EQ(heard_.next(), "open released");
  // Other modifiers, or none, are another combination.
  other_.chord({"Control_L", "o"});
  other_.tap("o");
  expect_nothing_more();
}

TEST_F(GlobalShortcutsTest, FiresWithNumLockAndCapsLockOn) {
  ASSERT_TRUE(shortcuts_->register_shortcut(accelerator("Alt+Space"), heard_.handler("quick")));
  other_.tap("Num_Lock");
  other_.chord({"Alt_L", "space"});
  EXPECT_EQ(heard_.next(), "quick pressed");
  EXPECT_EQ(heard_.next(), "quick released");
  other_.tap("Caps_Lock");
  other_.chord({"Alt_L", "space"});
  EXPECT_EQ(heard_.next(), "quick pressed");
  EXPECT_EQ(heard_.next(), "quick released");
}

TEST_F(GlobalShortcutsTest, AHeldKeyPressesOnceAndReleasesWhenLetGoAfterTheModifiers) {
  ASSERT_TRUE(
      shortcuts_->register_shortcut(accelerator("Alt+Shift+Space"), heard_.handler("dictate")));
  other_.key("Alt_L", true);
  other_.key("Shift_L", true);
  other_.key("space", true);
  other_.key("space", true);  // repeat while held
  other_.key("Shift_L", false);
  other_.key("Alt_L", false);
  other_.key("space", false);
  EXPECT_EQ(heard_.next(), "dictate pressed");
  EXPECT_EQ(heard_.next(), "dictate released");
  expect_nothing_more();
}

TEST_F(GlobalShortcutsTest, AKeyHeldByAnotherClientIsReportedAsTakenAndLeftAlone) {
  other_.grab("a", ControlMask | ShiftMask);
  const auto taken =
      shortcuts_->register_shortcut(accelerator("CmdOrCtrl+Shift+A"), heard_.handler("shot"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "another application holds it");
  EXPECT_FALSE(shortcuts_->is_registered(accelerator("Ctrl+Shift+A")));

  // Once the other client lets go, the combination can be taken, with none of the variants left
  // over from the failed attempt.
  other_.ungrab("a", ControlMask | ShiftMask);
  ASSERT_TRUE(
      shortcuts_->register_shortcut(accelerator("CmdOrCtrl+Shift+A"), heard_.handler("shot")));
  other_.chord({"Control_L", "Shift_L", "a"});
  EXPECT_EQ(heard_.next(), "shot pressed");
  EXPECT_EQ(heard_.next(), "shot released");
}

TEST_F(GlobalShortcutsTest, UnregisteringReleasesTheGrab) {
  const Accelerator open = accelerator("Ctrl+Shift+O");
  ASSERT_TRUE(shortcuts_->register_shortcut(open, heard_.handler("open")));
  const auto twice =
      shortcuts_->register_shortcut(accelerator("CmdOrCtrl+Shift+O"), heard_.handler("again"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "it is registered already");

  ASSERT_TRUE(shortcuts_->unregister(open));
  EXPECT_FALSE(shortcuts_->is_registered(open));
  EXPECT_EQ(shortcuts_->unregister(open).error().message, "it is not registered");
  other_.chord({"Control_L", "Shift_L", "o"});
  expect_nothing_more();
  // Another client may take it now.
  other_.grab("o", ControlMask | ShiftMask);
  EXPECT_FALSE(shortcuts_->register_shortcut(open, heard_.handler("open")));
}

// The session ending takes the X server away under a running application: Xlib's default
// would end the whole process from the event thread, and a lost connection stays locked for
// the thread that noticed, so any later call from another thread would wait forever.
TEST(GlobalShortcutsLostServer, TheShortcutsEndWithTheServerAndTheProcessGoesOn) {
  testing_support::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  auto opened = GlobalShortcuts::open();
  ASSERT_TRUE(opened) << opened.error().message;
  const std::unique_ptr<GlobalShortcuts> shortcuts = std::move(*opened);
  const Accelerator stop = accelerator("Ctrl+Alt+Escape");
  ASSERT_TRUE(shortcuts->register_shortcut(stop, [](KeyState) {}));

  xvfb.stop();
  EXPECT_TRUE(testing::wait_until([&] { return !shortcuts->is_registered(stop); }, 10s));
  const auto again = shortcuts->register_shortcut(accelerator("Ctrl+Shift+O"), [](KeyState) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the X display went away");
  EXPECT_TRUE(shortcuts->unregister(stop));
}

}  // namespace
}  // namespace tellune::framework
