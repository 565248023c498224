#pragma once

// The system permissions the onboarding pages walk the person through. This platform asks for
// none of them, so every answer says so.

#include <boost/asio/awaitable.hpp>

#include "base/json/codec.hpp"
#include "framework/app.hpp"

namespace tellune::screen {

// The permissions onboarding may ask for.
enum class OnboardingPermission { kScreenCapture, kAccessibility, kMicrophone };
BOOST_DESCRIBE_ENUM(OnboardingPermission, kScreenCapture, kAccessibility, kMicrophone)

struct OnboardingPermissions {
  // Whether this platform has such permissions at all.
  bool supported = false;
  bool screen_capture = false;
  bool accessibility = false;
  bool microphone = false;
};
BOOST_DESCRIBE_STRUCT(OnboardingPermissions, (),
                      (supported, screen_capture, accessibility, microphone))
TELLUNE_JSON_RECORD(OnboardingPermissions)

// Four false flags, on every call.
OnboardingPermissions onboarding_permissions();

// Nothing to request here: the same four false flags.
boost::asio::awaitable<OnboardingPermissions> request_onboarding_permission(
    framework::App app, OnboardingPermission permission);

}  // namespace tellune::screen
