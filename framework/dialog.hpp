#pragma once

// Native dialogs, answered without blocking the caller or the event loop: a message with
// custom buttons (information or warning kind), the OK/Cancel question, a folder picker and a
// save dialog. Each request may be made from any thread; its answer arrives once, on the main
// thread, through the callback given with it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tellune::framework {

enum class MessageKind { kInfo, kWarning };

inline constexpr char kOkButton[] = "OK";
inline constexpr char kCancelButton[] = "Cancel";

struct MessageDialog {
  std::string title;
  // Shown whole, however long: a text taller than the dialog scrolls.
  std::string text;
  MessageKind kind = MessageKind::kInfo;
  // The buttons, the first being the affirmative one; none means the single "OK" button.
  std::vector<std::string> buttons;
  // Set for a consent, to the button that refuses: Return and the keyboard focus start on it
  // (Escape and closing refuse as well), the other buttons take effect only once the dialog has
  // been in sight for kConsentGuard, so that a key or click meant for another window grants
  // nothing, and the dialog stays above other windows. None: the first button is the default.
  std::optional<std::string> refuse_button{};
};

// How long a consent dialog is in sight before its allowing buttons take effect.
inline constexpr std::chrono::milliseconds kConsentGuard{1000};

// The OK/Cancel question.
MessageDialog ok_cancel_dialog(std::string title, std::string text,
                               MessageKind kind = MessageKind::kInfo);

struct FolderDialog {
  std::string title;
};

struct SaveDialog {
  std::string title;
  // The file name offered at first.
  std::string proposed_name;
};

// The chosen button's text; none when the dialog was closed without a choice.
using MessageAnswer = std::function<void(std::optional<std::string> button)>;
// The chosen path; none when the dialog was cancelled.
using PathAnswer = std::function<void(std::optional<std::filesystem::path> path)>;

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual void show_message(MessageDialog dialog, MessageAnswer answer) = 0;
  virtual void pick_folder(FolderDialog dialog, PathAnswer answer) = 0;
  // One save dialog is open at a time: asked again while one is open, the backend brings that
  // one to the front and answers the new request as cancelled.
  virtual void save_file(SaveDialog dialog, PathAnswer answer) = 0;
};

// The buttons a message dialog shows: its own, or "OK" when it names none.
std::vector<std::string> dialog_buttons(const MessageDialog& dialog);

}  // namespace tellune::framework
