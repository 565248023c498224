#pragma once

// Keeps the console window in step with the page it loads: the title names the page's server
// when that is not the saved server, each page that starts loading gets the appearance of
// its kind (local pages — the start page and the readiness page — always the clear Mica look),
// and each page of the saved server that has loaded brings the companion windows in line.

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/webview.hpp"

namespace tellune::app {

// The console's page-load handler, for both phases. A finished load of a page of the saved
// server's origin runs refresh_companion_windows: at start-up, after a switch of server and
// when a server that did not answer at start comes up, the companion windows follow the
// console only once it truly shows the server.
void on_page_load(const framework::App& app, const framework::Webview& webview,
                  const std::string& url, framework::PageLoadPhase phase);

// "Tellune" for an application page, a page of the saved server's origin or a page without a
// host; otherwise "{host} — Tellune".
std::string console_window_title(std::string_view page,
                                 const std::optional<std::string>& saved_server);

// An application page, or a page whose path without its trailing slashes ends with
// "/desktop/readiness".
bool is_local_page(std::string_view url);

}  // namespace tellune::app
