#pragma once

// The local coding-agent sessions as the device link reaches them: the "agent." operations of
// the server.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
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

}  // namespace tellune::agents
