#include "framework/plugins/autostart.hpp"

#include <system_error>
#include <utility>

#include "framework/plugins/desktop_entry.hpp"
#include "framework/plugins/plugin_files.hpp"
#include "framework/plugins/xdg.hpp"

namespace tellune::framework {

Autostart::Autostart(std::filesystem::path program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

Result<std::filesystem::path> Autostart::entry_path() {
  auto config = xdg::config_home();
  if (!config)
    return std::unexpected(config.error());
  return *config / "autostart" / kDesktopFileName;
}

bool Autostart::is_enabled() const {
  const auto path = entry_path();
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

Result<void> Autostart::enable() const {
  const auto path = entry_path();
  if (!path)
    return std::unexpected(path.error());
  DesktopEntry entry{.name = "Tellune", .command = {program_.string()}};
  entry.command.insert(entry.command.end(), args_.begin(), args_.end());
  auto text = render_desktop_entry(entry);
  if (!text)
    return std::unexpected(text.error());
  *text += "X-GNOME-Autostart-enabled=true\n";
  return write_plugin_file(*path, *text);
}

Result<void> Autostart::disable() const {
  const auto path = entry_path();
  if (!path)
    return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec)
    return fail("Cannot remove " + path->string() + ": " + ec.message() + ".");
  return {};
}

}  // namespace tellune::framework
