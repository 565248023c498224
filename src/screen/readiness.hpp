#pragma once

// What the readiness pages learn about the system permissions the agents rely on. This
// platform has no such permissions to ask for: every state is "unsupported" and a request is
// refused.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::screen {

// The permissions a readiness page may ask for.
enum class DesktopPermission { kScreenCapture, kAccessibility, kMicrophone, kNotifications };
BOOST_DESCRIBE_ENUM(DesktopPermission, kScreenCapture, kAccessibility, kMicrophone, kNotifications)

enum class PermissionState { kGranted, kDenied, kNotDetermined, kUnsupported };
BOOST_DESCRIBE_ENUM(PermissionState, kGranted, kDenied, kNotDetermined, kUnsupported)

struct Readiness {
  // The saved connection revision, so that a page can tell a change of server.
  std::string connection_revision;
  PermissionState screen_capture = PermissionState::kUnsupported;
  PermissionState accessibility = PermissionState::kUnsupported;
  PermissionState microphone = PermissionState::kUnsupported;
  PermissionState notifications = PermissionState::kUnsupported;
};
BOOST_DESCRIBE_STRUCT(Readiness, (),
                      (connection_revision, screen_capture, accessibility, microphone,
                       notifications))
TELLUNE_JSON_RECORD(Readiness)

inline constexpr std::string_view kPermissionsManagedBySystem =
    "Permission setup is managed by your operating system.";

// Reads the settings on the blocking pool; never fails.
boost::asio::awaitable<Readiness> desktop_readiness(framework::App app);

// Always refused with kPermissionsManagedBySystem.
boost::asio::awaitable<Result<void>> desktop_request_permission(framework::App app,
                                                                DesktopPermission permission);

}  // namespace tellune::screen
