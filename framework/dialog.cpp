#include "framework/dialog.hpp"

#include <utility>

namespace tellune::framework {

ConsentDialog ok_cancel_dialog(std::string title, std::string text, MessageKind kind) {
  return {std::move(title), std::move(text), kind, kOkButton, kCancelButton};
}

std::vector<std::string> dialog_buttons(const NoticeDialog&) {
  return {kOkButton};
}

std::vector<std::string> dialog_buttons(const ConsentDialog& dialog) {
  return {dialog.allow_button, dialog.refuse_button};
}

}  // namespace tellune::framework
