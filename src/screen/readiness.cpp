#include "src/screen/readiness.hpp"

#include "src/app/app_services.hpp"

namespace tellune::screen {

boost::asio::awaitable<Readiness> desktop_readiness(framework::App app) {
  // The load never fails (the defaults stand in for a missing or damaged file), so the job
  // answers no Result; its own failure (a panic, shutdown) ends the command at its edge.
  auto load = [app] { return app::settings_of(app).load_settings().settings; };
  const settings::Settings saved = co_await app::runtime_of(app).spawn_blocking(std::move(load));
  co_return Readiness{.connection_revision = saved.connection_revision};
}

boost::asio::awaitable<Result<void>> desktop_request_permission(framework::App, DesktopPermission) {
  co_return fail(std::string(kPermissionsManagedBySystem));
}

}  // namespace tellune::screen
