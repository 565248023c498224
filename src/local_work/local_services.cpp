#include "src/local_work/local_services.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/url/url.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"

namespace tellune::local_work {
namespace {

using settings::Service;

constexpr std::size_t kMaxIdBytes = 48;
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxModelChars = 200;
constexpr std::string_view kConnectButton = "Connect";

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes && std::ranges::all_of(id, is_id_byte);
}

bool blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// The endpoint in normal form, or the message of the address rule it breaks.
Result<std::string> normalize_endpoint(std::string_view endpoint) {
  const Result<url::Url> parsed = url::Url::parse(endpoint);
  if (!parsed)
    return fail("Enter a loopback HTTP address.");
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->username().empty() ||
      !parsed->password().empty() || parsed->has_query() || parsed->has_fragment()) {
    return fail("Use an HTTP address without credentials, query or fragment.");
  }
  // The parser's normal form already folds letter case, the long forms of ::1 and every IPv4
  // spelling of 127.0.0.1, so a plain comparison is the whole check.
  std::string host = parsed->hostname();
  constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};
  if (std::ranges::find(kLoopbackHosts, host) == kLoopbackHosts.end())
    return fail("Local services must listen on 127.0.0.1, localhost or [::1].");
  if (host == "localhost")
    host = "127.0.0.1";
  // Without credentials, query or fragment this is the serialisation with the host replaced.
  const std::string port = parsed->port();
  std::string normal = std::string(parsed->scheme()) + "://" + host +
                       (port.empty() ? "" : ":" + port) + parsed->pathname();
  while (normal.ends_with('/'))
    normal.pop_back();
  return normal;
}

Result<void> check_model(const Service& service) {
  if (service.kind == Service::Kind::kMcp) {
    if (service.model)
      return fail("An MCP service has no model name.");
    return {};
  }
  if (!service.model || blank(*service.model) || char_count(*service.model) > kMaxModelChars)
    return fail("Name the model installed in this service.");
  return {};
}

}  // namespace

Result<Service> validate_local_service(Service service) {
  if (!valid_id(service.id))
    return fail("Use up to 48 letters, digits or underscores for the service ID.");
  if (blank(service.name) || char_count(service.name) > kMaxNameChars)
    return fail("Give this service a name (up to 120 characters).");
  Result<std::string> endpoint = normalize_endpoint(service.endpoint);
  if (!endpoint)
    return fail(std::move(endpoint.error()));
  if (Result<void> model = check_model(service); !model)
    return fail(std::move(model.error()));
  service.endpoint = std::move(*endpoint);
  return service;
}

std::vector<Service> local_services(const framework::App& app) {
  return app::settings_of(app).load_settings().settings.local_services;
}

framework::ConsentDialog local_service_dialog(const Service& service) {
  return {.title = "Connect a local service?",
          .text = "Allow your agents to use " + service.name + " at " + service.endpoint +
                  " on this computer?\n\nRequests can send conversation content to this "
                  "service. An MCP server can act with your local account's permissions.",
          .kind = framework::MessageKind::kWarning,
          .allow_button = std::string(kConnectButton),
          .refuse_button = framework::kCancelButton};
}

boost::asio::awaitable<Result<std::vector<Service>>> local_save_service(framework::App app,
                                                                        Service service) {
  Result<Service> valid = validate_local_service(std::move(service));
  if (!valid)
    co_return fail(std::move(valid.error()));
  // Named before the co_await, where g++ 12 mishandles temporaries.
  framework::ConsentDialog dialog = local_service_dialog(*valid);
  if (!co_await app::ask_consent(app, std::move(dialog)))
    co_return fail("Connection cancelled.");
  Result<settings::Settings> saved = app::settings_of(app).add_local_service(std::move(*valid));
  if (!saved)
    co_return fail(std::move(saved.error()));
  co_return std::move(saved->local_services);
}

Result<std::vector<Service>> local_remove_service(const framework::App& app, std::string id) {
  Result<settings::Settings> saved = app::settings_of(app).local_remove_service(std::move(id));
  if (!saved)
    return fail(saved.error());
  return std::move(saved->local_services);
}

}  // namespace tellune::local_work
