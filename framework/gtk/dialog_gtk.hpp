#pragma once

// Native dialogs on GTK 3: message dialogs with the buttons asked for, and file choosers for a
// folder or a file to save. Each is shown without a parent window and without blocking: the
// answer arrives through the callback when the person closes the dialog.

#include "framework/dialog.hpp"

namespace tellune::framework::gtk {

class GtkDialogs final : public DialogBackend {
 public:
  void show_message(MessageDialog dialog, MessageAnswer answer) override;
  void pick_folder(FolderDialog dialog, PathAnswer answer) override;
  void save_file(SaveDialog dialog, PathAnswer answer) override;
};

}  // namespace tellune::framework::gtk
