#pragma once

// The person's choice of look and colour mode, applied at once to the console window, every
// open quick-ask panel and the floating character.

#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "src/settings/settings.hpp"

namespace tellune::shell {

// The quick-ask panel's rounded corners.
inline constexpr double kPanelCornerRadius = 16;

// Whether `label` names a quick-ask panel: "quick-ask", or "quick-ask-" and a UUID in any form
// the UUID reader takes.
bool is_quick_ask_label(std::string_view label);

// A panel follows the mode (its theme) and always wears the Acrylic backdrop; the look and the
// background colour are not the panel's.
Result<void> apply_panel_appearance(const framework::Window& panel, settings::Mode mode);

// Saves `appearance` (unless it is the saved one) and applies it to the console window, the
// quick-ask panels and the floating character. Stops at the first failure; what was saved
// stays saved.
Result<void> set_appearance(const framework::App& app, const settings::Appearance& appearance);

}  // namespace tellune::shell
