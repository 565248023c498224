#pragma once

// The scripts every document of a native tab's main frame runs before its own scripts.
//
// native_page_script runs in the application's isolated world, so that nothing it relies on
// (JSON, Promise, the bridge) can be replaced by the page. It defines the frozen handle
// `window.__morvikNative` {held, setHeld, command, action} there, takes the tab over for the
// person at their first real input (telling the application through the IPC command
// `native_browser_input`), and keeps every link in the one tab. Every script that uses the
// handle runs in that world too.
//
// native_window_open_script runs in both worlds, wherever window.open is called: it keeps
// those windows in the one tab as well.

#include <string_view>

namespace tellune::browsers {

std::string_view native_page_script();
std::string_view native_window_open_script();

}  // namespace tellune::browsers
