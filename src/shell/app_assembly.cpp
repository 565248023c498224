#include "src/shell/app_assembly.hpp"

#include "framework/plugins/xdg.hpp"
#include "shell_core/sign_in.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/app_services.hpp"
#include "src/shell/plugins.hpp"

namespace tellune::shell {
namespace {

// The store finds its folder the way the application does, without holding the application
// (which holds the store).
settings::SettingsStore::ConfigDir config_dir_of(std::string identifier) {
  return [identifier = std::move(identifier)]() -> Result<std::filesystem::path> {
    auto home = framework::xdg::config_home();
    if (!home)
      return fail(home.error());
    return *home / identifier;
  };
}

}  // namespace

Result<framework::App> assemble(std::unique_ptr<framework::Backend> backend,
                                AssembleOptions options) {
  // The TLS clients use OpenSSL's default provider, which needs no installing.
  const std::string identifier = options.config.identifier;
  auto app = framework::App::create(std::move(backend), std::move(options.config));
  if (!app)
    return fail(app.error());

  // The services every later state and command reaches through the handle.
  app->manage(AsyncRuntime{std::move(options.runtime)});
  app->manage(settings::SettingsStore(config_dir_of(identifier)));

  register_plugins(*app, options.args);

  app->manage(std::make_shared<shell_core::PendingSignIn>());
  app->manage(std::make_shared<shell_core::SignInProof>());
  return app;
}

}  // namespace tellune::shell
