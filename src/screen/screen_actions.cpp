#include "src/screen/screen_actions.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "base/text.hpp"

namespace tellune::screen {
namespace {

using platform::Key;
using platform::NamedKey;

struct KeyName {
  std::string_view name;
  NamedKey key;
};

constexpr std::array kKeyNames{
    KeyName{"up", NamedKey::kUp},
    KeyName{"down", NamedKey::kDown},
    KeyName{"left", NamedKey::kLeft},
    KeyName{"right", NamedKey::kRight},
    KeyName{"home", NamedKey::kHome},
    KeyName{"end", NamedKey::kEnd},
    KeyName{"pageup", NamedKey::kPageUp},
    KeyName{"page_up", NamedKey::kPageUp},
    KeyName{"pagedown", NamedKey::kPageDown},
    KeyName{"page_down", NamedKey::kPageDown},
    KeyName{"enter", NamedKey::kReturn},
    KeyName{"return", NamedKey::kReturn},
    KeyName{"esc", NamedKey::kEscape},
    KeyName{"escape", NamedKey::kEscape},
    KeyName{"tab", NamedKey::kTab},
    KeyName{"space", NamedKey::kSpace},
    KeyName{"backspace", NamedKey::kBackspace},
    KeyName{"del", NamedKey::kDelete},
    KeyName{"delete", NamedKey::kDelete},
    KeyName{"shift", NamedKey::kShift},
    KeyName{"ctrl", NamedKey::kControl},
    KeyName{"control", NamedKey::kControl},
    KeyName{"alt", NamedKey::kAlt},
    KeyName{"option", NamedKey::kAlt},
    KeyName{"meta", NamedKey::kMeta},
    KeyName{"super", NamedKey::kMeta},
    KeyName{"win", NamedKey::kMeta},
    KeyName{"cmd", NamedKey::kMeta},
    KeyName{"command", NamedKey::kMeta},
};

constexpr std::chrono::milliseconds kDragHold{50};

// F1 to F12 from the digits after the "f": an unsigned 8-bit number in the usual decimal
// form, an optional "+" and leading zeros allowed. None when the digits are no such number
// (the name may still be a character key); NoKey when the number is no function key.
enum class FunctionKey { kNotANumber, kNoKey, kKey };
std::pair<FunctionKey, int> function_key(std::string_view digits) {
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  std::uint8_t number = 0;
  const char* last = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), last, number);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != last)
    return {FunctionKey::kNotANumber, 0};
  if (number < 1 || number > 12)
    return {FunctionKey::kNoKey, 0};
  return {FunctionKey::kKey, number};
}

// A failed input step as the server hears it.
Result<void> carried_out(Result<void> outcome) {
  if (!outcome)
    return fail(ErrorKind::kIo,
                "The action could not be carried out: " + outcome.error().message + ".");
  return outcome;
}

// Runs the steps in order and stops at the first that fails.
template <typename... Steps>
Result<void> in_order(Steps&&... steps) {
  Result<void> outcome;
  ((outcome = outcome ? steps() : outcome), ...);
  return outcome;
}

// The check made before each step; a stop ends the action as it stands, and closing the
// connection lets go of whatever it still holds.
Result<void> check_stop(const StopCheck& stopped) {
  if (stopped && stopped())
    return fail(ErrorKind::kDenied, kStoppedAction);
  return {};
}

// Presses the leading keys, clicks the last one and lets the leading ones go in reverse, asking
// for a stop before each key goes down. A failed click is answered only after the leading keys
// are up again; a stop leaves the held keys to the connection's close.
Result<void> press_combination(platform::Input& input, const std::vector<Key>& keys,
                               const StopCheck& stopped) {
  std::size_t pressed = 0;
  for (; pressed + 1 < keys.size(); ++pressed) {
    if (Result<void> on = check_stop(stopped); !on)
      return on;
    if (Result<void> down = input.press(keys[pressed]); !down)
      return carried_out(down);
  }
  if (Result<void> on = check_stop(stopped); !on)
    return on;
  Result<void> clicked = in_order([&] { return input.press(keys.back()); },
                                  [&] { return input.release(keys.back()); });
  while (pressed > 0)
    (void)input.release(keys[--pressed]);
  return carried_out(std::move(clicked));
}

// Refuses, before any input, an action that would go on far longer than any gesture.
Result<void> check_bounds(const Action& action) {
  if (const auto* click = std::get_if<Click>(&action); click && click->count > kMaxClicks)
    return fail(ErrorKind::kDenied,
                "A click action may click at most " + std::to_string(kMaxClicks) + " times.");
  if (const auto* scroll = std::get_if<Scroll>(&action);
      scroll && (scroll->amount > kMaxScrollNotches || scroll->amount < -kMaxScrollNotches))
    return fail(ErrorKind::kDenied, "A scroll action may turn the wheel at most " +
                                        std::to_string(kMaxScrollNotches) + " notches either way.");
  if (const auto* type = std::get_if<Type>(&action);
      type && code_points(type->text).size() > kMaxTypedCharacters)
    return fail(ErrorKind::kDenied, "A type action may type at most " +
                                        std::to_string(kMaxTypedCharacters) + " characters.");
  if (const auto* combination = std::get_if<Keys>(&action)) {
    Result<std::vector<Key>> keys = parse_key_list(combination->keys);
    if (!keys)
      return fail(keys.error());
    if (keys->size() > kMaxKeys)
      return fail(ErrorKind::kDenied,
                  "A key action may press at most " + std::to_string(kMaxKeys) + " keys.");
  }
  return {};
}

