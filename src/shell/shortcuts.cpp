#include "src/shell/shortcuts.hpp"

#include <boost/describe/enum.hpp>
#include <boost/mp11/algorithm.hpp>

#include "src/shell/app_services.hpp"

namespace tellune::shell {
namespace {

std::map<settings::Action, std::string> registered(const framework::App& app) {
  framework::Managed<Bindings>* bindings = app.try_state<Bindings>();
  if (bindings == nullptr)
    return {};
  auto held = bindings->lock();
  return held ? (*held)->registered : std::map<settings::Action, std::string>{};
}

}  // namespace

std::vector<BindingRow> binding_rows(const framework::App& app) {
  const settings::Shortcuts saved = settings_of(app).load_settings().settings.shortcuts;
  const std::map<settings::Action, std::string> in_force = registered(app);
  std::vector<BindingRow> rows;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<settings::Action>>([&](auto e) {
    BindingRow row{e.value, settings::binding(saved, e.value), std::nullopt};
    const auto found = in_force.find(e.value);
    if (row.accelerator && (found == in_force.end() || found->second != *row.accelerator))
      row.problem = *row.accelerator +
                    " could not be bound - another application holds it. Pick another combination.";
    rows.push_back(std::move(row));
  });
  return rows;
}

}  // namespace tellune::shell
