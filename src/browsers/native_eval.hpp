#pragma once

// Running scripts in a native tab: one script with a bounded reply; an agent's expression,
// perhaps asynchronous, whose outcome the page keeps in a slot of its own that is polled until
// it is filled, the page is replaced or the time runs out; actions, which the person's hold
// refuses; the held state; and navigation within the tab's allowed domains.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/browsers/native_tabs.hpp"

namespace tellune::browsers {

// Longer replies are refused before they are decoded.
inline constexpr std::size_t kNativeReplyLimit = 2 * 1024 * 1024;

// A script's completion value as the web view hands it over (JSON text), decoded; a JSON string
// is decoded once more, as the scripts that answer wrap their value in JSON.stringify.
Result<boost::json::value> decode_native_reply(std::string_view reply);

// Runs `script` and decodes its completion value: JSON, and a JSON string once more as JSON.
boost::asio::awaitable<Result<boost::json::value>> run_native_script(const NativeLimits& limits,
                                                                     framework::Webview webview,
                                                                     std::string script);

// Runs an agent's expression (its value may be a promise) and answers its value. A page
// replaced meanwhile ends it with null when `navigation_ends_with_null`, else with
// "Execution context was destroyed".
boost::asio::awaitable<Result<boost::json::value>> eval_native_expression(
    const NativeLimits& limits, framework::Webview webview, std::string expression,
    bool navigation_ends_with_null);

// The expression as an action of the page script, refused while the person holds the tab.
boost::asio::awaitable<Result<boost::json::value>> eval_native_action(framework::App app,
                                                                      std::string id,
                                                                      framework::Webview webview,
                                                                      std::string expression);

// True while the application's flag or the page's says the person holds the tab; the page's
// true is kept in the application's flag.
boost::asio::awaitable<Result<bool>> query_native_held(framework::App app, std::string id,
                                                       framework::Webview webview);
// Sets both flags; the application's keeps the value even when the page cannot be told.
boost::asio::awaitable<Result<void>> set_native_held(framework::App app, std::string id, bool held,
                                                     framework::Webview webview);

// Fails as an evaluation would once the tab's page has gone with the process that ran it, until
// a navigation or a reload brings a page back.
Result<void> require_page(const framework::Webview& webview);

// Sends the tab to `address` without waiting for the new page.
Result<void> navigate_native_tab(const framework::App& app, std::string_view id,
                                 std::string_view address);

}  // namespace tellune::browsers
