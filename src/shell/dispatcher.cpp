#include "src/shell/dispatcher.hpp"

#include <algorithm>
#include <array>

#include "src/agents/coding_options.hpp"
#include "src/agents/local_agents.hpp"
#include "src/app/app_services.hpp"
#include "src/app/command_args.hpp"
#include "src/app/dropped.hpp"
#include "src/app/start_page.hpp"
#include "src/browsers/bounds.hpp"
#include "src/browsers/native_view.hpp"
#include "src/companion/activity.hpp"
#include "src/companion/blobby.hpp"
#include "src/companion/notify.hpp"
#include "src/companion/pinned_agents.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/device/pairing.hpp"
#include "src/device/unlink.hpp"
#include "src/local_stack/docker_install.hpp"
#include "src/local_stack/instance_status.hpp"
#include "src/local_stack/local_setup.hpp"
#include "src/local_stack/update_local.hpp"
#include "src/local_work/file_previews.hpp"
#include "src/local_work/grant_commands.hpp"
#include "src/local_work/local_services.hpp"
#include "src/local_work/local_skills.hpp"
#include "src/local_work/routine_commands.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/onboarding_permissions.hpp"
#include "src/screen/readiness.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/appearance.hpp"
#include "src/shell/console_commands.hpp"
#include "src/shell/dispatcher_commands.hpp"
#include "src/shell/local_workspace.hpp"
#include "src/shell/onboarding.hpp"
#include "src/shell/server_connection.hpp"
#include "src/shell/shortcuts.hpp"
#include "src/shell/sign_in_commands.hpp"
#include "src/shell/tray_menu.hpp"
#include "src/shell/window_preferences.hpp"

