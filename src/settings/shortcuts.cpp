#include "src/settings/shortcuts.hpp"

namespace tellune::settings {
namespace {

template <class S>
auto& member_of(S& shortcuts, Action action) {
  switch (action) {
    case Action::kOpenConsole:
      return shortcuts.open_console;
    case Action::kScreenshotChat:
      return shortcuts.screenshot_chat;
    case Action::kQuickAsk:
      return shortcuts.quick_ask;
    case Action::kDictate:
      return shortcuts.dictate;
    case Action::kVoiceCall:
      break;
  }
  return shortcuts.voice_call;
}

}  // namespace

std::optional<std::string>& binding(Shortcuts& shortcuts, Action action) {
  return member_of(shortcuts, action);
}

const std::optional<std::string>& binding(const Shortcuts& shortcuts, Action action) {
  return member_of(shortcuts, action);
}

}  // namespace tellune::settings
