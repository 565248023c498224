#pragma once

// Sending the console window "main" to a page of the saved server. Every part of the
// application that shows a console page goes through navigate_main: it accepts only a path of
// the console, resolves it against the server saved at that moment, and moves the window in
// the gentlest way available (inside the loaded console page when it is of that server, by a
// full load otherwise, by creating the window when it is missing).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace tellune::app {

inline constexpr char kNoServer[] = "Chưa có máy chủ - hãy kết nối Tellune tới một máy chủ trước.";
inline constexpr char kNoMainWindow[] = "The main window is unavailable.";

// Whether `path` may be sent to the console: non-empty, beginning with "/" but not "//", and
// holding no backslash, no "://", no control character (C0 or DEL) and no space. The URL
// parser drops tabs and line breaks, so "/\t/host" would otherwise reach another host.
bool is_console_path(std::string_view path);

// "{path} is not a page of the console.", with control characters of the path written as
// escapes so that the text stays on one line.
std::string not_a_console_page(std::string_view path);

// The script that moves a loaded console page to `path` (the page's own
// `window.__morvikNavigate` when it defines one, otherwise a location change).
std::string navigation_script(std::string_view path);

// Sends the console to `path` of the saved server and brings it to the front. The saved
// server's pages are granted their commands first. Gives the first failure's text; a failure
// leaves the window where it was.
Result<void> navigate_main(const framework::App& app, std::string_view path);

// Leaves the minimised state, shows the window and gives it the keyboard focus, stopping at the
// first request that fails.
Result<void> bring_window_to_front(const framework::Window& window);

// Shows the console on the local start page with the query "local=update", where the person
// updates the local workspace.
Result<void> open_local_update_page(const framework::App& app);

// Opens the console's chat and sends it "desktop:start" with `start`; sends nothing when the
// console cannot be opened.
Result<void> open_chat_with_start(const framework::App& app, std::string_view start);

// "desktop/readiness?connection=1", behind "en/", "pl/", "de/" or "tr/" for those languages.
std::string readiness_connection_path(const std::optional<std::string>& language);

}  // namespace tellune::app
