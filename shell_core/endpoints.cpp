#include "shell_core/endpoints.hpp"

#include <algorithm>

#include "shell_core/server_address.hpp"

namespace tellune::shell_core {
namespace {

// The scheme is the encrypted one, or the plain one for a host on this computer.
bool is_safe_transport(const url::Url& url, std::string_view encrypted, std::string_view plain) {
  if (url.scheme() == encrypted)
    return true;
  return url.scheme() == plain && url.host_kind() != url::HostKind::kNone &&
         is_loopback_host(url.hostname());
}

}  // namespace

url::Url endpoints_url(const url::Url& server) {
  url::Url url = server;
  url.set_pathname("/api/public/endpoints");
  url.set_search("");
  url.set_hash("");
  return url;
}

Result<ServerEndpoints> check_server_endpoints(const EndpointsAnswer& answer) {
  Result<url::Url> api = url::Url::parse(answer.api_url);
  if (!api)
    return fail("The server named no valid API address.");
  Result<url::Url> socket = url::Url::parse(answer.ws_url);
  if (!socket)
    return fail("The server named no valid socket address.");
  if (!is_safe_transport(*api, "https", "http"))
    return fail("The server's API is not on an encrypted address.");
  if (!is_safe_transport(*socket, "wss", "ws"))
    return fail("The server's sockets are not on an encrypted address.");
  return ServerEndpoints(std::move(*api), std::move(*socket));
}

url::Url server_api_url(const url::Url& base, std::string_view path) {
  url::Url url = base;
  url.set_pathname(path);
  url.set_search("");
  return url;
}

url::Url device_socket_url(const ServerEndpoints& endpoints) {
  return server_api_url(endpoints.socket(), "/api/v1/ws/device");
}

std::uint32_t reconnect_delay(std::uint32_t attempts) {
  return std::min<std::uint32_t>(std::uint32_t{1} << std::min<std::uint32_t>(attempts, 6), 60);
}

ResultRecord build_result_record(std::string id, Result<boost::json::object> outcome) {
  if (outcome)
    return {std::move(id), std::nullopt, std::nullopt, std::move(*outcome), true};
  std::optional<std::string> kind;
  if (outcome.error().kind)
    kind = std::string(error_kind_name(*outcome.error().kind));
  return {std::move(id), std::move(outcome.error().message), std::move(kind), {}, false};
}

}  // namespace tellune::shell_core
