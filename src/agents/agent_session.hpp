#pragma once

// The local coding-agent sessions as the device link and the folder grants reach them: the
// "agent." operations of the server, and the stopping of the sessions that work in a folder.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::agents {

// Serves one "agent." operation (`op` whole) of the device-link call `call_id`; the error
// carries its own kind.
boost::asio::awaitable<Result<boost::json::value>> handle_agent_action(framework::App app,
                                                                       std::string op,
                                                                       boost::json::object args,
                                                                       std::string call_id);

// Stops and forgets every session whose folder is `folder` or lies below it, compared
// component by component (a sibling whose name merely begins the same is not inside). Called
// when a folder is granted again or revoked; never fails.
boost::asio::awaitable<void> stop_agent_sessions_in_folder(framework::App app, std::string folder);

}  // namespace tellune::agents
