#pragma once

// The tray menu, the application's only permanent menu, which the floating character also
// shows as its context menu. It is assembled from the shared items of ShellMenu, the sections
// of the companion surfaces and a few entries made fresh each time, and built again whenever
// its content changes (rebuild_tray_menu after the pinned agents change).

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/window.hpp"
#include "src/shell/shell_menu.hpp"

namespace tellune::shell {

inline constexpr char kQuitLabel[] = "Thoát Tellune";
inline constexpr char kExportDiagnosticsId[] = "export-diagnostics";

// A new menu around the shared items: the console items, one "pinned-agent-{id}" item per
// pinned agent (in a submenu "Trò chuyện mới với", only when there is one), the floating
// character's and the activity sections, the local workspace, settings, the server, the update
// check and the quit item.
Result<framework::Menu> build_tray_menu(const ShellMenu& menu, const framework::App& app);

// build_tray_menu from the registered ShellMenu; fails before build_app_menu succeeded.
Result<framework::Menu> build_shell_tray_menu(const framework::App& app);

// Sets a new menu on the tray icon "tray"; nothing happens while there is none.
Result<void> rebuild_tray_menu(const framework::App& app);

// Pops the same menu up over `window` at the mouse pointer. Main thread.
Result<void> popup_blobby_menu(const framework::App& app, const framework::Window& window);

}  // namespace tellune::shell
