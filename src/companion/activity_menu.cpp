#include "src/companion/activity_menu.hpp"

namespace tellune::companion {

// Pages do not publish their activity to the application yet, so the section has no entries
// and its items no actions.
framework::Submenu add_activity_tray_section(const framework::App&) {
  return framework::Submenu{"Hoạt động và quyền truy cập", true, {}};
}

std::optional<std::string> on_activity_menu(const framework::App&, std::string_view) {
  return std::nullopt;
}

}  // namespace tellune::companion
