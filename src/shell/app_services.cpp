#include "src/shell/app_services.hpp"

namespace tellune::shell {

async::Runtime& runtime_of(const framework::App& app) {
  return *app.state<AsyncRuntime>().lock_ignoring_poison()->runtime;
}

settings::SettingsStore& settings_of(const framework::App& app) {
  return *app.state<settings::SettingsStore>().lock_ignoring_poison();
}

}  // namespace tellune::shell
