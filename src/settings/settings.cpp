#include "src/settings/settings.hpp"

namespace tellune::settings {

Result<Settings> read_settings(std::string_view text) {
  return json::read<Settings>(text);
}

std::string write_settings(const Settings& settings) {
  return json::write(settings, json::Layout::kPretty);
}

}  // namespace tellune::settings
