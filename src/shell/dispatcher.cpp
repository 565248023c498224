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

// The set-up request's own reader, stricter about the array form than the record reader.
template <>
Result<local_stack::Owner> detail::read_value<local_stack::Owner>(const boost::json::value& value) {
  return local_stack::read_owner(value);
}

namespace {

using framework::App;
using framework::Invoke;
using settings::AgentId;

template <class Body, class... Readers>
CommandRow on_main(std::string_view name, Body body, Readers... readers) {
  return {name, Runs::kMain,
          [body, readers = std::tuple(readers...)](const App& app, Invoke& invoke) {
            run_now(app, invoke, body, readers);
          }};
}

template <class Body, class... Readers>
CommandRow as_task(std::string_view name, Body body, Readers... readers) {
  return {name, Runs::kTask,
          [body, readers = std::tuple(readers...)](const App& app, Invoke& invoke) {
            run_as_task(runtime_of(app).executor(), app, std::move(invoke), body, readers);
          }};
}

// The bodies of commands whose subsystem is not built yet.
constexpr auto unavailable = [](auto...) -> Result<void> {
  return fail(std::string(kNotAvailable));
};

auto build_table() {
  return std::to_array<CommandRow>({
      on_main("blobby_menu", popup_blobby_menu, app(), window()),
      on_main("change_server", change_server, app()),
      as_task("connect", connect, app(), window(), text("url")),
      on_main("desktop_activity", companion::activity::desktop_activity, app(), webview(),
              list<companion::activity::Entry>("entries"), optional_text("conversationId"),
              optional_text("accountId"), optional_text("organizationId"), optional_text("origin")),
      on_main("desktop_is_focused", companion::desktop_is_focused, app()),
      as_task("desktop_readiness", screen::desktop_readiness, app()),
      as_task("desktop_request_permission", screen::desktop_request_permission, app(),
              one_of<screen::DesktopPermission>("permission")),
      on_main("desktop_retry_screenshot", spawn_screenshot_chat, app()),
      on_main("desktop_state", desktop_state, app()),
      as_task("device_link", device::device_link, app(), text("code")),
      as_task("device_status", device_status, app()),
      as_task("device_unlink", device::device_unlink, app()),
      as_task("download_docker", local_stack::download_docker, app()),
      on_main("finish_onboarding", finish_onboarding, app()),
      on_main("hide_quick_ask", companion::hide_quick_ask, window()),
      as_task("local_agent_options", agents::local_agent_options, app(), one_of<AgentId>("id")),
      as_task("local_agent_prepare", agents::local_agent_prepare, app(), one_of<AgentId>("id")),
      as_task("local_agent_sign_in", agents::local_agent_sign_in, app(), one_of<AgentId>("id")),
      as_task("local_agent_sign_out", agents::local_agent_sign_out, app(), one_of<AgentId>("id")),
      as_task("local_agents", agents::local_agents, app()),
      as_task("local_allow_computer", screen::local_allow_computer, app(),
              optional_text("conversationId"), optional_text("agentId"),
              optional_text("agentName")),
      as_task("local_file", local_work::local_file, app(), text("root"), text("path")),
      as_task("local_files", local_work::local_files, app(), text("root")),
      on_main("local_grants", local_work::local_grants, app()),
      as_task("local_instances", local_stack::local_instances, app()),
      as_task("local_pick_folder", local_work::local_pick_folder, app(),
              one_of<settings::Grant::Mode>("mode")),
      on_main("local_remove_service", local_work::local_remove_service, app(), text("id")),
      on_main("local_revoke", local_work::local_revoke, app(), text("path")),
      on_main("local_revoke_computer", screen::revoke_computer_grant, app(), text("id")),
      as_task("local_save_service", local_work::local_save_service, app(),
              record<settings::Service>("service")),
      on_main("local_services", local_work::local_services, app()),
      on_main("local_skills", local_work::local_skills, list<local_work::SkillSource>("sources")),
      as_task("local_status", local_status, app()),
      on_main("native_browser_input", browsers::native_browser_input, app(), webview()),
      as_task("native_browser_view", browsers::native_browser_view, app(), webview(), text("id"),
              text("action"), optional_record<browsers::Bounds>("bounds"), optional_text("url"),
              optional_text("mount")),
      on_main("notify", companion::show_notice, app(), record<companion::Notice>("notice")),
      on_main("oauth_verifier", oauth_verifier, app(), text("code")),
      on_main("onboarding_permissions", screen::onboarding_permissions),
      on_main("onboarding_state", onboarding_state, app()),
      as_task("open_accessibility_settings", open_accessibility_settings, app()),
      on_main("open_chat", open_chat, app()),
      as_task("open_consent", open_consent, text("url")),
      as_task("open_docker", local_stack::open_docker, app()),
      as_task("open_docker_download", open_docker_download, app()),
      on_main("open_in_console", open_in_console, app(), text("path")),
      on_main("page_error", page_error, window(), text("message")),
      on_main("pin_agent", companion::pin_agent, app(), record<settings::PinnedAgent>("agent")),
      on_main("quick_ask_pinned", companion::quick_ask_pinned, app(), window()),
      as_task("request_onboarding_permission", screen::request_onboarding_permission, app(),
              one_of<screen::OnboardingPermission>("permission")),
      on_main("resize_blobby", companion::resize_blobby, app(), number("size")),
      on_main("resize_quick_ask", companion::resize_quick_ask, window(), number("height")),
      as_task("resume_local", resume_local, app(), window()),
      as_task("routine_allow", local_work::routine_allow, app(),
              record<local_work::RoutineRequest>("request")),
      as_task("routine_choose_folder", local_work::routine_choose_folder, app()),
      on_main("routine_grants", local_work::routine_grants, app(), uuid("organizationId"),
              uuid("userId")),
      on_main("routine_revoke", local_work::routine_revoke, app(), uuid("id"),
              uuid("organizationId"), uuid("userId")),
      on_main("save_blobby_position", companion::save_blobby_position, app(), number("x"),
              number("y")),
      on_main("server_url", server_url, app()),
      on_main("set_appearance", set_appearance, app(), record<settings::Appearance>("appearance")),
      on_main("set_badge", set_badge, app(), count("count")),
      on_main("set_blobby", companion::set_blobby, app(),
              record<settings::BlobbySettings>("blobby")),
      on_main("set_onboarding_language", set_onboarding_language, app(), text("language")),
      on_main("set_quick_ask_picker_open", companion::set_quick_ask_picker_open, app(), window(),
              flag("open")),
      on_main("set_quick_ask_pinned", companion::set_quick_ask_pinned, app(), window(),
              flag("pinned")),
      on_main("set_shortcut", set_shortcut, app(), one_of<settings::Action>("action"),
              optional_text("accelerator")),
      as_task("set_up_local", set_up_local, app(), window(), record<local_stack::Owner>("owner")),
      on_main("set_window_preferences", set_window_preferences, app(),
              record<WindowView>("preferences")),
      on_main("show_console", show_console, app()),
      on_main("startup_notice", startup_notice, state<StartupNotice>("notice")),
      on_main("take_context_files", take_context_files, app()),
      on_main("take_shared", take_shared, app()),
      on_main("unpin_agent", companion::unpin_agent, app(), text("id")),
      as_task("update_local", local_stack::update_local, app(), text("instanceId")),
      as_task("use_local", use_local, app(), window(), optional_text("instanceId")),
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
