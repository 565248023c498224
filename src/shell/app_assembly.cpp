#include "src/shell/app_assembly.hpp"

#include "framework/headless/headless_menu.hpp"
#include "platform/credential_store.hpp"
#include "platform/dirs.hpp"
#include "shell_core/server_address.hpp"
#include "shell_core/sign_in.hpp"
#include "src/agents/agent_session.hpp"
#include "src/agents/coding_runtime.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/app/dropped.hpp"
#include "src/app/link_state.hpp"
#include "src/app/plugins.hpp"
#include "src/app/start_page.hpp"
#include "src/app/tray_texts.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/browsers/native_tabs.hpp"
#include "src/companion/activity.hpp"
#include "src/companion/notify.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/device/dispatch.hpp"
#include "src/local_stack/docker_failure.hpp"
#include "src/local_stack/docker_install.hpp"
#include "src/local_stack/operation_lock.hpp"
#include "src/local_work/routine_store.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/screen_capture.hpp"
#include "src/screen/screen_control.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/companion_refresh.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/shortcuts.hpp"
#include "src/shell/sign_in_commands.hpp"
#include "src/shell/tray_menu.hpp"

namespace tellune::shell {
namespace {

app::AppMenus make_menus(const framework::App& app, AssembleOptions& options) {
  std::shared_ptr<framework::MenuChoices> choices = std::move(options.menu_choices);
  if (!choices)
    choices = std::make_shared<framework::MenuChoices>();
  std::shared_ptr<framework::TrayBackend> trays = std::move(options.tray_backend);
  std::shared_ptr<framework::MenuBackend> popups = std::move(options.popup_backend);
  if (!trays || !popups) {
    auto headless = std::make_shared<framework::HeadlessMenus>(choices);
    trays = trays ? trays : headless;
    popups = popups ? popups : headless;
  }
  // The tray's quit item ends the event loop; the window state is written once the loop has
  // ended, every other state as it changes.
  choices->set_quit([weak = app.weak()] {
    if (auto app = weak.lock())
      app->exit(0);
  });
  return app::AppMenus{std::make_shared<framework::Trays>(std::move(trays)), std::move(choices),
                       std::move(popups)};
}

}  // namespace

app::UpwardHooks application_hooks() {
  return app::UpwardHooks{
      .console_page_started = browsers::hide_native_browsers,
      .console_server_page_loaded = refresh_companion_windows,
      .console_navigation = intercept_provider_sign_in,
      .rebuild_tray_menu = rebuild_tray_menu,
      .apply_blobby_settings =
          [](const framework::App& app, const settings::Settings& settings) {
            return apply_blobby_settings(app, settings);
          },
      .stop_agent_sessions_in_folder = agents::stop_agent_sessions_in_folder,
      .stop_all_agent_sessions =
          [](const framework::App& app) { return agents::stop_all_agent_sessions(app); },
      .close_all_browsers =
          [](const framework::App& app) { return browsers::close_all_browsers(app); },
      .take_back_screen = screen::take_back_screen,
      .clear_computer_grants = screen::clear_computer_grants,
      .clear_routine_grants = local_work::clear_routine_grants,
      .reconcile_routine_grants = local_work::keep_account_routine_grants,
  };
}

void manage_subsystem_states(const framework::App& app) {
  // Not here: ServiceLimits, AgentToolLimits and RuntimePreparationLimits, optional states that
  // only a test registers (with shorter times); read where none is, they give the defaults.
  // The ones the setup sequence fills (the managed configuration, the first notice) start empty.
  app.manage(shell_core::ManagedConfig{});
  app.manage(app::StartupNotice{});
  app.manage(std::make_shared<shell_core::PendingSignIn>());
  app.manage(std::make_shared<shell_core::SignInProof>());
  app.manage(app::Granted{});
  app.manage(device::CallsInFlight{});
  app.manage(app::CapturedFiles{});

  app.manage(companion::activity::WindowEntries{});
  app.manage(companion::activity::WindowConversations{});
  app.manage(companion::activity::TraySnapshot{});
  app.manage(companion::Delivered{});
  app.manage(std::make_shared<companion::NoticeCounter>());
  app.manage(companion::Panels{});

  app.manage(screen::ScreenState{});
  app.manage(screen::ScreenCaptures{});
  app.manage(screen::Access{});
  app.manage(local_work::Access{});
  app.manage(browsers::Browsers{});
  app.manage(browsers::NativeBrowsers{});
  app.manage(agents::Sessions{});
  app.manage(agents::CodingRuntimeInstall{});
  app.manage(local_stack::OperationLock{});
  app.manage(local_stack::PreparationLock{});
  app.manage(local_stack::LastRuntimeFailure{});
}

Result<framework::App> assemble(std::unique_ptr<framework::Backend> backend,
                                AssembleOptions options) {
  // The TLS clients use OpenSSL's default provider, which needs no installing.
  auto app = framework::App::create(std::move(backend), std::move(options.config));
  if (!app)
    return fail(app.error());

  // The services every later state and command reaches through the handle.
  app->manage(app::AsyncRuntime{std::move(options.runtime)});
  app->manage(settings::SettingsStore(platform::config_dir));

  app::register_plugins(*app, options.args, options.left_out);
  if (options.dialogs)
    app->manage(app::AppDialogs{std::move(options.dialogs)});
  app->set_command_handler(invoke_handler(*app));

  app::register_upward_hooks(*app, application_hooks());

  std::shared_ptr<platform::CredentialStore> credentials = std::move(options.credentials);
  if (!credentials)
    credentials = platform::system_credential_store();
  app->manage(app::Device(std::move(credentials)));
  manage_subsystem_states(*app);

  // The shell's own: the tray and its menus, the shortcuts, what was dropped on the console.
  app->manage(app::TrayTooltip{});
  app->manage(app::Dropped{});
  app->manage(make_menus(*app, options));
  app->manage(BuiltMenu{});
  app->manage(Bindings{});
  return app;
}

}  // namespace tellune::shell
