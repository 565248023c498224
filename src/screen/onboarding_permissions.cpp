#include "src/screen/onboarding_permissions.hpp"

namespace tellune::screen {

OnboardingPermissions onboarding_permissions() {
  return {};
}

boost::asio::awaitable<OnboardingPermissions> request_onboarding_permission(framework::App,
                                                                            OnboardingPermission) {
  co_return onboarding_permissions();
}

}  // namespace tellune::screen
