#include "framework/dialog.hpp"

#include <utility>

namespace tellune::framework {

MessageDialog ok_cancel_dialog(std::string title, std::string text, MessageKind kind) {
  return {std::move(title), std::move(text), kind, {kOkButton, kCancelButton}};
}

std::vector<std::string> dialog_buttons(const MessageDialog& dialog) {
  if (dialog.buttons.empty())
    return {kOkButton};
  return dialog.buttons;
}

}  // namespace tellune::framework
