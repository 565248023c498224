#pragma once

// The small console commands: a new conversation, going back to the start page to choose
// another server, Docker Desktop's download page, the system's accessibility settings, and the
// screenshot action, which on this system only has the floating character say that it is not
// available yet.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::shell {

inline constexpr char kScreenshotUnavailable[] = "Screenshots are wired up on macOS only so far.";
inline constexpr char kAccessibilitySettings[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Sends the console to "/chat?new={a new random UUID}".
Result<void> open_chat(const framework::App& app);

// Brings the console to the local start page (the saved server stays); with no console window,
// shows the console as at start-up instead.
Result<void> change_server(const framework::App& app);

// Opens Docker Desktop's product page with the person's web browser; ends with the opener.
boost::asio::awaitable<Result<void>> open_docker_download(framework::App app);

// Opens the operating system's accessibility privacy settings by their address; ends with the
// opener.
boost::asio::awaitable<Result<void>> open_accessibility_settings(framework::App app);

// Starts the screenshot job on the blocking pool and returns at once.
void spawn_screenshot_chat(const framework::App& app);

// Writes "screenshot: {text}" to standard error and sends the floating character
// "desktop:say" with the text.
void say_through_blobby(const framework::App& app, std::string_view text);

}  // namespace tellune::shell
