#include "tests/support/app_consents.hpp"

#include <optional>

#include "src/agents/coding_consents.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/browsers/native_open.hpp"
#include "src/device/pairing.hpp"
#include "src/local_stack/update_local.hpp"
#include "src/local_work/command_runs.hpp"
#include "src/local_work/local_services.hpp"
#include "src/local_work/routine_commands.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/screen_control.hpp"

namespace tellune::testing {

std::vector<NamedConsent> every_consent() {
  const local_work::RoutineRequest routine{.organization_id = "org-1",
                                           .routine_id = "routine-1",
                                           .user_id = "user-1",
                                           .device_id = "device-1",
                                           .name = "Nightly tidy",
                                           .root = "/home/me/work",
                                           .operations = {.read = true}};
  local_work::RoutineRequest every_routine = routine;
  every_routine.routine_id.reset();
  return {
      {"ScreenControl", screen::screen_consent_dialog(screen::StopShortcut::kWorks)},
      {"ScreenControlShortcutHeld", screen::screen_consent_dialog(screen::StopShortcut::kHeld)},
      {"ScreenControlNoShortcutHere",
       screen::screen_consent_dialog(screen::StopShortcut::kNotHere)},
      {"WholeComputer", screen::computer_consent_dialog(
                            screen::computer_consent_texts("https://morvik.test", "Ana"))},
      {"CommandRun", local_work::command_consent_dialog("/home/me/project", "make test", {})},
      {"AgentFolder", agents::coding_consent_dialog(agents::AgentId::kClaudeCode, "/home/me/p")},
      {"Pairing", device::pairing_consent_dialog("ana@morvik.test", "https://morvik.test")},
      {"RoutineFolder", local_work::routine_allow_dialog(routine, "https://morvik.test")},
      {"EveryRoutineFolder",
       local_work::routine_allow_dialog(every_routine, "https://morvik.test")},
      {"LocalService", local_work::local_service_dialog({.id = "s1",
                                                         .name = "Ollama",
                                                         .endpoint = "http://127.0.0.1:11434",
                                                         .model = std::nullopt})},
      {"LocalBrowser", browsers::local_browser_consent_dialog()},
      {"NativeTab", browsers::native_tab_consent_dialog()},
      {"WorkspaceUpdate",
       local_stack::update_dialog({.id = "legacy", .name = "Local", .installed = true})},
  };
}

}  // namespace tellune::testing
