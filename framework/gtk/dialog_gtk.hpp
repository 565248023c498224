#pragma once

// Native dialogs on GTK 3: message dialogs with the buttons asked for, and file choosers for a
// folder or a file to save. Each is shown without a parent window and without blocking: the
// answer arrives through the callback when the person closes the dialog. A consent (a message
// naming its refusing button) is kept above other windows, opens beside the consents already
// open, and keeps its allowing buttons insensitive until it has been mapped for the guard time.

#include <chrono>
#include <memory>

#include "framework/dialog.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tellune::framework::gtk {

class GtkDialogs final : public DialogBackend {
 public:
  // `consent_guard`: how long a consent dialog is in sight before its allowing buttons work.
  explicit GtkDialogs(std::chrono::milliseconds consent_guard = kConsentGuard);

  void show_message(MessageDialog dialog, MessageAnswer answer) override;
  void pick_folder(FolderDialog dialog, PathAnswer answer) override;
  void save_file(SaveDialog dialog, PathAnswer answer) override;

 private:
  std::chrono::milliseconds consent_guard_;
  // How many consent dialogs are open, so that a new one opens beside them rather than hiding
  // behind or over them. Touched on the main thread only.
  std::shared_ptr<int> open_consents_ = std::make_shared<int>(0);
  // The save dialog open now, if any. Touched on the main thread only.
  std::shared_ptr<GtkWidget*> open_save_ = std::make_shared<GtkWidget*>(nullptr);
};

}  // namespace tellune::framework::gtk
