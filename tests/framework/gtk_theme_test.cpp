#include "framework/gtk/gtk_theme.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tellune::framework::gtk {
namespace {

TEST(GtkTheme, DarkAsGtkResolvesTheThemeFromTheVariableOrTheSettings) {
  struct Case {
    std::optional<std::string_view> variable;
    std::string_view theme_name;
    bool prefer_dark;
    bool dark;
  };
  const std::vector<Case> cases = {
      // The variable names the theme and its variant, and the settings no longer count.
      {"Adwaita:dark", "Adwaita", false, true},
      {"Adwaita", "Adwaita-dark", true, false},
      {"Adwaita:light", "Adwaita", true, false},
      {"Adwaita-dark", "Adwaita", false, true},
      {"My:Theme:dark", "Adwaita", false, true},
      {"Adwaita-dark:", "Adwaita", false, true},
      // Unset or empty, the settings decide.
      {std::nullopt, "Adwaita", false, false},
      {std::nullopt, "Adwaita", true, true},
      {std::nullopt, "Adwaita-dark", false, true},
      {"", "Adwaita", true, true},
      {"", "Adwaita", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable.value_or("(unset)")) + " / " + std::string(c.theme_name) +
                 (c.prefer_dark ? " / prefer dark" : ""));
    EXPECT_EQ(theme_is_dark(c.variable, c.theme_name, c.prefer_dark), c.dark);
  }
}

}  // namespace
}  // namespace tellune::framework::gtk
