#pragma once

// The screen as the agents see and drive it: the monitors and their pictures, and synthetic
// mouse and keyboard input. Both sides are small interfaces so that the screen module can be
// run against a stand-in that fails where a test says; `open_screen` and `open_input` give the
// real ones, over the X display named by $DISPLAY.
//
// Positions of the input side are pixels of the primary monitor, with its top-left corner at
// 0,0; a monitor's `x`,`y` place it on the whole X screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tellune::platform {

// 8 bits per channel, red, green, blue, alpha, row after row with no padding.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Monitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // Whether the system calls this monitor the primary one; an error when it could not say.
  Result<bool> primary = false;
  // The size of the monitor's current display mode; none where it cannot be read.
  std::optional<int> mode_width;
  std::optional<int> mode_height;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The monitors in the system's order.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The monitor's whole area at its full pixel resolution, in `recycled`'s storage where it
  // has room (a capture is megabytes, which are slow to touch for the first time).
  virtual Result<Picture> capture(const Monitor& monitor, Picture recycled) = 0;
  // False once the connection to the display is lost; the source is then of no more use.
  virtual bool connected() const = 0;
};

// The X display's monitors (RandR), captured through one connection, by shared memory where
// the display offers it. Meant to be kept for many captures: the shared memory is too.
Result<std::unique_ptr<ScreenSource>> open_screen();

enum class MouseButton { kLeft, kMiddle, kRight };

// The keys a key combination may name besides character keys.
enum class NamedKey {
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kReturn,
  kEscape,
  kTab,
  kSpace,
  kBackspace,
  kDelete,
  kShift,
  kControl,
  kAlt,
  kMeta,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
};

// A named key, or the key that types one character on the current layout.
using Key = std::variant<NamedKey, char32_t>;

// One input connection as a system offers it. Every step answers the system's own error text.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<void> move_to(int x, int y) = 0;
  virtual Result<void> button(MouseButton button, bool down) = 0;
  // Positive notches turn the vertical wheel toward the top of the content and the horizontal
  // one toward the right; negative ones the other way.
  virtual Result<void> wheel(bool vertical, std::int64_t notches) = 0;
  virtual Result<void> key(const Key& key, bool down) = 0;
  // Types `text` whatever the layout; a tab and a line feed act as the Tab and Return keys.
  // `stopped` is asked before each character: once it answers true, typing ends there (with
  // success: the caller knows why).
  virtual Result<void> type(std::u32string_view text, const std::function<bool()>& stopped) = 0;
};

// An input connection that remembers what it holds down: whatever is still pressed when it
// goes, keys and mouse buttons alike, is released then, so that no action leaves a button or a
// modifier stuck after a failed step.
class Input {
 public:
  explicit Input(std::unique_ptr<InputDevice> device);
  ~Input();
  Input(Input&&) = default;
  Input& operator=(Input&&) = delete;

  Result<void> move_to(int x, int y);
  Result<void> press(MouseButton button);
  Result<void> release(MouseButton button);
  Result<void> wheel(bool vertical, std::int64_t notches);
  Result<void> press(const Key& key);
  Result<void> release(const Key& key);
  // Refuses a text holding a NUL character before anything is typed; ends early, without an
  // error, once `stopped` answers true (see InputDevice).
  Result<void> type(std::u32string_view text, const std::function<bool()>& stopped = {});

 private:
  std::unique_ptr<InputDevice> device_;
  // In the order they went down, so that they come up in reverse.
  std::vector<MouseButton> buttons_;
  std::vector<Key> keys_;
};

// A connection to the X display's test extension (XTest).
Result<Input> open_input();

}  // namespace tellune::platform
