#pragma once

// The server's agents' road to the approved local services: "service.describe" answers the
// approved record, "service.request" carries one HTTP exchange to its loopback address within
// the narrow grant of its kind (a model service: POST of a chat completion naming the approved
// model; an MCP service: POST and DELETE to its address). Headers pass through short
// allow-lists, bodies travel as base64 both ways, both directions are capped, and one time
// limit covers the whole exchange. Nothing is streamed: an event stream comes back once the
// service has closed it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::local_work {

inline constexpr std::size_t kMaxServiceBody = 8 * 1024 * 1024;

// The time limit of one exchange, a managed state a test may register with a shorter one;
// without it the default applies.
struct ServiceLimits {
  // From connecting until the last byte of the answer body.
  std::chrono::milliseconds exchange = std::chrono::seconds(120);
};

// One "service." call; every error is a refusal for the server.
boost::asio::awaitable<Result<boost::json::value>> proxy_local_service(framework::App app,
                                                                       std::string op,
                                                                       boost::json::object args);

}  // namespace tellune::local_work
