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

Result<void> choose_cast(const App& app, std::string_view cast_id) {
  const auto cast = settings::load_cast();
  if (std::ranges::none_of(cast, [&](const auto& member) { return member.id == cast_id; }))
    return {};
  return apply_blobby_settings(app, app::settings_of(app).choose_blobby_cast(std::string(cast_id)));
}

Result<void> choose_size(const App& app, double size) {
  return apply_blobby_settings(app, app::settings_of(app).set_blobby_size(size));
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
  if (id == "show-blobby")
    return apply_blobby_settings(app, app::settings_of(app).toggle_blobby());
  if (id == "customize-blobby")
    return app::navigate_main(app, "/settings/desktop/blobby");
  for (const companion::SizePreset& preset : companion::kSizePresets) {
    if (id == preset.id)
      return choose_size(app, preset.size);
  }
  if (id.starts_with(companion::kCastItemPrefix))
    return choose_cast(app, id.substr(std::string_view(companion::kCastItemPrefix).size()));
  if (id.starts_with(companion::kPinnedAgentPrefix))
    return app::navigate_main(
        app, "/chat?with=" +
                 std::string(id.substr(std::string_view(companion::kPinnedAgentPrefix).size())));
  return std::nullopt;
}

}  // namespace

void on_menu_event(const App& app, std::string_view id) {
  if (id.starts_with(companion::kActivityItemPrefix)) {
    if (const Result<void> done = companion::on_activity_menu(app, id); !done)
      say_through_blobby(app, done.error().message);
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
  const std::optional<Result<void>> done = run_fallible(app, id);
  if (done && !*done) {
    const std::string line =
        "menu action " + std::string(id) + " failed: " + done->error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void spawn_local_stack_action(const App& app, local_stack::StackMode mode) {
  app::runtime_of(app).start_blocking(
      [app, mode] { local_stack::announce_stack_state(app, mode); });
}

}  // namespace tellune::shell
