#include "framework/gtk/gtk_theme.hpp"

namespace tellune::framework::gtk {
namespace {

bool dark_name(std::string_view name) {
  return name.ends_with("-dark");
}

}  // namespace

bool theme_is_dark(std::optional<std::string_view> theme_variable, std::string_view theme_name,
                   bool prefer_dark) {
  if (theme_variable && !theme_variable->empty()) {
    // GTK splits the variant off at the last colon, and then reads no setting at all.
    const std::size_t colon = theme_variable->rfind(':');
    if (colon == std::string_view::npos)
      return dark_name(*theme_variable);
    return theme_variable->substr(colon + 1) == "dark" ||
           dark_name(theme_variable->substr(0, colon));
  }
  return prefer_dark || dark_name(theme_name);
}

}  // namespace tellune::framework::gtk
