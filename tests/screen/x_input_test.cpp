// Screen actions on a real X server: a full-screen client records what reaches it, in order,
// as an application under the agent's pointer would see it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/screen/screen_actions.hpp"
#include "tests/support/input_recorder.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::screen {
namespace {

using ::testing::ElementsAreArray;

class XInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    recorder_.emplace();
    ASSERT_TRUE(recorder_->ok());
  }

  // Performs the action and answers what the client saw of it.
  std::vector<std::string> act(std::string_view action_text) {
    recorder_->clear();
    const Result<Action> action = read_screen_action(action_text);
    EXPECT_TRUE(action) << action.error().message;
    const Result<void> done = perform_screen_action(*action);
    EXPECT_TRUE(done) << action_text << ": " << done.error().message;
    recorder_->settle();
    return recorder_->events();
  }

  testing_support::XvfbDisplay xvfb_{"1280x800x24"};
  std::optional<testing::InputRecorder> recorder_;
};

struct EventCase {
  std::string action;
  std::vector<std::string> events;
};

TEST_F(XInputTest, EveryKindOfActionReachesTheClientInOrder) {
  const std::vector<EventCase> cases = {
      {R"({"action":"click","x":10,"y":20})", {"motion 10 20", "press 1", "release 1"}},
      {R"({"action":"click","x":30,"y":40,"button":"right","count":2})",
       {"motion 30 40", "press 3", "release 3", "press 3", "release 3"}},
      {R"({"action":"click","x":50,"y":60,"button":"middle","count":0})", {"motion 50 60"}},
      {R"({"action":"move","x":700,"y":500})", {"motion 700 500"}},
      {R"({"action":"drag","x":100,"y":110,"to_x":300,"to_y":310})",
       {"motion 100 110", "press 1", "motion 300 310", "release 1"}},
      {R"({"action":"scroll","x":5,"y":6,"direction":"down"})",
       {"motion 5 6", "press 5", "release 5", "press 5", "release 5", "press 5", "release 5"}},
      {R"({"action":"scroll","x":7,"y":8,"direction":"up","amount":-1})",
       {"motion 7 8", "press 5", "release 5"}},
      {R"({"action":"scroll","x":9,"y":10,"direction":"up","amount":1})",
       {"motion 9 10", "press 4", "release 4"}},
      {R"({"action":"scroll","x":11,"y":12,"direction":"left","amount":1})",
       {"motion 11 12", "press 6", "release 6"}},
      {R"({"action":"scroll","x":13,"y":14,"direction":"right","amount":2})",
       {"motion 13 14", "press 7", "release 7", "press 7", "release 7"}},
      {R"({"action":"key","keys":"ctrl+shift+t"})",
       {"key_press Control_L", "key_press Shift_L", "key_press t", "key_release t",
        "key_release Shift_L", "key_release Control_L"}},
      {R"({"action":"key","keys":"alt+F4"})",
       {"key_press Alt_L", "key_press F4", "key_release F4", "key_release Alt_L"}},
      {R"({"action":"key","keys":"super+Escape"})",
       {"key_press Super_L", "key_press Escape", "key_release Escape", "key_release Super_L"}},
      {R"({"action":"key","keys":"PageDown"})", {"key_press Next", "key_release Next"}},
  };
  for (const EventCase& c : cases)
    EXPECT_THAT(act(c.action), ElementsAreArray(c.events)) << c.action;
}

TEST_F(XInputTest, TextIsTypedExactlyWhateverTheLayoutLacks) {
  const std::vector<std::string> texts = {
      "Hello, World! 123",
      "a\tb\nc",
      "Tiếng Việt: Đường phố Hà Nội, ạ ặ ữ ỹ",
      "emoji 😀🎉 và ký tự ₫",
      // More characters the layout lacks than it has free keys: they are lent in turns.
      "ăâđêôơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ",
  };
  for (const std::string& text : texts) {
    recorder_->clear();
    boost::json::object action{{"action", "type"}, {"text", text}};
    const Result<Action> read = read_screen_action(boost::json::value(action));
    ASSERT_TRUE(read);
    const Result<void> done = perform_screen_action(*read);
    ASSERT_TRUE(done) << done.error().message;
    recorder_->settle();
    EXPECT_EQ(recorder_->typed(), text);
  }
}

TEST_F(XInputTest, ACharacterKeyTheLayoutLacksIsStillPressed) {
  const std::vector<std::string> events = act(R"({"action":"key","keys":"ctrl+ư"})");
  EXPECT_THAT(events, ElementsAreArray({"key_press Control_L", "key_press uhorn",
                                        "key_release uhorn", "key_release Control_L"}));
}

}  // namespace
}  // namespace tellune::screen
