#pragma once

// What the onboarding pages read and save: where the person stands (saved server, chosen
// deployment, a local set-up waiting for a restart, this platform and version), the chosen
// language and the end of onboarding.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"

namespace tellune::shell {

struct OnboardingState {
  std::optional<std::string> server_url;
  std::optional<settings::Deployment> deployment;
  std::string platform;
  std::string desktop_version;
  // A local set-up is waiting for the computer to restart.
  bool local_setup_pending = false;
};
BOOST_DESCRIBE_STRUCT(OnboardingState, (),
                      (server_url, deployment, platform, desktop_version, local_setup_pending))
TELLUNE_JSON_RECORD(OnboardingState)

// Never fails: a damaged settings file gives the defaults, a data folder that cannot be
// resolved counts as no marker.
OnboardingState onboarding_state(const framework::App& app);

// Saves one of "vi", "en", "pl", "de", "tr", exactly; any other text is "Unsupported language".
Result<void> set_onboarding_language(const framework::App& app, const std::string& language);

Result<void> finish_onboarding(const framework::App& app);

}  // namespace tellune::shell
