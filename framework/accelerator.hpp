#pragma once

// Keyboard accelerators in the notation the application stores and shows: modifier names and
// one key joined by "+", such as "CmdOrCtrl+Shift+O", "Alt+Space" or "Ctrl+Alt+Escape".
// Modifiers: CmdOrCtrl, CommandOrControl, Ctrl, Control, Alt, Option, AltGr, Shift, Super, Meta,
// Cmd, Command (the last three are the Super key here). Keys: A-Z, 0-9, F1-F24, Space, Tab,
// Enter/Return, Escape/Esc, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down,
// Left, Right (also ArrowUp…), Plus, and the punctuation keys , . / ; ' [ ] \ - = `.
// Names are matched without regard to case.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune::framework {

enum Modifier : std::uint8_t {
  kModShift = 1 << 0,
  kModControl = 1 << 1,
  kModAlt = 1 << 2,
  kModSuper = 1 << 3,
  kModAltGr = 1 << 4,
};

struct Accelerator {
  std::uint8_t modifiers = 0;
  // The X11/GDK key name of the key, such as "o", "space", "comma" or "F5".
  std::string keysym;

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Parses `text`; the error message is the reason alone, such as "unknown key \"Foo\"".
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tellune::framework
