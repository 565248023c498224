#pragma once

// The console grant: the server's pages in the windows "main", "blobby" and "quick-ask" may
// call the commands those windows need. The server is known only at run time, so for its
// origin one permission set per window is added to the application's permissions, bound to
// the window's own web view (never to the native browser tabs inside "main"), and covering the
// window's local pages too.
//
// One server origin is granted at a time: granting another one replaces the sets of the
// earlier one, so a page of a former server that comes back has no commands.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/permissions.hpp"

namespace tellune::app {

// Managed state: the origin pattern whose sets are in place, if any.
struct Granted {
  std::optional<std::string> pattern;
};

// The windows that show server pages, in the order their sets are added.
inline constexpr std::array<std::string_view, 3> kConsoleWindows = {"main", "blobby", "quick-ask"};

// The permissions the pages of a console window get.
std::span<const std::string_view> console_permissions(std::string_view window);

// The ASCII serialisation of the URL's origin followed by "/*" ("https://host:8443/*"; the
// default port is left out). Fails for an address that is not a URL or has no origin.
Result<std::string> console_origin_pattern(std::string_view url);

// The set of `window` for `pattern`: identifier "console-<window>-<pattern>".
framework::Capability console_capability(std::string_view window, const std::string& pattern);

// Grants the server at `url` (any address of it: only its origin counts). Granting the origin
// already granted does nothing. Either every set of the new origin is added and those of the
// earlier origin are removed, or, on the framework's error, nothing changes. Fails with
// "poisoned lock: another task failed inside" when the Granted state is poisoned.
Result<void> grant_console(const framework::App& app, std::string_view url);

}  // namespace tellune::app
