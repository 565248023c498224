#include "src/shell/menu_commands.hpp"

#include <cstdio>
#include <functional>
#include <string>

#include "src/app/app_services.hpp"
#include "src/app/navigation.hpp"
#include "src/app/start_page.hpp"
#include "src/companion/activity_menu.hpp"
#include "src/companion/blobby_menu.hpp"
#include "src/companion/pinned_agents.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/settings/cast.hpp"
#include "src/shell/console_commands.hpp"
#include "src/shell/diagnostics.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/tray_menu.hpp"
#include "src/shell/updater.hpp"

namespace tellune::shell {
namespace {

using framework::App;
using settings::Settings;

Result<void> toggle_quick_ask(const App& app) {
  const Settings saved = app::settings_of(app).load_settings_or_default();
  std::optional<std::string> server = saved.server_url;
  if (server && server->empty())
    server.reset();
  return companion::toggle_quick_ask(app, server, saved.appearance);
}

bool in_cast(std::string_view cast_id) {
  return std::ranges::any_of(settings::load_cast(),
                             [&](const auto& member) { return member.id == cast_id; });
}

Result<void> choose_size(const App& app, double size) {
  return apply_blobby_settings(app, app::settings_of(app).set_blobby_size(size));
}

// The action of an item that saves the settings, run on the blocking pool in the order of the
// clicks so that the menu's loop never waits on the disk; none for any other item, and for a face
// that is not in the cast, which changes nothing.
std::function<Result<void>()> saving_action(const App& app, std::string_view id) {
  if (id == "show-blobby")
    return [app] { return apply_blobby_settings(app, app::settings_of(app).toggle_blobby()); };
  for (const companion::SizePreset& preset : companion::kSizePresets) {
    if (id == preset.id)
      return [app, size = preset.size] { return choose_size(app, size); };
  }
  if (id.starts_with(companion::kCastItemPrefix)) {
    std::string cast(id.substr(std::string_view(companion::kCastItemPrefix).size()));
    if (!in_cast(cast))
      return {};
    return [app, cast = std::move(cast)] {
      return apply_blobby_settings(app, app::settings_of(app).choose_blobby_cast(cast));
    };
  }
  return {};
}

void report_failure(std::string_view id, const Result<void>& done) {
  if (done)
    return;
  const std::string line =
      "menu action " + std::string(id) + " failed: " + done.error().message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The action of an item that can fail; none for an id that is no such item.
std::optional<Result<void>> run_fallible(const App& app, std::string_view id) {
  if (id == "open-console")
    return app::show_console(app);
  if (id == "new-chat")
    return open_chat(app);
  if (id == "quick-ask")
    return toggle_quick_ask(app);
  if (id == "settings")
    return app::navigate_main(app, "/settings/profile");
  if (id == "change-server")
    return change_server(app);
  if (id == "local-update")
    return app::open_local_update_page(app);
  if (id == "customize-blobby")
    return app::navigate_main(app, "/settings/desktop/blobby");
  if (id.starts_with(companion::kPinnedAgentPrefix))
    return app::navigate_main(
        app, "/chat?with=" +
                 std::string(id.substr(std::string_view(companion::kPinnedAgentPrefix).size())));
  return std::nullopt;
}

}  // namespace

void on_menu_event(const App& app, std::string_view id) {
  if (id.starts_with(companion::kActivityItemPrefix)) {
    auto run = [app, id = std::string(id)] {
      if (const Result<void> done = companion::on_activity_menu(app, id); !done)
        say_through_blobby(app, done.error().message);
    };
    if (const std::optional<std::string_view> order = companion::activity_revoke_order(id))
      app::runtime_of(app).start_in_order(*order, std::move(run));
    else
      run();
    return;
  }
  if (id == "screenshot-chat")
    return spawn_screenshot_chat(app);
  if (id == "local-start")
    return spawn_local_stack_action(app, local_stack::StackMode::kStart);
  if (id == "local-stop")
    return spawn_local_stack_action(app, local_stack::StackMode::kStop);
  if (id == "check-updates")
    return spawn_update_task(app);
  if (id == kExportDiagnosticsId)
    return spawn_diagnostics_export(app);
  if (std::function<Result<void>()> action = saving_action(app, id)) {
    app::runtime_of(app).start_in_order(
        app::kSettingsFileOrder,
        [action = std::move(action), id = std::string(id)] { report_failure(id, action()); });
    return;
  }
  if (const std::optional<Result<void>> done = run_fallible(app, id))
    report_failure(id, *done);
}

void spawn_local_stack_action(const App& app, local_stack::StackMode mode) {
  app::runtime_of(app).start_blocking(
      [app, mode] { local_stack::announce_stack_state(app, mode); });
}

}  // namespace tellune::shell
