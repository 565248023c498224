#pragma once

// The five global keyboard shortcuts kept in the settings. Each binding is an accelerator
// text exactly as the person gave it (this record does not check it) or none; none is written
// as null and stays none across restarts, while a missing key takes the default binding.

#include <optional>
#include <string>

#include "base/json/codec.hpp"

namespace tellune::settings {

// The actions that can have a shortcut, named as the keys of Shortcuts.
enum class Action { kOpenConsole, kScreenshotChat, kQuickAsk, kDictate, kVoiceCall };
BOOST_DESCRIBE_ENUM(Action, kOpenConsole, kScreenshotChat, kQuickAsk, kDictate, kVoiceCall)

// A value-initialised Shortcuts holds the default bindings.
struct Shortcuts {
  std::optional<std::string> open_console = "CmdOrCtrl+Shift+O";
  std::optional<std::string> screenshot_chat = "CmdOrCtrl+Shift+A";
  std::optional<std::string> quick_ask = "Alt+Space";
  std::optional<std::string> dictate = "Alt+Shift+Space";
  std::optional<std::string> voice_call;

  friend bool operator==(const Shortcuts&, const Shortcuts&) = default;
};
BOOST_DESCRIBE_STRUCT(Shortcuts, (),
                      (open_console, screenshot_chat, quick_ask, dictate, voice_call))
TELLUNE_JSON_RECORD(Shortcuts, .defaults = true)

// The binding of `action`: the member of the same name.
std::optional<std::string>& binding(Shortcuts& shortcuts, Action action);
const std::optional<std::string>& binding(const Shortcuts& shortcuts, Action action);

}  // namespace tellune::settings
