#include "src/app/shell_hooks.hpp"

namespace tellune::app {

ShellHooks shell_hooks(const framework::App& app) {
  ShellHooks hooks;
  if (framework::Managed<ShellHooks>* registered = app.try_state<ShellHooks>())
    hooks = *registered->lock_ignoring_poison();
  if (!hooks.console_page_started)
    hooks.console_page_started = [](const framework::App&) {};
  if (!hooks.console_server_page_loaded)
    hooks.console_server_page_loaded = [](const framework::App&, const std::string&,
                                          const settings::Settings&) {};
  if (!hooks.console_navigation)
    hooks.console_navigation = [](const framework::App&, const std::string&) { return true; };
  if (!hooks.rebuild_tray_menu)
    hooks.rebuild_tray_menu = [](const framework::App&) -> Result<void> { return {}; };
  if (!hooks.apply_blobby_settings)
    hooks.apply_blobby_settings = [](const framework::App&,
                                     const settings::Settings&) -> Result<void> { return {}; };
  if (!hooks.stop_agent_sessions_in_folder)
    hooks.stop_agent_sessions_in_folder =
        [](framework::App, std::string) -> boost::asio::awaitable<void> { co_return; };
  return hooks;
}

}  // namespace tellune::app
