#pragma once

// Desktop entry files (the freedesktop.org `.desktop` format) that this application writes for
// itself: the scheme handler registration and the autostart entry, and the icon they name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app_icon.hpp"

namespace tellune::framework {

inline constexpr std::string_view kDesktopFileName = "com.brisca.tellune.desktop";

struct DesktopEntry {
  std::string name{};
  // The program and its arguments, each quoted on writing as the Exec key requires.
  std::vector<std::string> command{};
  // A field code written unquoted after the command, such as "%u"; empty for none.
  std::string field_code{};
  // Written as `MimeType=` when present, such as "x-scheme-handler/morvik;".
  std::optional<std::string> mime_type{};
  bool no_display = false;
  // The icon theme's name of the entry's icon; empty for none.
  std::string icon{kAppIconName};
  // The class of the program's windows (WM_CLASS), by which a dock ties them to the entry;
  // empty for none.
  std::string startup_wm_class{kWindowClass};
};

// The text of the file. Fails when a value holds a control character, which the format cannot
// carry in an Exec argument.
Result<std::string> render_desktop_entry(const DesktopEntry& entry);

// Puts the icon's pictures into this user's icon theme, where the entries' `Icon=` finds them:
// `<data home>/icons/hicolor/<N>x<N>/apps/com.brisca.tellune.png` for each size N. Gives the
// first failure.
Result<void> install_app_icon(const AppIcon& icon);

}  // namespace tellune::framework
