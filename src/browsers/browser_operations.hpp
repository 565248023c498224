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

// Serves one "browser." operation (`op` whole); an error is a refusal (kind "denied").
boost::asio::awaitable<Result<boost::json::value>> handle_browser_action(framework::App app,
                                                                         std::string op,
                                                                         boost::json::object args);

}  // namespace tellune::browsers
