#pragma once

// The HTTP client of the device link's requests (endpoint discovery, token refresh, pairing,
// unlinking) and the endpoint discovery itself.
//
// Every request carries the user agent "Tellune/<version> (<platform word>)" and is bounded to
// 20 seconds in total, from connecting until the whole answer body is read. Redirects are
// followed as the HTTP client follows them (never from https to http; another origin gets
// none of the request's headers), at most 10 of them. An answer body is kept up to
// `kDeviceAnswerLimit` unless the request sets its own limit: these answers are small JSON
// records, and a server sending without end must not fill the memory until the time-out.
// Otherwise the HTTP client's defaults hold (TLS verified against the system's authorities,
// the system's proxy).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"
#include "shell_core/endpoints.hpp"

namespace tellune::device {

inline constexpr std::chrono::seconds kDeviceRequestTimeout{20};
inline constexpr std::uint64_t kDeviceAnswerLimit = 1 << 20;
inline constexpr int kDeviceRedirectLimit = 10;

// "Tellune/0.2.0 (linux)".
std::string device_user_agent();

class DeviceHttpClient {
 public:
  explicit DeviceHttpClient(async::Runtime& runtime) : runtime_(&runtime) {}

  // A GET of `url`, no authorization header.
  boost::asio::awaitable<platform::http::HttpResult<platform::http::Response>> get(
      std::string url) const;
  // A POST of `json_body` as application/json to `url`, no authorization header.
  boost::asio::awaitable<platform::http::HttpResult<platform::http::Response>> post_json(
      std::string url, std::string json_body) const;
  // Any request, with the client's user agent and time-out set on it.
  boost::asio::awaitable<platform::http::HttpResult<platform::http::Response>> send(
      platform::http::Request request) const;

 private:
  async::Runtime* runtime_;
};

// GET /api/public/endpoints of the server and the checked API and socket bases. Errors: "The
// server did not say where its API is." (not sent, or a status of 400 or above), "The server's
// answer was not readable." and the texts of shell_core::check_server_endpoints.
boost::asio::awaitable<Result<shell_core::ServerEndpoints>> discover_server_endpoints(
    const DeviceHttpClient& client, std::string server_url);

}  // namespace tellune::device
