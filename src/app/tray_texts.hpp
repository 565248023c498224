#pragma once

// The application's menu services and the tray icon's tooltip. The tooltip is the only text
// the tray shows; it tells an unread count and, while the server's agents work on this
// computer, that they do. Both are kept, so that neither hides the other: a page that sets a
// count cannot cover up the busy text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/menu_backend.hpp"
#include "framework/tray.hpp"

namespace tellune::app {

// Managed state, registered by the assembly: where menu choices go, the application's tray
// icons, and the backend that pops menus up over windows.
struct AppMenus {
  std::shared_ptr<framework::Trays> trays{};
  std::shared_ptr<framework::MenuChoices> choices{};
  std::shared_ptr<framework::MenuBackend> popups{};
};

inline constexpr char kTrayId[] = "tray";
inline constexpr char kIdleTooltip[] = "Tellune";
inline constexpr char kBusyTooltip[] = "Tellune - an agent is working on this computer";

// Managed state: what the tooltip tells.
struct TrayTooltip {
  std::optional<std::uint32_t> count;
  bool busy = false;
};

// "Tellune", "Tellune (3)", the busy text, or "Tellune (3) - an agent is working on this
// computer" with both.
std::string tray_tooltip_text(const TrayTooltip& tooltip);

// The tray icon "tray", once the shell has built it.
std::optional<framework::TrayIcon> find_tray(const framework::App& app);

// Shows `count` in the tooltip, or no count. Nothing happens while there is no tray icon.
Result<void> set_tray_badge(const framework::App& app, bool show, std::uint32_t count);

// Marks the tooltip busy or not. Nothing happens while there is no tray icon.
void set_tray_busy(const framework::App& app, bool busy);

}  // namespace tellune::app
