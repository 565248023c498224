// Reading screen actions and carrying them out, against an input device that records every
// step and fails where a case says: the order of the steps of each action, what a failed step
// leaves held, and the key names and combinations.

#include "src/screen/screen_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace tellune::screen {
namespace {

using platform::Key;
using platform::NamedKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string key_text(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key))
    return "named" + std::to_string(static_cast<int>(*named));
  return to_utf8(std::u32string(1, std::get<char32_t>(key)));
}

// Records every step as text and fails the step whose text starts with `failing`.
class RecordedDevice final : public platform::InputDevice {
 public:
  struct Shared {
    std::vector<std::string> steps;
    std::string failing;
  };
  explicit RecordedDevice(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Result<void> move_to(int x, int y) override {
    return step("move " + std::to_string(x) + " " + std::to_string(y));
  }
  Result<void> button(platform::MouseButton button, bool down) override {
    const char* name = button == platform::MouseButton::kLeft     ? "left"
                       : button == platform::MouseButton::kMiddle ? "middle"
                                                                  : "right";
    return step(std::string(down ? "down " : "up ") + name);
  }
  Result<void> wheel(bool vertical, std::int64_t notches) override {
    return step(std::string(vertical ? "wheel vertical " : "wheel horizontal ") +
                std::to_string(notches));
  }
  Result<void> key(const Key& key, bool down) override {
    return step(std::string(down ? "key down " : "key up ") + key_text(key));
  }
  // One step for what was typed before `stopped` said so.
  Result<void> type(std::u32string_view text, const std::function<bool()>& stopped) override {
    std::u32string typed;
    for (const char32_t c : text) {
      if (stopped && stopped())
        break;
      typed += c;
    }
    return step("type " + to_utf8(typed));
  }

 private:
  Result<void> step(std::string text) {
    const bool fails = !shared_->failing.empty() && text.starts_with(shared_->failing);
    shared_->steps.push_back(std::move(text));
    if (fails)
      return fail("the device broke");
    return {};
  }
  std::shared_ptr<Shared> shared_;
};

struct Performed {
  Result<void> outcome;
  std::vector<std::string> steps;
};

Performed perform(std::string_view action_text, std::string failing = {},
                  const StopCheck& stopped = {}) {
  auto shared = std::make_shared<RecordedDevice::Shared>();
  shared->failing = std::move(failing);
  const Result<Action> action = read_screen_action(action_text);
  EXPECT_TRUE(action) << action_text << ": " << action.error().message;
  if (!action)
    return {fail("unreadable"), {}};
  Result<void> outcome = perform_screen_action(
      *action,
      [shared]() -> Result<platform::Input> {
        return platform::Input(std::make_unique<RecordedDevice>(shared));
      },
      stopped);
  return {std::move(outcome), shared->steps};
}

std::string named(NamedKey key) {
  return key_text(key);
}

struct OrderCase {
  std::string action;
  std::vector<std::string> steps;
};

TEST(ScreenActions, EachKindSendsItsStepsInOrder) {
  const std::string ctrl = named(NamedKey::kControl);
  const std::string shift = named(NamedKey::kShift);
  const std::vector<OrderCase> cases = {
      {R"({"action":"click","x":10,"y":20})", {"move 10 20", "down left", "up left"}},
      {R"({"action":"click","x":10,"y":20,"count":0})", {"move 10 20"}},
      {R"({"action":"click","x":1,"y":2,"count":2,"button":"right"})",
       {"move 1 2", "down right", "up right", "down right", "up right"}},
      {R"({"action":"click","x":1,"y":2,"button":"middle"})",
       {"move 1 2", "down middle", "up middle"}},
      {R"({"action":"move","x":-5,"y":7})", {"move -5 7"}},
      {R"({"action":"drag","x":1,"y":2,"to_x":30,"to_y":40})",
       {"move 1 2", "down left", "move 30 40", "up left"}},
      {R"({"action":"scroll","x":0,"y":0,"direction":"down"})", {"move 0 0", "wheel vertical -3"}},
      {R"({"action":"scroll","x":0,"y":0,"direction":"up","amount":-1})",
       {"move 0 0", "wheel vertical -1"}},
      {R"({"action":"scroll","x":0,"y":0,"direction":"up","amount":2})",
       {"move 0 0", "wheel vertical 2"}},
      {R"({"action":"scroll","x":0,"y":0,"direction":"left","amount":1})",
       {"move 0 0", "wheel horizontal -1"}},
      {R"({"action":"scroll","x":0,"y":0,"direction":"right","amount":0})",
       {"move 0 0", "wheel horizontal 0"}},
      {R"({"action":"type","text":"a\tb"})", {"type a\tb"}},
      {R"({"action":"key","keys":"ctrl+shift+t"})",
       {"key down " + ctrl, "key down " + shift, "key down t", "key up t", "key up " + shift,
        "key up " + ctrl}},
      {R"({"action":"key","keys":"Ctrl + C"})",
       {"key down " + ctrl, "key down c", "key up c", "key up " + ctrl}},
      {R"({"action":"key","keys":"ctrl++c"})",
       {"key down " + ctrl, "key down c", "key up c", "key up " + ctrl}},
      {R"({"action":"key","keys":"ctrl+ctrl+x"})",
       {"key down " + ctrl, "key down " + ctrl, "key down x", "key up x", "key up " + ctrl,
        "key up " + ctrl}},
  };
  for (const OrderCase& c : cases) {
    const Performed performed = perform(c.action);
    EXPECT_TRUE(performed.outcome) << c.action;
    EXPECT_EQ(performed.steps, c.steps) << c.action;
  }
}

struct FailureCase {
  std::string action;
  std::string failing;
  std::vector<std::string> steps;
};

// Whatever step fails, every button and key the action pressed comes up again, the failed
// step's error reaches the server, and nothing after it runs.
TEST(ScreenActions, AFailedStepEndsTheActionAndReleasesWhatItHeld) {
  const std::string ctrl = named(NamedKey::kControl);
  const std::string alt = named(NamedKey::kAlt);
  const std::vector<FailureCase> cases = {
      // The end of a drag cannot be reached: the left button must not stay down.
      {R"({"action":"drag","x":1,"y":2,"to_x":3,"to_y":4})",
       "move 3 4",
       {"move 1 2", "down left", "move 3 4", "up left"}},
      {R"({"action":"drag","x":1,"y":2,"to_x":3,"to_y":4})",
       "down left",
       {"move 1 2", "down left"}},
      {R"({"action":"click","x":1,"y":2,"count":3})",
       "up left",
       {"move 1 2", "down left", "up left", "up left"}},
      {R"({"action":"click","x":1,"y":2})", "move", {"move 1 2"}},
      // The last key's click fails: the leading keys come up in reverse, then the error.
      {R"({"action":"key","keys":"ctrl+alt+q"})",
       "key down q",
       {"key down " + ctrl, "key down " + alt, "key down q", "key up " + alt, "key up " + ctrl}},
      // A leading key fails: the ones already down come up when the connection closes.
      {R"({"action":"key","keys":"ctrl+alt+q"})",
       "key down " + alt,
       {"key down " + ctrl, "key down " + alt, "key up " + ctrl}},
      {R"({"action":"scroll","x":0,"y":0,"direction":"up"})",
       "wheel",
       {"move 0 0", "wheel vertical 3"}},
      {R"({"action":"type","text":"x"})", "type", {"type x"}},
  };
  for (const FailureCase& c : cases) {
    const Performed performed = perform(c.action, c.failing);
    ASSERT_FALSE(performed.outcome) << c.action;
    EXPECT_EQ(performed.outcome.error(),
              (Error{"The action could not be carried out: the device broke.", ErrorKind::kIo}))
        << c.action;
    EXPECT_EQ(performed.steps, c.steps) << c.action << " failing at " << c.failing;
  }
}

struct StopCase {
  std::string action;
  // How many checks pass before the stop is seen.
  int checks_before_stop;
  std::vector<std::string> steps;
};

TEST(ScreenActions, AStopSeenBetweenStepsEndsTheActionAndLetsGoOfWhatItHolds) {
  const std::vector<StopCase> cases = {
      {R"({"action":"click","x":1,"y":2,"count":100})",
       3,
       {"move 1 2", "down left", "up left", "down left", "up left"}},
      {R"({"action":"click","x":1,"y":2})", 0, {}},
      // Seen before the press: the button never goes down, so nothing clicks at the start.
      {R"({"action":"drag","x":1,"y":2,"to_x":3,"to_y":4})", 1, {"move 1 2"}},
      {R"({"action":"scroll","x":0,"y":0,"direction":"up"})", 0, {}},
      // Seen between two characters: what follows is never typed.
      {R"({"action":"type","text":"abcdef"})", 3, {"type ab"}},
      {R"({"action":"type","text":"abcdef"})", 0, {}},
      // Seen before the third key: the two held go up in reverse, and the rest never go down.
      {R"({"action":"key","keys":"shift+ctrl+a+b"})",
       3,
       {"key down " + named(NamedKey::kShift), "key down " + named(NamedKey::kControl),
        "key up " + named(NamedKey::kControl), "key up " + named(NamedKey::kShift)}},
      // Seen before the last key: the leading ones are let go, the last is never clicked.
      {R"({"action":"key","keys":"ctrl+c"})",
       2,
       {"key down " + named(NamedKey::kControl), "key up " + named(NamedKey::kControl)}},
      {R"({"action":"key","keys":"ctrl+c"})", 0, {}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.action);
    int checks = 0;
    const Performed performed =
        perform(c.action, {}, [&] { return checks++ >= c.checks_before_stop; });
    EXPECT_EQ(performed.outcome.error(), (Error{kStoppedAction, ErrorKind::kDenied}));
    EXPECT_EQ(performed.steps, c.steps);
  }
}

// Once the button is down, a stop does not cut the drag short: let go where it went down, it
// would be a click there.
TEST(ScreenActions, ADragWhoseButtonIsDownEndsAtItsEndPoint) {
  int checks = 0;
  const Performed performed = perform(R"({"action":"drag","x":1,"y":2,"to_x":3,"to_y":4})", {},
                                      [&] { return checks++ >= 2; });
  EXPECT_TRUE(performed.outcome);
  EXPECT_THAT(performed.steps, ElementsAre("move 1 2", "down left", "move 3 4", "up left"));
}

struct BeyondBounds {
  std::string action;
  std::string message;
};

TEST(ScreenActions, CountsAndAmountsBeyondTheBoundsAreRefusedBeforeAnyStep) {
  const std::vector<BeyondBounds> cases = {
      {R"({"action":"click","x":1,"y":2,"count":101})",
       "A click action may click at most 100 times."},
      {R"({"action":"click","x":1,"y":2,"count":4294967295})",
       "A click action may click at most 100 times."},
      {R"({"action":"scroll","x":1,"y":2,"direction":"up","amount":101})",
       "A scroll action may turn the wheel at most 100 notches either way."},
      {R"({"action":"scroll","x":1,"y":2,"direction":"up","amount":-2147483648})",
       "A scroll action may turn the wheel at most 100 notches either way."},
      {R"({"action":"type","text":")" + std::string(10001, 'a') + R"("})",
       "A type action may type at most 10000 characters."},
      {R"({"action":"key","keys":"shift+a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p"})",
       "A key action may press at most 16 keys."},
      // Counted as keys, repeats and all.
      {R"({"action":"key","keys":"a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a"})",
       "A key action may press at most 16 keys."},
  };
  for (const BeyondBounds& c : cases) {
    const Performed performed = perform(c.action);
    EXPECT_EQ(performed.outcome.error(), (Error{c.message, ErrorKind::kDenied})) << c.action;
    EXPECT_TRUE(performed.steps.empty()) << c.action;
  }
  EXPECT_TRUE(perform(R"({"action":"click","x":1,"y":2,"count":100})").outcome);
  EXPECT_TRUE(perform(R"({"action":"key","keys":"shift+a+b+c+d+e+f+g+h+i+j+k+l+m+n+o"})").outcome);
  EXPECT_TRUE(perform(R"({"action":"scroll","x":1,"y":2,"direction":"up","amount":-100})").outcome);
  // Characters are counted, not bytes.
  std::string accents;
  for (int i = 0; i < 10000; ++i)
    accents += "é";
  EXPECT_TRUE(perform(R"({"action":"type","text":")" + accents + R"("})").outcome);
}

TEST(ScreenActions, TextWithANulTypesNothing) {
  const Performed performed = perform(R"({"action":"type","text":"ab\u0000c"})");
  ASSERT_FALSE(performed.outcome);
  EXPECT_EQ(performed.outcome.error().kind, ErrorKind::kIo);
  EXPECT_THAT(performed.outcome.error().message,
              HasSubstr("The action could not be carried out: "));
  EXPECT_TRUE(performed.steps.empty());
}

TEST(ScreenActions, AConnectionThatCannotOpenIsReportedAsThat) {
  const Result<void> outcome = perform_screen_action(
      Move{1, 2}, []() -> Result<platform::Input> { return fail("no display here"); });
  EXPECT_EQ(outcome.error(),
            (Error{"This screen cannot be controlled: no display here.", ErrorKind::kIo}));
}

struct RefusedKeys {
  std::string keys;
  std::string message;
};

TEST(ScreenActions, KeyCombinationsThatNameNoKeyAreRefusedBeforeAnyKeyGoesDown) {
  const std::vector<RefusedKeys> cases = {
      {"ctrl+foo", "foo is not a key this app knows."},
      {"+", "+ names no key."},
      {"", " names no key."},
      {" + + ", " + +  names no key."},
      {"f+12", "12 is not a key this app knows."},
      {"ctrl+f13", "f13 is not a key this app knows."},
  };
  for (const RefusedKeys& c : cases) {
    const Performed performed = perform(R"({"action":"key","keys":")" + c.keys + R"("})");
    ASSERT_FALSE(performed.outcome) << c.keys;
    EXPECT_EQ(performed.outcome.error(), (Error{c.message, ErrorKind::kDenied})) << c.keys;
    EXPECT_TRUE(performed.steps.empty()) << c.keys;
  }
}

struct NameCase {
  std::string name;
  std::optional<Key> key;
};

TEST(ScreenActions, KeyNamesOfTheTableFunctionKeysAndSingleCharacters) {
  const std::vector<NameCase> cases = {
      {"Right", NamedKey::kRight},
      {"ENTER", NamedKey::kReturn},
      {"Return", NamedKey::kReturn},
      {"page_up", NamedKey::kPageUp},
      {"PageDown", NamedKey::kPageDown},
      {"esc", NamedKey::kEscape},
      {"DEL", NamedKey::kDelete},
      {"option", NamedKey::kAlt},
      {"Command", NamedKey::kMeta},
      {"win", NamedKey::kMeta},
      {"F12", NamedKey::kF12},
      {"f012", NamedKey::kF12},
      {"f+5", NamedKey::kF5},
      {"F1", NamedKey::kF1},
      {"f13", std::nullopt},
      {"f0", std::nullopt},
      {"f256", std::nullopt},
      {"fx", std::nullopt},
      {"F", U'f'},
      {"A", U'a'},
      {"z", U'z'},
      {"7", U'7'},
      {"É", U'É'},
      {"đ", U'đ'},
      {"😀", U'😀'},
      {"foo", std::nullopt},
      // The Kelvin sign lowers to an ASCII k, so this is the Backspace key's name.
      {"BAC\u212ASPACE", NamedKey::kBackspace},
      // A capital I with a dot lowers to two characters, which is no name of the table.
      {"SH\u0130FT", std::nullopt},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(parse_key_name(c.name), c.key) << c.name;
}

struct ReadCase {
  std::string text;
  // Empty when the text must be read.
  std::string error;
};

TEST(ScreenActions, TheReaderTakesIntegersOnlyAndKnownVariants) {
  const std::vector<ReadCase> cases = {
      {R"({"action":"click","x":10,"y":20})", ""},
      {R"({"action":"click","x":10,"y":20,"button":"Right"})", "unknown variant `Right`"},
      {R"({"action":"move","x":1.0,"y":2})", "1.0"},
      {R"({"action":"move","x":1e2,"y":2})", "1e2"},
      {R"({"action":"move","x":2147483648,"y":2})", "2147483648"},
      {R"({"action":"click","x":1,"y":2,"count":-1})", "-1"},
      {R"({"action":"move","x":1,"x":2,"y":3})", "duplicate field `x`"},
      {R"({"action":"move","x":1})", "missing field `y`"},
      {R"({"action":"teleport","x":1})", "unknown variant `teleport`"},
      {R"({"x":1,"y":2})", "action"},
      {R"(null)", "Action"},
      {R"("click")", "Action"},
      {R"({"action":"move","x":1,"y":2,"speed":"fast","to_x":9})", ""},
      {R"({"y":2,"x":1,"action":"move"})", ""},
  };
  for (const ReadCase& c : cases) {
    const Result<Action> action = read_screen_action(std::string_view(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(action) << c.text << ": " << action.error().message;
    } else {
      ASSERT_FALSE(action) << c.text;
      EXPECT_THAT(action.error().message, HasSubstr(c.error)) << c.text;
    }
  }
  const Result<Action> defaults =
      read_screen_action(std::string_view(R"({"action":"click","x":1,"y":2})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(std::get<Click>(*defaults).button, Button::kLeft);
  EXPECT_EQ(std::get<Click>(*defaults).count, 1u);
  const Result<Action> scroll =
      read_screen_action(std::string_view(R"({"action":"scroll","x":1,"y":2,"direction":"up"})"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(std::get<Scroll>(*scroll).amount, 3);
}

}  // namespace
}  // namespace tellune::screen
