#pragma once

// The companion windows that show pages of the saved server beside the console: the floating
// character "blobby" and the quick-ask panel (quick_ask.hpp). Both share the console's web-view
// data and shell script.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"

namespace tellune::companion {

inline constexpr char kBlobbyLabel[] = "blobby";

// The character's window at size 1.0, in logical pixels.
inline constexpr double kBlobbyBaseWidth = 200;
inline constexpr double kBlobbyBaseHeight = 232;

// Builds the window `label` on `page` resolved against `server`, with the console's web-view
// data folder and the shell script for `label`; `options` carry the window's own settings.
Result<framework::Window> build_companion_window(const framework::App& app, std::string_view label,
                                                 const std::string& server, std::string_view page,
                                                 framework::WindowOptions options);

// Makes the floating character match the settings: closed when it is switched off, hidden
// while the console shows a local page, otherwise shown at its size (growing from the centre
// of its bottom edge) and told the settings with "desktop:blobby"; built on the server page
// "desktop/blobby" at the saved position, or near the primary monitor's bottom-right corner,
// when it is missing and a server is saved.
Result<void> sync_blobby_window(const framework::App& app, const std::optional<std::string>& server,
                                const settings::Settings& settings);

}  // namespace tellune::companion
