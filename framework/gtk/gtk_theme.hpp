#pragma once

// Whether the theme GTK draws with is dark, decided the way GTK 3 itself picks its theme: the
// `GTK_THEME` variable, when set and not empty, names the theme and its variant ("Adwaita:dark")
// and overrides the settings; otherwise the settings' `gtk-theme-name` with the dark variant
// when `gtk-application-prefer-dark-theme` is on. A theme whose name ends in "-dark"
// ("Adwaita-dark") is dark in itself.

#include <optional>
#include <string_view>

namespace tellune::framework::gtk {

// `theme_variable` is the value of GTK_THEME (none when unset).
bool theme_is_dark(std::optional<std::string_view> theme_variable, std::string_view theme_name,
                   bool prefer_dark);

}  // namespace tellune::framework::gtk
