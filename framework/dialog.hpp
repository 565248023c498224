#pragma once

// Native dialogs, answered without blocking the caller or the event loop: a notice the person
// reads and closes, a consent that grants access only when its allowing button is chosen, a
// folder picker and a save dialog. Each request may be made from any thread; its answer
// arrives once, on the main thread, through the callback given with it.
//
// There is no dialog with a free choice of buttons: a dialog that asks the person to choose
// grants something, so it is a consent and is guarded as one.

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

// Something to read; its one button is "OK" and it grants nothing.
struct NoticeDialog {
  std::string title;
  // Shown whole, however long: a text taller than the dialog scrolls.
  std::string text;
  MessageKind kind = MessageKind::kInfo;
};

// A question whose allowing answer grants access to this computer. The refusing button is the
// default and starts with the keyboard focus; Escape and closing the dialog refuse as well. The
// allowing button takes effect only once the dialog has been in sight for kConsentGuard, and a
// key on it only once it has held the keyboard focus for kFocusGuard, so that a key or click
// meant for another window grants nothing. The dialog stays above other windows.
struct ConsentDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::kInfo;
  // Shown first, then the refusing button.
  std::string allow_button;
  std::string refuse_button = kCancelButton;
};

// How long a consent dialog is in sight before its allowing button takes effect.
inline constexpr std::chrono::milliseconds kConsentGuard{1000};
// How long the allowing button holds the keyboard focus, in a window that holds it too, before
// a key on it counts: Tab, Shift+Tab or an arrow typed a moment ago for another window moves
// the focus there, and the Return after it must not allow.
inline constexpr std::chrono::milliseconds kFocusGuard{1000};

// The OK/Cancel question.
ConsentDialog ok_cancel_dialog(std::string title, std::string text,
                               MessageKind kind = MessageKind::kInfo);

// The folder picked is granted, so, as a consent's allowing button does, the picker's Open
// takes effect only once the picker has been in sight for kConsentGuard.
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

// Each question answers exactly once, whatever ends it: a button, Escape, the window manager's
// close, or its window destroyed by another program (no choice, then). A notice gives no
// answer: nothing may hang on it.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual void show_notice(NoticeDialog dialog) = 0;
  virtual void ask_consent(ConsentDialog dialog, MessageAnswer answer) = 0;
  virtual void pick_folder(FolderDialog dialog, PathAnswer answer) = 0;
  // One save dialog is open at a time: asked again while one is open, the backend brings that
  // one to the front and answers the new request as cancelled.
  virtual void save_file(SaveDialog dialog, PathAnswer answer) = 0;
};

// The buttons a dialog shows, in order.
std::vector<std::string> dialog_buttons(const NoticeDialog& dialog);
std::vector<std::string> dialog_buttons(const ConsentDialog& dialog);

}  // namespace tellune::framework
