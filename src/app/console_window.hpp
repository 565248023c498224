#pragma once

// The console window "main": one web view showing the server's console pages or the local
// start page, dressed in the saved appearance, sized to 80 % of the primary monitor on a first
// start, restored from `.window-state.json` afterwards. Closing it hides it while the
// `keep_running` preference is on and otherwise ends the application with code 0.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/geometry.hpp"
#include "framework/window.hpp"
#include "src/settings/settings.hpp"

namespace tellune::app {

// The console window's label.
inline constexpr char kMainLabel[] = "main";

inline constexpr framework::LogicalSize kConsoleSize{1280, 800};
inline constexpr framework::LogicalSize kConsoleMinSize{900, 600};

inline constexpr framework::Rgba kClear{0, 0, 0, 0};
inline constexpr framework::Rgba kLight{247, 247, 248, 255};
inline constexpr framework::Rgba kDark{30, 31, 33, 255};

// Creates the console window on `start_page` (a server page or local_start_page_url()).
// Callers decide what a failure means.
Result<framework::Window> create_main_window(const framework::App& app,
                                             const std::string& start_page);

// Options for a shell window `label` on `page` whose web view keeps its cookies and stored data
// in `console-webview` of the application's data folder, shared with every window built here,
// and its disk cache in `console-webview` of the application's cache folder; fails when the data
// folder cannot be resolved.
Result<framework::WindowOptions> console_data_dir(const framework::App& app,
                                                  const std::string& label,
                                                  const std::string& page);

// Starts the page process and the network process of the windows built with console_data_dir,
// so that the console's first page loads without waiting for them.
void start_console_web_processes(const framework::App& app);

// The first-start size on `monitor`: 80 % of its logical size, at least the minimum size, each
// side rounded to the nearest whole number.
framework::LogicalSize first_start_size(const framework::Monitor& monitor);

// The background colour for a window: clear for a local page or the glass look, else light or
// dark from the mode (the system mode follows `theme`).
framework::Rgba console_background(bool local_page, settings::Mode mode, settings::Look look,
                                   framework::Theme theme);

// The window theme the mode asks for; none follows the system.
std::optional<framework::Theme> theme_of(settings::Mode mode);

// Applies the theme, the backdrop (the Mica material for a local page or the glass look, none
// otherwise) and the background colour (console_background) to the window and its web view;
// where that colour is clear they take the solid colour of the window's theme instead, since
// this host has no material to show through. Gives the first failure.
Result<void> apply_window_appearance(const framework::Window& window, bool local_page,
                                     settings::Mode mode, settings::Look look);

}  // namespace tellune::app
