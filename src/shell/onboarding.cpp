#include "src/shell/onboarding.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "src/app/app_services.hpp"
#include "src/app/runtime_setup_marker.hpp"
#include "tellune/build_config.hpp"

namespace tellune::shell {
namespace {

constexpr std::array<std::string_view, 5> kLanguages{"vi", "en", "pl", "de", "tr"};

}  // namespace

OnboardingState onboarding_state(const framework::App& app) {
  const settings::Settings saved = app::settings_of(app).load_settings().settings;
  bool pending = false;
  if (Result<std::filesystem::path> marker = app::runtime_setup_marker(app)) {
    std::error_code error;
    pending = std::filesystem::is_regular_file(*marker, error);
  }
  return OnboardingState{
      .server_url = saved.server_url,
      .deployment = saved.deployment,
      .platform = build::kPlatform,
      .desktop_version = build::kVersion,
      .local_setup_pending = pending,
  };
}

Result<void> set_onboarding_language(const framework::App& app, const std::string& language) {
  if (std::ranges::find(kLanguages, language) == kLanguages.end())
    return fail("Unsupported language");
  if (auto saved = app::settings_of(app).set_onboarding_language_setting(language); !saved)
    return fail(saved.error());
  return {};
}

Result<void> finish_onboarding(const framework::App& app) {
  if (auto saved = app::settings_of(app).mark_onboarded(); !saved)
    return fail(saved.error());
  return {};
}

}  // namespace tellune::shell
