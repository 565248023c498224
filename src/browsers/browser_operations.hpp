#pragma once

// The browsers as the device link reaches them: the "browser." operations of the server, in a
// native tab of the console window or in a local Chrome, Edge or Brave.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::browsers {

// Serves one "browser." operation (`op` whole); an error is a refusal (kind "denied"). A call
// whose `engine` is "native", or whose `id` names a native tab ("native-browser-..."), is for
// a native tab; every other call is for a local browser.
boost::asio::awaitable<Result<boost::json::value>> handle_browser_action(framework::App app,
                                                                         std::string op,
                                                                         boost::json::object args);

// Closes every browser the agents opened. Never fails: each failure goes to standard error.
boost::asio::awaitable<void> close_all_browsers(framework::App app);

}  // namespace tellune::browsers
