#include "src/shell/app_assembly.hpp"

#include "platform/credential_store.hpp"
#include "platform/dirs.hpp"
#include "shell_core/sign_in.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/link_state.hpp"
#include "src/screen/screen_control.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/app_dialogs.hpp"
#include "src/shell/app_services.hpp"
#include "src/shell/console_grant.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/shell/plugins.hpp"

namespace tellune::shell {

Result<framework::App> assemble(std::unique_ptr<framework::Backend> backend,
                                AssembleOptions options) {
  // The TLS clients use OpenSSL's default provider, which needs no installing.
  auto app = framework::App::create(std::move(backend), std::move(options.config));
  if (!app)
    return fail(app.error());

  // The services every later state and command reaches through the handle.
  app->manage(AsyncRuntime{std::move(options.runtime)});
  app->manage(settings::SettingsStore(platform::config_dir));

  register_plugins(*app, options.args);
  if (options.dialogs)
    app->manage(AppDialogs{std::move(options.dialogs)});
  app->set_command_handler(invoke_handler(*app));

  app->manage(std::make_shared<shell_core::PendingSignIn>());
  app->manage(std::make_shared<shell_core::SignInProof>());
  app->manage(Granted{});
  app->manage(screen::ScreenState{});
  // The states of notifications, activity, shortcut bindings, panels and files come with their
  // subsystems.
  std::shared_ptr<platform::CredentialStore> credentials = std::move(options.credentials);
  if (!credentials)
    credentials = platform::system_credential_store();
  app->manage(device::Device(std::move(credentials)));
  app->manage(browsers::Browsers{});
  return app;
}

}  // namespace tellune::shell
