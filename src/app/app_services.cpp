#include "src/app/app_services.hpp"

#include <chrono>
#include <thread>

namespace tellune::app {

async::Runtime& runtime_of(const framework::App& app) {
  return *app.state<AsyncRuntime>().lock_ignoring_poison()->runtime;
}

settings::SettingsStore& settings_of(const framework::App& app) {
  return *app.state<settings::SettingsStore>().lock_ignoring_poison();
}

void release_application(std::optional<framework::App>& app,
                         std::shared_ptr<async::Runtime>& runtime) {
  const framework::WeakApp weak = app->weak();
  app.reset();
  // The application is gone once no handle locks it, and its states (the AsyncRuntime among
  // them) once the runtime has no owner left but the caller.
  while (weak.lock() || runtime.use_count() > 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime.reset();
}

shell_core::PendingSignIn& pending_sign_in_of(const framework::App& app) {
  return **app.state<std::shared_ptr<shell_core::PendingSignIn>>().lock_ignoring_poison();
}

shell_core::SignInProof& sign_in_proof_of(const framework::App& app) {
  return **app.state<std::shared_ptr<shell_core::SignInProof>>().lock_ignoring_poison();
}

}  // namespace tellune::app
