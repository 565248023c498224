#pragma once

// Where a server publishes its endpoints, the check of its answer, the device socket and API
// addresses derived from it, the reconnection back-off and the result record of a server
// call. Pure functions: the device link does the I/O.

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "base/url/url.hpp"

namespace tellune::shell_core {

// The server's answer at /api/public/endpoints.
struct EndpointsAnswer {
  std::string api_url;
  std::string ws_url;
};
BOOST_DESCRIBE_STRUCT(EndpointsAnswer, (), (api_url, ws_url))
TELLUNE_JSON_RECORD(EndpointsAnswer)

// A checked answer: the API base and the socket base, each https/wss (or http/ws on this
// computer). Only `check_server_endpoints` makes one.
class ServerEndpoints {
 public:
  const url::Url& api() const { return api_; }
  const url::Url& socket() const { return socket_; }

 private:
  friend Result<ServerEndpoints> check_server_endpoints(const EndpointsAnswer& answer);
  ServerEndpoints(url::Url api, url::Url socket)
      : api_(std::move(api)), socket_(std::move(socket)) {}
  url::Url api_;
  url::Url socket_;
};

// The server URL with the path "/api/public/endpoints" and neither query nor fragment.
url::Url endpoints_url(const url::Url& server);

// Parses and checks both addresses, API first; fails with the first failing step's message.
Result<ServerEndpoints> check_server_endpoints(const EndpointsAnswer& answer);

// The socket base with the path "/api/v1/ws/device" and no query (the fragment stays).
url::Url device_socket_url(const ServerEndpoints& endpoints);

// `base` with the given path and no query (the fragment stays).
url::Url server_api_url(const url::Url& base, std::string_view path);

// Seconds to wait before a reconnection after `attempts` consecutive ends of the link:
// 1, 2, 4, 8, 16, 32, then 60.
std::uint32_t reconnect_delay(std::uint32_t attempts);

// The answer to one server call, as the result frame carries it.
struct ResultRecord {
  std::string id;
  std::optional<std::string> error;
  std::optional<std::string> kind;
  boost::json::object value;  // empty for a failure, never null
  bool ok = false;
};
BOOST_DESCRIBE_STRUCT(ResultRecord, (), (id, error, kind, value, ok))
TELLUNE_JSON_RECORD(ResultRecord)

// The record for a handler's outcome: its object, or its error's message and kind.
ResultRecord build_result_record(std::string id, Result<boost::json::object> outcome);

}  // namespace tellune::shell_core
