#include "src/shell/server_switch.hpp"

#include <filesystem>

#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/app/link_state.hpp"
#include "src/app/managed_config.hpp"
#include "src/app/navigation.hpp"
#include "src/app/runtime_setup_marker.hpp"
#include "src/device/supervisor.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/shell/companion_refresh.hpp"
#include "src/shell/shell_menu.hpp"

namespace tellune::shell {

namespace asio = boost::asio;

namespace {

// A callback that arrives after the switch finds nothing to finish.
Result<void> forget_browser_sign_in(const framework::App& app) {
  if (auto cleared = shell_core::clear_sign_in_proof(app::sign_in_proof_of(app)); !cleared)
    return cleared;
  auto pending = app::pending_sign_in_of(app).lock();
  if (!pending)
    return fail(pending.error());
  (*pending)->reset();
  return {};
}

// The console and the companion windows on the new server, then the local items of the menu.
Result<void> move_windows(const framework::App& app, const framework::Window& window,
                          const url::Url& server, const std::optional<std::string>& page,
                          const settings::Settings& saved) {
  if (auto granted = app::grant_console(app, server.href()); !granted)
    return granted;
  const std::string path = page ? *page : app::readiness_connection_path(saved.onboarding_language);
  auto address = url::Url::parse(path, &server);
  if (!address)
    return fail(address.error());
  if (auto shown = window.webview().navigate(address->href()); !shown)
    return shown;
  // The console's load of the new server's page brings them in line once it is in.
  if (auto moved = recreate_companion_windows(app, server); !moved)
    return moved;

  auto instance = local_stack::resolve_local_server(app);
  if (!instance)
    return fail(instance.error());
  if (const std::optional<ShellMenu> menu = shell_menu(app))
    return update_local_menu_items(*menu, app, instance->has_value());
  return {};
}

}  // namespace

asio::awaitable<Result<void>> leave_server(framework::App app, framework::Window window,
                                           url::Url server, std::optional<std::string> page,
                                           settings::Deployment deployment) {
  // A pending local set-up is dropped for a remote server, but only once the switch has
  // happened: a refused or failed switch leaves the set-up waiting for its restart.
  std::optional<std::filesystem::path> marker;
  if (deployment == settings::Deployment::kServer) {
    auto path = app::runtime_setup_marker(app);
    if (!path)
      co_return fail(path.error());
    marker = std::move(*path);
  }
  const auto guard = co_await app::lock_device_state(app);
  if (const std::optional<std::string> refused = app::managed_lock_notice(app, server))
    co_return fail(*refused);
  if (auto forgotten = forget_browser_sign_in(app); !forgotten)
    co_return forgotten;
  // From here on the old link and this computer's access are taken back, whatever fails.
  const auto not_changed = [](const Error& error) {
    return fail(
        "The old server's link and access were taken back, but the server was not "
        "changed: " +
        error.message);
  };
  if (auto cleared = co_await device::clear_device_state(app, true); !cleared)
    co_return not_changed(cleared.error());

  auto saved = app::settings_of(app).set_server_url(server.href(), deployment);
  if (!saved)
    co_return not_changed(saved.error());
  if (marker) {
    if (auto removed = app::remove_runtime_setup_marker(*marker); !removed)
      co_return removed;
  }
  co_return move_windows(app, window, server, page, *saved);
}

}  // namespace tellune::shell