struct Performer {
  platform::Input& input;
  const StopCheck& stopped;

  Result<void> go_on() const { return check_stop(stopped); }

  Result<void> operator()(const Click& click) {
    if (Result<void> moved = input.move_to(click.x, click.y); !moved)
      return carried_out(moved);
    const platform::MouseButton button =
        click.button == Button::kLeft    ? platform::MouseButton::kLeft
        : click.button == Button::kRight ? platform::MouseButton::kRight
                                         : platform::MouseButton::kMiddle;
    for (std::uint32_t i = 0; i < click.count; ++i) {
      if (i > 0)
        std::this_thread::sleep_for(kClickGap);
      if (Result<void> on = go_on(); !on)
        return on;
      Result<void> clicked =
          in_order([&] { return input.press(button); }, [&] { return input.release(button); });
      if (!clicked)
        return carried_out(clicked);
    }
    return {};
  }

  Result<void> operator()(const Move& move) { return carried_out(input.move_to(move.x, move.y)); }

  Result<void> operator()(const Drag& drag) {
    if (Result<void> moved = carried_out(input.move_to(drag.x, drag.y)); !moved)
      return moved;
    if (Result<void> on = go_on(); !on)
      return on;
    // The press, the hold and the release go together: let go at the start point after a stop,
    // the button would click there.
    return carried_out(in_order([&] { return input.press(platform::MouseButton::kLeft); },
                                [&] {
                                  std::this_thread::sleep_for(kDragHold);
                                  return input.move_to(drag.to_x, drag.to_y);
                                },
                                [&] { return input.release(platform::MouseButton::kLeft); }));
  }

  Result<void> operator()(const Scroll& scroll) {
    const bool vertical =
        scroll.direction == Direction::kUp || scroll.direction == Direction::kDown;
    // Positive notches go up on the vertical wheel and right on the horizontal one.
    const bool forward =
        scroll.direction == Direction::kUp || scroll.direction == Direction::kRight;
    const std::int64_t notches =
        forward ? std::int64_t{scroll.amount} : -std::int64_t{scroll.amount};
    return carried_out(in_order([&] { return input.move_to(scroll.x, scroll.y); },
                                [&] { return input.wheel(vertical, notches); }));
  }

  Result<void> operator()(const Type& type) {
    bool halted = false;
    Result<void> typed = input.type(code_points(type.text), [&] {
      halted = halted || !go_on();
      return halted;
    });
    if (halted)
      return fail(ErrorKind::kDenied, kStoppedAction);
    return carried_out(std::move(typed));
  }

  Result<void> operator()(const Keys& combination) {
    Result<std::vector<Key>> keys = parse_key_list(combination.keys);
    if (!keys)
      return fail(keys.error());
    return press_combination(input, *keys, stopped);
  }
};

}  // namespace

Result<Action> read_screen_action(const boost::json::value& value) {
  return json::from_value<Action>(value);
}

Result<Action> read_screen_action(std::string_view text) {
  return json::read<Action>(text);
}

std::optional<Key> parse_key_name(std::string_view name) {
  const std::string lower = unicode_lower(name);
  for (const KeyName& entry : kKeyNames) {
    if (entry.name == lower)
      return entry.key;
  }
  if (lower.size() > 1 && lower.front() == 'f') {
    const auto [kind, number] = function_key(std::string_view(lower).substr(1));
    if (kind == FunctionKey::kKey)
      return static_cast<NamedKey>(static_cast<int>(NamedKey::kF1) + number - 1);
    if (kind == FunctionKey::kNoKey)
      return std::nullopt;
  }
  const std::u32string characters = code_points(name);
  if (characters.size() != 1)
    return std::nullopt;
  const char32_t c = characters.front();
  return Key(c >= U'A' && c <= U'Z' ? static_cast<char32_t>(c - U'A' + U'a') : c);
}

Result<std::vector<Key>> parse_key_list(std::string_view keys) {
  std::vector<Key> parsed;
  std::size_t start = 0;
  while (start <= keys.size()) {
    const std::size_t plus = std::min(keys.find('+', start), keys.size());
    const std::string_view piece = trim_white_space(keys.substr(start, plus - start));
    start = plus + 1;
    if (piece.empty())
      continue;
    std::optional<Key> key = parse_key_name(piece);
    if (!key)
      return fail(ErrorKind::kDenied, std::string(piece) + " is not a key this app knows.");
    parsed.push_back(*key);
  }
  if (parsed.empty())
    return fail(ErrorKind::kDenied, std::string(keys) + " names no key.");
  return parsed;
}

Result<void> perform_screen_action(const Action& action, const InputOpener& open,
                                   const StopCheck& stopped) {
  if (Result<void> bounded = check_bounds(action); !bounded)
    return bounded;
  if (Result<void> on = check_stop(stopped); !on)
    return on;
  Result<platform::Input> input = open();
  if (!input) {
    return fail(ErrorKind::kIo, "This screen cannot be controlled: " + input.error().message + ".");
  }
  return std::visit(Performer{*input, stopped}, action);
}

}  // namespace tellune::screen
