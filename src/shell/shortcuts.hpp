#pragma once

// Which saved shortcut bindings are really in force. A binding is saved in the settings; it is
// in force only while the global-shortcut registration for it holds, which another application
// holding the combination can prevent. The pages and the menus show a binding only with that
// difference in mind.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "src/settings/shortcuts.hpp"

namespace tellune::shell {

// Managed state, registered empty by the assembly: the accelerator text registered for each
// action, present only while its registration holds.
struct Bindings {
  std::map<settings::Action, std::string> registered;
};

// One binding as the pages see it.
struct BindingRow {
  settings::Action action;
  // The saved accelerator, or none.
  std::optional<std::string> accelerator;
  // "{accelerator} could not be bound - another application holds it. Pick another
  // combination." when the saved accelerator is not the one in force; none otherwise.
  std::optional<std::string> problem;

  friend bool operator==(const BindingRow&, const BindingRow&) = default;
};
BOOST_DESCRIBE_STRUCT(BindingRow, (), (action, accelerator, problem))
TELLUNE_JSON_RECORD(BindingRow)

// Registers `accelerator` for `action` with the global-shortcut plugin and records it in
// Bindings. Errors: "{accelerator} is not a shortcut: {reason}", "Cannot bind {accelerator}:
// {reason}".
Result<void> register_shortcut(const framework::App& app, settings::Action action,
                               const std::string& accelerator);

// Registers every saved binding, writing each failure to standard error, then shows the
// accelerators in force on the menus. Run once at start-up, on the main thread.
void register_shortcuts(const framework::App& app, const settings::Shortcuts& shortcuts);

// Moves the binding of `action` to `accelerator` (trimmed; empty or none means no binding) and
// answers the binding now saved. A new binding that cannot be registered leaves the settings
// as they were and puts the old registration back.
Result<std::optional<std::string>> set_shortcut(const framework::App& app, settings::Action action,
                                                const std::optional<std::string>& accelerator);

// What a shortcut does when its keys go down or up: dictation starts on press and stops on
// release; every other action runs on press. Failures go to standard error.
void run_shortcut_action(const framework::App& app, settings::Action action,
                         framework::KeyState state);

// The five rows in action order, from the saved settings and Bindings (a poisoned Bindings
// reads as empty).
std::vector<BindingRow> binding_rows(const framework::App& app);

}  // namespace tellune::shell
