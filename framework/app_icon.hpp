#pragma once

// How the desktop tells this application apart: the name of its icon in the icon theme, the
// class of its windows, and the icon's pictures. Docks and task switchers tie a window to the
// application's desktop entry by the window's class (the entry's StartupWMClass) and show the
// icon that the entry names.

#include <string_view>
#include <vector>

namespace tellune::framework {

// The icon's name in the icon theme: the application's identifier, as the entries' own name.
inline constexpr std::string_view kAppIconName = "com.brisca.tellune";
// Every window's WM_CLASS: this instance name and this class.
inline constexpr std::string_view kWindowInstance = "tellune";
inline constexpr std::string_view kWindowClass = "Tellune";

// One picture of the icon: a square PNG image `size` pixels wide.
struct IconPicture {
  int size = 0;
  std::string_view png;
};

using AppIcon = std::vector<IconPicture>;

}  // namespace tellune::framework