namespace tellune::shell {

namespace {

using framework::App;
using framework::Invoke;
using settings::AgentId;

template <class Body, class... Readers>
CommandRow on_main(std::string_view name, Body body, Readers... readers) {
  return {name, Runs::kMain,
          [body, readers = std::tuple(readers...)](const App& app, Invoke& invoke) {
            app::run_now(app, invoke, body, readers);
          }};
}

template <class Body, class... Readers>
CommandRow as_task(std::string_view name, Body body, Readers... readers) {
  return {
      name, Runs::kTask, [body, readers = std::tuple(readers...)](const App& app, Invoke& invoke) {
        app::run_as_task(app::runtime_of(app).executor(), app, std::move(invoke), body, readers);
      }};
}

// A synchronous body that waits on the disk or the keychain: its arguments are read here, and
// the body runs on the blocking pool in the order of the calls, so that the window loop never
// waits on it.
// `order` names the resource the body waits on (app::kSettingsFileOrder, ...).
template <class Body, class... Readers>
CommandRow in_order(std::string_view name, std::string_view order, Body body, Readers... readers) {
  return {name, Runs::kInOrder,
          [order, body, readers = std::tuple(readers...)](const App& app, Invoke& invoke) {
            app::run_in_order(app::runtime_of(app), order, app, invoke, body, readers);
          }};
}

auto build_table() {
  return std::to_array<CommandRow>({
      on_main("blobby_menu", popup_blobby_menu, app::app(), app::window()),
      on_main("change_server", change_server, app::app()),
      as_task("connect", connect, app::app(), app::window(), app::text("url")),
      on_main("desktop_activity", companion::activity::desktop_activity, app::app(), app::webview(),
              app::list<companion::activity::Entry>("entries"),
              app::optional_text("conversationId"), app::optional_text("accountId"),
              app::optional_text("organizationId"), app::optional_text("origin")),
      on_main("desktop_is_focused", companion::desktop_is_focused, app::app()),
      as_task("desktop_readiness", screen::desktop_readiness, app::app()),
      as_task("desktop_request_permission", screen::desktop_request_permission, app::app(),
              app::one_of<screen::DesktopPermission>("permission")),
      on_main("desktop_retry_screenshot", spawn_screenshot_chat, app::app()),
      on_main("desktop_state", desktop_state, app::app()),
      as_task("device_link", device::device_link, app::app(), app::text("code")),
      as_task("device_status", device_status, app::app()),
      as_task("device_unlink", device::device_unlink, app::app()),
      as_task("download_docker", local_stack::download_docker, app::app()),
      in_order("finish_onboarding", app::kSettingsFileOrder, finish_onboarding, app::app()),
      on_main("hide_quick_ask", companion::hide_quick_ask, app::window()),
      as_task("local_agent_options", agents::local_agent_options, app::app(),
              app::one_of<AgentId>("id")),
      as_task("local_agent_prepare", agents::local_agent_prepare, app::app(),
              app::one_of<AgentId>("id")),
      as_task("local_agent_sign_in", agents::local_agent_sign_in, app::app(),
              app::one_of<AgentId>("id")),
      as_task("local_agent_sign_out", agents::local_agent_sign_out, app::app(),
              app::one_of<AgentId>("id")),
      as_task("local_agents", agents::local_agents, app::app()),
      as_task("local_allow_computer", screen::local_allow_computer, app::app(),
              app::optional_text("conversationId"), app::optional_text("agentId"),
              app::optional_text("agentName")),
      as_task("local_file", local_work::local_file, app::app(), app::text("root"),
              app::text("path")),
      as_task("local_files", local_work::local_files, app::app(), app::text("root")),
      on_main("local_grants", local_work::local_grants, app::app()),
      as_task("local_instances", local_stack::local_instances, app::app()),
      as_task("local_pick_folder", local_work::local_pick_folder, app::app(),
              app::one_of<settings::Grant::Mode>("mode")),
      in_order("local_remove_service", app::kSettingsFileOrder, local_work::local_remove_service,
               app::app(), app::text("id")),
      in_order("local_revoke", app::kKeychainOrder, local_work::local_revoke, app::app(),
               app::text("path")),
      in_order("local_revoke_computer", app::kComputerAccessOrder, screen::revoke_computer_grant,
               app::app(), app::text("id")),
      as_task("local_save_service", local_work::local_save_service, app::app(),
              app::record<settings::Service>("service")),
      on_main("local_services", local_work::local_services, app::app()),
      in_order("local_skills", app::kSkillFoldersOrder, local_work::local_skills,
               app::list<local_work::SkillSource>("sources")),
      as_task("local_status", local_status, app::app()),
      on_main("native_browser_input", browsers::native_browser_input, app::app(), app::webview()),
      as_task("native_browser_view", browsers::native_browser_view, app::app(), app::webview(),
              app::text("id"), app::text("action"),
              app::optional_record<browsers::Bounds>("bounds"), app::optional_text("url"),
              app::optional_text("mount")),
      as_task("notify", companion::show_notice, app::app(),
              app::record<companion::Notice>("notice")),
      on_main("oauth_verifier", oauth_verifier, app::app(), app::text("code")),
      on_main("onboarding_permissions", screen::onboarding_permissions),
      on_main("onboarding_state", onboarding_state, app::app()),
      as_task("open_accessibility_settings", open_accessibility_settings, app::app()),
      on_main("open_chat", open_chat, app::app()),
      as_task("open_consent", open_consent, app::text("url")),
      as_task("open_docker", local_stack::open_docker, app::app()),
      as_task("open_docker_download", open_docker_download, app::app()),
      on_main("open_in_console", open_in_console, app::app(), app::text("path")),
      on_main("page_error", page_error, app::window(), app::text("message")),
      in_order("pin_agent", app::kSettingsFileOrder, companion::pin_agent, app::app(),
               app::record<settings::PinnedAgent>("agent")),
      on_main("quick_ask_pinned", companion::quick_ask_pinned, app::app(), app::window()),
      as_task("request_onboarding_permission", screen::request_onboarding_permission, app::app(),
              app::one_of<screen::OnboardingPermission>("permission")),
      in_order("resize_blobby", app::kSettingsFileOrder, companion::resize_blobby, app::app(),
               app::number("size")),
      on_main("resize_quick_ask", companion::resize_quick_ask, app::window(),
              app::number("height")),
      as_task("resume_local", resume_local, app::app(), app::window()),
      as_task("routine_allow", local_work::routine_allow, app::app(),
              app::record<local_work::RoutineRequest>("request")),
      as_task("routine_choose_folder", local_work::routine_choose_folder, app::app()),
      in_order("routine_grants", app::kKeychainOrder, local_work::routine_grants, app::app(),
               app::uuid("organizationId"), app::uuid("userId")),
      in_order("routine_revoke", app::kKeychainOrder, local_work::routine_revoke, app::app(),
               app::uuid("id"), app::uuid("organizationId"), app::uuid("userId")),
      in_order("save_blobby_position", app::kSettingsFileOrder, companion::save_blobby_position,
               app::app(), app::number("x"), app::number("y")),
      on_main("server_url", server_url, app::app()),
      in_order("set_appearance", app::kSettingsFileOrder, set_appearance, app::app(),
               app::record<settings::Appearance>("appearance")),
      on_main("set_badge", set_badge, app::app(), app::count("count")),
      in_order("set_blobby", app::kSettingsFileOrder, companion::set_blobby, app::app(),
               app::record<settings::BlobbySettings>("blobby")),
      in_order("set_onboarding_language", app::kSettingsFileOrder, set_onboarding_language,
               app::app(), app::text("language")),
      on_main("set_quick_ask_picker_open", companion::set_quick_ask_picker_open, app::app(),
              app::window(), app::flag("open")),
      on_main("set_quick_ask_pinned", companion::set_quick_ask_pinned, app::app(), app::window(),
              app::flag("pinned")),
      in_order("set_shortcut", app::kSettingsFileOrder, set_shortcut, app::app(),
               app::one_of<settings::Action>("action"), app::optional_text("accelerator")),
      as_task("set_up_local", set_up_local, app::app(), app::window(),
              app::record<local_stack::Owner>("owner")),
      in_order("set_window_preferences", app::kSettingsFileOrder, set_window_preferences,
               app::app(), app::record<WindowView>("preferences")),
      on_main("show_console", app::show_console, app::app()),
      on_main("startup_notice", app::startup_notice, app::state<app::StartupNotice>("notice")),
      on_main("take_context_files", app::take_context_files, app::app()),
      on_main("take_shared", app::take_shared, app::app()),
      in_order("unpin_agent", app::kSettingsFileOrder, companion::unpin_agent, app::app(),
               app::text("id")),
      as_task("update_local", local_stack::update_local, app::app(), app::text("instanceId")),
      as_task("use_local", use_local, app::app(), app::window(), app::optional_text("instanceId")),
  });
}

}  // namespace

std::span<const CommandRow> command_table() {
  static const auto kTable = build_table();
  return kTable;
}

const CommandRow* find_command(std::string_view name) {
  const std::span<const CommandRow> table = command_table();
  const auto it = std::ranges::lower_bound(table, name, {}, &CommandRow::name);
  return it != table.end() && it->name == name ? &*it : nullptr;
}

framework::CommandHandler invoke_handler(const framework::App& app) {
  return framework::CommandHandler{
      .knows = [](std::string_view name) { return find_command(name) != nullptr; },
      .handle =
          [weak = app.weak()](Invoke& invoke) {
            const CommandRow* row = find_command(invoke.name);
            std::optional<App> app = row ? weak.lock() : std::nullopt;
            if (!app)
              return false;
            row->run(*app, invoke);
            return true;
          },
  };
}

}  // namespace tellune::shell
