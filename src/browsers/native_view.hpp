#pragma once

// The console's hold on native tabs: the IPC command `native_browser_view` shows a tab over the
// console page at a rectangle inside a page element, hides, closes, reads, steers, takes over
// and gives back tabs; `native_browser_input` is how a tab's page script reports that the
// person touched the tab.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/browsers/bounds.hpp"

namespace tellune::browsers {

// Longer mounts are refused.
inline constexpr std::size_t kMountLimit = 64;

// Only the console window "main" may call it. Null for every action but "state", which answers
// {"url", "title", "held"}.
boost::asio::awaitable<Result<boost::json::value>> native_browser_view(
    framework::App app, framework::Webview caller, std::string id, std::string action,
    std::optional<Bounds> bounds, std::optional<std::string> url, std::optional<std::string> mount);

// Marks the calling tab held; "This native browser is closed." for any other web view.
Result<void> native_browser_input(const framework::App& app, const framework::Webview& caller);

// Whether `bounds` fits a console whose inner size is `inner` physical pixels at `scale`,
// within one logical pixel.
bool fits_console(const Bounds& bounds, framework::PhysicalSize inner, double scale);

}  // namespace tellune::browsers
