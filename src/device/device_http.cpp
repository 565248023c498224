#include "src/device/device_http.hpp"

#include "base/json/codec.hpp"
#include "base/url/url.hpp"
#include "tellune/build_config.hpp"

namespace tellune::device {

namespace asio = boost::asio;
namespace http = platform::http;

std::string device_user_agent() {
  return std::string("Tellune/") + build::kVersion + " (" + build::kPlatform + ")";
}

asio::awaitable<http::HttpResult<http::Response>> DeviceHttpClient::send(
    http::Request request) const {
  request.user_agent = device_user_agent();
  request.total_timeout = kDeviceRequestTimeout;
  if (!request.max_body)
    request.max_body = kDeviceAnswerLimit;
  request.redirects = [](std::string_view, int requested) -> Result<void> {
    if (requested > kDeviceRedirectLimit)
      return fail("The server redirected the request too many times.");
    return {};
  };
  co_return co_await http::fetch(*runtime_, std::move(request));
}

asio::awaitable<http::HttpResult<http::Response>> DeviceHttpClient::get(std::string url) const {
  http::Request request;
  request.url = std::move(url);
  co_return co_await send(std::move(request));
}

asio::awaitable<http::HttpResult<http::Response>> DeviceHttpClient::post_json(
    std::string url, std::string json_body) const {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(json_body);
  co_return co_await send(std::move(request));
}

asio::awaitable<Result<shell_core::ServerEndpoints>> discover_server_endpoints(
    const DeviceHttpClient& client, std::string server_url) {
  auto server = url::Url::parse(server_url);
  if (!server)
    co_return fail("The server did not say where its API is.");
  auto answer = co_await client.get(shell_core::endpoints_url(*server).href());
  if (!answer || answer->status >= 400)
    co_return fail("The server did not say where its API is.");
  auto endpoints = json::read<shell_core::EndpointsAnswer>(answer->body);
  if (!endpoints)
    co_return fail("The server's answer was not readable.");
  co_return shell_core::check_server_endpoints(*endpoints);
}

}  // namespace tellune::device
