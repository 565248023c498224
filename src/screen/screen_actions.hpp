#pragma once

// The mouse and keyboard actions the server's agents perform on this computer ("screen.act"):
// reading one action from the call's arguments, and carrying it out as synthetic input.
//
// An action is an object tagged by "action":
//   click  {x, y, button = "left" | "right" | "middle", count = 1}
//   move   {x, y}
//   drag   {x, y, to_x, to_y}           left button, 50 ms between the press and the move
//   scroll {x, y, direction = "up" | "down" | "left" | "right", amount = 3}
//   type   {text}
//   key    {keys}                        key names joined by "+", such as "ctrl+shift+t"
// Positions are pixels of the primary monitor. Integers must be written as integers, a key
// given twice is refused, and keys that are not the variant's fields are ignored.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "platform/screen.hpp"

namespace tellune::screen {

enum class Button { kLeft, kRight, kMiddle };
BOOST_DESCRIBE_ENUM(Button, kLeft, kRight, kMiddle)

enum class Direction { kUp, kDown, kLeft, kRight };
BOOST_DESCRIBE_ENUM(Direction, kUp, kDown, kLeft, kRight)

struct Click {
  std::int32_t x = 0;
  std::int32_t y = 0;
  Button button = Button::kLeft;
  std::uint32_t count = 1;
};
BOOST_DESCRIBE_STRUCT(Click, (), (x, y, button, count))
inline constexpr std::string_view kClickDefaulted[] = {"button", "count"};
TELLUNE_JSON_RECORD(Click, .defaulted = kClickDefaulted, .tag = "click")

struct Move {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
BOOST_DESCRIBE_STRUCT(Move, (), (x, y))
TELLUNE_JSON_RECORD(Move, .tag = "move")

struct Drag {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t to_x = 0;
  std::int32_t to_y = 0;
};
BOOST_DESCRIBE_STRUCT(Drag, (), (x, y, to_x, to_y))
TELLUNE_JSON_RECORD(Drag, .tag = "drag")

struct Scroll {
  std::int32_t x = 0;
  std::int32_t y = 0;
  Direction direction = Direction::kDown;
  std::int32_t amount = 3;
};
BOOST_DESCRIBE_STRUCT(Scroll, (), (x, y, direction, amount))
inline constexpr std::string_view kScrollDefaulted[] = {"amount"};
TELLUNE_JSON_RECORD(Scroll, .defaulted = kScrollDefaulted, .tag = "scroll")

struct Type {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(Type, (), (text))
TELLUNE_JSON_RECORD(Type, .tag = "type")

struct Keys {
  std::string keys;
};
BOOST_DESCRIBE_STRUCT(Keys, (), (keys))
TELLUNE_JSON_RECORD(Keys, .tag = "key")

using Action = std::variant<Click, Move, Drag, Scroll, Type, Keys>;
TELLUNE_JSON_VARIANT(Action, "action")

// Reads the value of the call's "action" (null when it has none); the error is the JSON
// reader's description of the fault.
Result<Action> read_screen_action(const boost::json::value& value);
// The same from JSON text, where a key given twice can still be seen.
Result<Action> read_screen_action(std::string_view text);

// One key name, trimmed: a name of the key table (any case), F1 to F12, or a single character
// (A to Z lowered); none when it names no key.
std::optional<platform::Key> parse_key_name(std::string_view name);

// The keys of a combination in the order given; "{piece} is not a key this app knows." or
// "{keys} names no key." (kind "denied") otherwise.
Result<std::vector<platform::Key>> parse_key_list(std::string_view keys);

// Opens the input connection an action runs on.
using InputOpener = std::function<Result<platform::Input>()>;
// Asked before each input step of an action, each typed character among them: true once the
// action must stop (the person took the screen back, or the call was withdrawn).
using StopCheck = std::function<bool()>;

// The most clicks one click action makes, and the most wheel notches one scroll turns either
// way: enough for any gesture, short enough that an action always ends soon.
inline constexpr std::uint32_t kMaxClicks = 100;
inline constexpr std::int32_t kMaxScrollNotches = 100;
// The most characters one type action types: a long form field or a page of a document, which
// the input types in about a second; a longer text is given in several actions, each of which
// the person can stop.
inline constexpr std::size_t kMaxTypedCharacters = 10000;
// The most keys one key action presses: more than any shortcut holds down, few enough that a
// combination of keys the layout lacks, each lent a key for the action, ends soon.
inline constexpr std::size_t kMaxKeys = 16;
// The pause between two clicks of one action: a quick multiple click as a hand makes it, with
// room for the stop check to land between them.
inline constexpr std::chrono::milliseconds kClickGap{10};

inline constexpr char kStoppedAction[] = "The action was stopped before it finished.";

// Carries the action out on a connection of its own and closes it, releasing whatever is
// still held. Blocking. The stop is asked before each click, character and key of a
// combination; a stopped combination lets go of the keys it holds. A drag is one gesture: the
// stop is asked before its button goes down,
// and once it is down the drag ends at its end point, so that a stop never leaves a press and
// release at the start point, which a page reads as a click. Errors: a count, amount, text or
// key list beyond the bounds above (kind "denied", before any input), "This screen cannot be
// controlled:
// {}." when the connection cannot be opened, "The action could not be carried out: {}." when a step
// fails (kind "io"), the key-list refusals above, and kStoppedAction (kind "denied") when `stopped`
// said so.
Result<void> perform_screen_action(const Action& action,
                                   const InputOpener& open = platform::open_input,
                                   const StopCheck& stopped = {});

}  // namespace tellune::screen
