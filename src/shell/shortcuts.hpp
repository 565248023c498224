#pragma once

// Which saved shortcut bindings are really in force. A binding is saved in the settings; it is
// in force only while the global-shortcut registration for it holds, which another application
// holding the combination can prevent. The pages and the menus show a binding only with that
// difference in mind.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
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

// The five rows in action order, from the saved settings and Bindings (a poisoned Bindings
// reads as empty).
std::vector<BindingRow> binding_rows(const framework::App& app);

}  // namespace tellune::shell
