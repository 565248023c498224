#pragma once

// The script every document of a native tab's main frame runs before its own scripts. It
// defines the frozen handle `window.__morvikNative` {held, setHeld, command, action}, takes the
// tab over for the person at their first real input (telling the application through the IPC
// command `native_browser_input`), and keeps every link and window.open in the one tab.

#include <string_view>

namespace tellune::browsers {

std::string_view native_page_script();

}  // namespace tellune::browsers
