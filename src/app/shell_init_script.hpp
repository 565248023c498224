#pragma once

// The script every shell window runs before its pages: it publishes the frozen shell record
// {platform, version, window, vibrancy} as `window.__MORVIK_SHELL__`, through which a page
// learns that the desktop shell hosts it, on which platform, in which version and window.

#include <string>
#include <string_view>

namespace tellune::app {

// The script text for the window `label` of the application version `version`.
std::string shell_init_script(std::string_view version, std::string_view label);

}  // namespace tellune::app
