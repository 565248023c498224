#include "src/shell/app_services.hpp"

namespace tellune::shell {

async::Runtime& runtime_of(const framework::App& app) {
  return *app.state<AsyncRuntime>().lock_ignoring_poison()->runtime;
}

settings::SettingsStore& settings_of(const framework::App& app) {
  return *app.state<settings::SettingsStore>().lock_ignoring_poison();
}

shell_core::PendingSignIn& pending_sign_in_of(const framework::App& app) {
  return **app.state<std::shared_ptr<shell_core::PendingSignIn>>().lock_ignoring_poison();
}

shell_core::SignInProof& sign_in_proof_of(const framework::App& app) {
  return **app.state<std::shared_ptr<shell_core::SignInProof>>().lock_ignoring_poison();
}

}  // namespace tellune::shell
