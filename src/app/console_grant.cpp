#include "src/app/console_grant.hpp"

#include <vector>

#include "base/url/url.hpp"

namespace tellune::app {
namespace {

constexpr std::string_view kMainPermissions[] = {
    "allow-native-browser-view",
    "allow-desktop-state",
    "allow-desktop-activity",
    "allow-desktop-retry-screenshot",
    "allow-desktop-readiness",
    "allow-desktop-request-permission",
    "allow-desktop-is-focused",
    "allow-change-server",
    "allow-set-appearance",
    "allow-set-blobby",
    "allow-set-shortcut",
    "allow-set-window-preferences",
    "allow-notify",
    "allow-set-badge",
    "allow-finish-onboarding",
    "allow-take-shared",
    "allow-pin-agent",
    "allow-unpin-agent",
    "allow-oauth-verifier",
    "allow-open-consent",
    "allow-device-status",
    "allow-device-link",
    "allow-device-unlink",
    "allow-local-allow-computer",
    "allow-local-revoke-computer",
    "allow-routine-choose-folder",
    "allow-routine-allow",
    "allow-routine-grants",
    "allow-routine-revoke",
    "allow-local-grants",
    "allow-local-pick-folder",
    "allow-local-revoke",
    "allow-local-files",
    "allow-local-file",
    "allow-local-agents",
    "allow-local-agent-prepare",
    "allow-local-agent-options",
    "allow-local-agent-sign-in",
    "allow-local-agent-sign-out",
    "allow-local-skills",
    "allow-local-services",
    "allow-local-save-service",
    "allow-local-remove-service",
    "allow-page-error",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "core:window:allow-start-dragging",
    "core:window:allow-internal-toggle-maximize",
};

constexpr std::string_view kBlobbyPermissions[] = {
    "allow-desktop-state",
    "allow-save-blobby-position",
    "allow-resize-blobby",
    "allow-blobby-menu",
    "allow-open-in-console",
    "allow-open-chat",
    "allow-show-console",
    "allow-page-error",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "core:window:allow-start-dragging",
    "core:window:allow-set-position",
    "core:window:allow-outer-position",
    "core:window:allow-outer-size",
    "core:window:allow-scale-factor",
    "core:window:allow-current-monitor",
    "core:window:allow-cursor-position",
};

constexpr std::string_view kQuickAskPermissions[] = {
    "allow-desktop-state",
    "allow-desktop-activity",
    "allow-resize-quick-ask",
    "allow-hide-quick-ask",
    "allow-quick-ask-pinned",
    "allow-set-quick-ask-pinned",
    "allow-set-quick-ask-picker-open",
    "allow-take-context-files",
    "allow-open-accessibility-settings",
    "allow-open-in-console",
    "allow-page-error",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "core:window:allow-start-dragging",
};

std::string identifier(std::string_view window, const std::string& pattern) {
  return "console-" + std::string(window) + "-" + pattern;
}

void remove_sets(framework::Permissions& permissions, const std::string& pattern) {
  for (std::string_view window : kConsoleWindows)
    permissions.remove(identifier(window, pattern));
}

}  // namespace

std::span<const std::string_view> console_permissions(std::string_view window) {
  if (window == "main")
    return kMainPermissions;
  if (window == "blobby")
    return kBlobbyPermissions;
  if (window == "quick-ask")
    return kQuickAskPermissions;
  return {};
}

Result<std::string> console_origin_pattern(std::string_view url) {
  Result<url::Url> parsed = url::Url::parse(url);
  if (!parsed)
    return fail("Cannot grant the console to " + std::string(url) + ": " + parsed.error().message);
  const url::Origin origin = parsed->origin();
  if (origin.is_opaque())
    return fail("Cannot grant the console to " + std::string(url) + ": the address has no origin.");
  return origin.serialize() + "/*";
}

framework::Capability console_capability(std::string_view window, const std::string& pattern) {
  const std::span<const std::string_view> permissions = console_permissions(window);
  return framework::Capability{
      .identifier = identifier(window, pattern),
      .windows = {},
      .webviews = {std::string(window)},
      .remote_urls = {pattern},
      .permissions = std::vector<std::string>(permissions.begin(), permissions.end()),
  };
}

Result<void> grant_console(const framework::App& app, std::string_view url) {
  Result<std::string> pattern = console_origin_pattern(url);
  if (!pattern)
    return fail(pattern.error());
  auto granted = app.state<Granted>().lock();
  if (!granted)
    return fail(granted.error());
  Granted& current = **granted;
  if (current.pattern == *pattern)
    return {};
  framework::Permissions& permissions = app.permissions();
  std::vector<std::string> added;
  for (std::string_view window : kConsoleWindows) {
    framework::Capability set = console_capability(window, *pattern);
    std::string id = set.identifier;
    if (auto result = permissions.add(std::move(set)); !result) {
      for (const std::string& earlier : added)
        permissions.remove(earlier);
      return fail(result.error());
    }
    added.push_back(std::move(id));
  }
  if (current.pattern)
    remove_sets(permissions, *current.pattern);
  current.pattern = std::move(*pattern);
  return {};
}

}  // namespace tellune::app
