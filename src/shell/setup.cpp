#include "src/shell/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/url/url.hpp"
#include "shell_core/server_address.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/app/console_window.hpp"
#include "src/app/link_state.hpp"
#include "src/app/managed_config.hpp"
#include "src/app/plugins.hpp"
#include "src/app/start_page.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/companion/notify.hpp"
#include "src/device/supervisor.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/crash_log.hpp"
#include "src/shell/deep_links.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/shortcuts.hpp"
#include "tellune/build_config.hpp"

namespace tellune::shell {
namespace {

using settings::Deployment;
using settings::Settings;

constexpr std::string_view kServerOption = "--server";
constexpr std::string_view kServerOptionWithValue = "--server=";

std::optional<url::Url> saved_server(const Settings& settings) {
  if (!settings.server_url || settings.server_url->empty())
    return std::nullopt;
  auto parsed = url::Url::parse(*settings.server_url);
  return parsed ? std::optional<url::Url>(std::move(*parsed)) : std::nullopt;
}

// Points the settings at `server`. A move to another origin also ends what belonged to the old
// server, in the same save, as every switch of server does: its folder grants, services,
// remembered sessions and coding consents go and the connection revision is renewed, so that
// nothing granted for one server passes to the agents of another.
void point_at(Settings& settings, const url::Url& server, std::optional<Deployment> deployment) {
  const std::optional<url::Url> before = saved_server(settings);
  settings.server_url = server.href();
  settings.deployment = deployment;
  if (before && before->origin() == server.origin())
    return;
  settings.local_grants.clear();
  settings.local_services.clear();
  settings.coding_sessions.clear();
  settings.coding_consents.clear();
  settings.connection_revision = settings::new_connection_revision();
}

void save(const framework::App& app, const Settings& settings) {
  if (auto saved = app::settings_of(app).save_settings(settings); !saved)
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
}

// Step 3: the "--server" option, saved even when it names the saved server.
void take_server_option(const framework::App& app, Settings& settings,
                        std::span<const std::string> args) {
  const std::optional<std::string> given = server_argument(args);
  if (!given)
    return;
  auto server = shell_core::normalize_typed_server_address(*given);
  if (!server) {
    std::fprintf(stderr, "--server: %s\n", server.error().message.c_str());
    return;
  }
  point_at(settings, *server, settings.deployment);
  save(app, settings);
}

// Step 4: the built-in default when nothing names a server.
void take_default_server(const framework::App& app, Settings& settings) {
  if (saved_server(settings) || settings.deployment)
    return;
  auto server = shell_core::normalize_typed_server_address(default_server_address());
  if (!server)
    return;
  point_at(settings, *server, Deployment::kServer);
  save(app, settings);
}

// Step 5: the organisation's managed server, kept as the state ManagedConfig.
void take_managed_server(const framework::App& app, Settings& settings) {
  shell_core::ManagedConfig managed = app::read_managed_config();
  const std::optional<url::Url> chosen = shell_core::choose_server(managed, saved_server(settings));
  if (chosen && chosen->href() != settings.server_url.value_or("")) {
    point_at(settings, *chosen, Deployment::kServer);
    save(app, settings);
  }
  *app.state<shell_core::ManagedConfig>().lock_ignoring_poison() = std::move(managed);
}

// Steps 2 to 5: the settings as loaded, pointed at the server that the option, the built-in
// default or the organisation names, each change saved as it is made.
settings::LoadedSettings settle_server(const framework::App& app,
                                       std::span<const std::string> args) {
  settings::LoadedSettings loaded = app::settings_of(app).load_settings();
  take_server_option(app, loaded.settings, args);
  take_default_server(app, loaded.settings);
  take_managed_server(app, loaded.settings);
  return loaded;
}

// Step 7: a saved local workspace opens on the local start page while its instance starts;
// otherwise the saved server decides.
app::StartPage choose_start_page(const framework::App& app, const Settings& settings) {
  if (settings.deployment == Deployment::kLocal) {
    auto instance = local_stack::resolve_local_server(app);
    if (!instance)
      return app::StartPage{app::local_start_page_url(), true, instance.error().message};
    if (*instance && (*instance)->installed)
      return app::StartPage{app::local_start_page_url(), true, "Starting your saved workspace."};
  }
  return app::start_url(settings.server_url);
}

}  // namespace

std::optional<std::string> server_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kServerOption)
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    if (arg.starts_with(kServerOptionWithValue))
      return arg.substr(kServerOptionWithValue.size());
  }
  return std::nullopt;
}

std::string default_server_address() {
#ifdef TELLUNE_TEST_HOOKS
  if (const char* address = std::getenv("TELLUNE_TEST_DEFAULT_SERVER"))
    return address;
#endif
  return build::kDefaultServer;
}

Result<void> setup_shell(const framework::App& app, std::span<const std::string> args) {
  install_panic_hook(app);
  // WebKit brings the console's page processes up on this thread, which takes a while; the
  // settings' reads and durable writes settle the server meanwhile, and every step after this
  // one waits for them.
  std::future<settings::LoadedSettings> settling =
      std::async(std::launch::async, [&app, args] { return settle_server(app, args); });
  app::start_console_web_processes(app);
  settings::LoadedSettings loaded = settling.get();
  Settings& settings = loaded.settings;

  if (auto tray = build_app_menu(app, settings); !tray)
    return fail(tray.error());

  const app::StartPage page = choose_start_page(app, settings);
  app::keep_startup_notice(app, page.notice ? page.notice : loaded.notice);

  // The server's pages call commands while they load, so the grant comes before the window;
  // the companion windows follow once the console's server page has loaded (on_page_load).
  if (!page.local && settings.server_url) {
    if (auto granted = app::grant_console(app, *settings.server_url); !granted)
      std::fprintf(stderr, "console: %s\n", granted.error().message.c_str());
  }
  browsers::start_removing_earlier_profiles(app);
  device::start_device_link(app);

  auto window = app::create_main_window(app, page.url);
  if (!window)
    return fail(window.error());

  companion::listen_notice_actions(app);
  register_shortcuts(app, settings.shortcuts);
  app::listen_deep_links(app, [weak = app.weak()](const std::vector<std::string>& links) {
    if (auto app = weak.lock())
      handle_deep_links(*app, links);
  });
  route_start_links(app);
  return {};
}

}  // namespace tellune::shell
