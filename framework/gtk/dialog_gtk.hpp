#pragma once

// Native dialogs on GTK 3: message dialogs with the buttons asked for, and file choosers for a
// folder or a file to save. Each is shown without a parent window and without blocking: the
// answer arrives through the callback when the person closes the dialog. A consent is kept above
// other windows, opens beside the consents already open, keeps its allowing button insensitive
// until it has been mapped for the guard time, and takes no key on that button until it has
// held the focus for the focus time. The folder chooser, whose folder is granted, keeps its
// Open button insensitive for the same guard time.

#include <chrono>
#include <memory>

#include "framework/dialog.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tellune::framework::gtk {

// How long a consent (or the folder chooser) is in sight before its allowing button (Open)
// works, and how long a consent's allowing button holds the focus before a key on it counts.
struct ConsentTimes {
  std::chrono::milliseconds shown = kConsentGuard;
  std::chrono::milliseconds focused = kFocusGuard;
};

class GtkDialogs final : public DialogBackend {
 public:
  explicit GtkDialogs(ConsentTimes times = {});

  void show_notice(NoticeDialog dialog) override;
  void ask_consent(ConsentDialog dialog, MessageAnswer answer) override;
  void pick_folder(FolderDialog dialog, PathAnswer answer) override;
  void save_file(SaveDialog dialog, PathAnswer answer) override;

 private:
  ConsentTimes times_;
  // How many consent dialogs are open, so that a new one opens beside them rather than hiding
  // behind or over them. Touched on the main thread only.
  std::shared_ptr<int> open_consents_ = std::make_shared<int>(0);
  // The save dialog open now, if any. Touched on the main thread only.
  std::shared_ptr<GtkWidget*> open_save_ = std::make_shared<GtkWidget*>(nullptr);
};

}  // namespace tellune::framework::gtk
