#pragma once

// The companion windows that show pages of the saved server beside the console: the floating
// character "blobby" and the quick-ask panel "quick-ask". Both share the console's web-view
// data and shell script. Their size, placement and look belong to the companion surfaces;
// here they are plain windows on their server pages.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"

namespace tellune::companion {

inline constexpr char kNoServerForQuickAsk[] = "No server yet - connect the console to one first.";
inline constexpr char kNoMonitorForQuickAsk[] = "No monitor to show quick ask on.";

inline constexpr char kBlobbyLabel[] = "blobby";
inline constexpr char kQuickAskLabel[] = "quick-ask";

// Makes the floating character match the settings: closed when it is switched off, hidden
// while the console shows a local page, otherwise shown on the server page "desktop/blobby"
// (created when missing) and told the settings with "desktop:blobby".
Result<void> sync_blobby_window(const framework::App& app, const std::optional<std::string>& server,
                                const settings::Settings& settings);

// Creates the quick-ask panel "quick-ask", hidden, on the server page "desktop/quick-ask" in the
// theme of `appearance`.
Result<framework::Window> create_quick_ask_window(const framework::App& app,
                                                  const std::string& server,
                                                  const settings::Appearance& appearance);

// Shows and focuses the quick-ask panel (creating it when missing) and sends it
// "desktop:quick-focus". Fails without a server or without any monitor to show it on.
Result<void> focus_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                             const settings::Appearance& appearance);

// Hides the quick-ask panel when it is visible; otherwise shows it (creating it on the server
// page "desktop/quick-ask") and sends it "desktop:quick-ask".
Result<void> toggle_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                              const settings::Appearance& appearance);

enum class Dictation { kStart, kStop };

// Starting shows the quick-ask panel (created when missing) and sends it "desktop:dictate" with
// "start"; stopping sends "stop".
Result<void> dictate_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                               const settings::Appearance& appearance, Dictation dictation);

}  // namespace tellune::companion
