#pragma once

// The tray's section of what the agents are doing on this computer and what they may touch.

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/menu.hpp"

namespace tellune::companion {

inline constexpr char kActivityItemPrefix[] = "activity:";

// The submenu "Hoạt động và quyền truy cập", made afresh from the current activity.
framework::Submenu add_activity_tray_section(const framework::App& app);

// Carries out the activity item `id`; gives what the floating character should say about it.
std::optional<std::string> on_activity_menu(const framework::App& app, std::string_view id);

}  // namespace tellune::companion
