#pragma once

// The tray icon's tooltip while the server's agents work on this computer.

#include <memory>

#include "framework/app.hpp"
#include "framework/tray.hpp"

namespace tellune::shell {

// The application's tray icons, as the shell registers them once it builds its tray.
struct TrayIcons {
  std::shared_ptr<framework::Trays> trays;
};

inline constexpr char kTrayId[] = "tray";
inline constexpr char kIdleTooltip[] = "Tellune";
inline constexpr char kBusyTooltip[] = "Tellune - an agent is working on this computer";

// Sets the tooltip of the tray icon "tray": busy or idle. Nothing happens while there is no
// such icon.
void set_tray_busy(const framework::App& app, bool busy);

}  // namespace tellune::shell
