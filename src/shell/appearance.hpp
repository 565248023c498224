#pragma once

// The person's choice of look and colour mode, applied at once to the console window, every
// open quick-ask panel and the floating character.

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "src/settings/settings.hpp"

namespace tellune::shell {

// A panel follows the mode (its theme) and always wears the Acrylic backdrop; the look and the
// background colour are not the panel's.
Result<void> apply_panel_appearance(const framework::Window& panel, settings::Mode mode);

// Saves `appearance` (unless it is the saved one) and applies it to the console window, the
// quick-ask panels and the floating character. Stops at the first failure; what was saved
// stays saved.
Result<void> set_appearance(const framework::App& app, const settings::Appearance& appearance);

}  // namespace tellune::shell
