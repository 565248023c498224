// tellune-dev device status: whether this computer is linked to the saved server and as whom,
// from the settings of the XDG folders and this session's credential store, as the pages see it.

#include <memory>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/credential_store.hpp"
#include "src/app/link_state.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/app_assembly.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {

int run_device(Args args) {
  if (args.size() != 1 || args[0] != "status")
    return print_usage("device status");
  Result<framework::App> app = framework::App::create(
      std::make_unique<framework::headless::HeadlessBackend>(), framework::AppConfig{});
  if (!app)
    return print_error(app.error().message);
  // The folder itself, not a callback holding the handle: a state holding its own App would
  // never be freed.
  auto config_dir = app->config_dir();
  if (!config_dir)
    return print_error(config_dir.error().message);
  app->manage(settings::SettingsStore(*config_dir));
  app->manage(app::Device(platform::system_credential_store()));
  app::register_upward_hooks(*app, shell::application_hooks());
  shell::manage_subsystem_states(*app);
  return print_json(app::device_status_json(app::read_device_status(*app)));
}

}  // namespace tellune::dev
