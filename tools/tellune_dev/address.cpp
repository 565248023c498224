// tellune-dev address|endpoints|backoff: the server address rules and the endpoint
// addresses from the outside.
//   address normalize-typed TEXT                {"url":…}
//   address normalize-managed TEXT [--locked]   {"server":…|null,"locked":…}
//   address choose MANAGED_JSON SAVED           {"server":…|null}
//   address same-server MANAGED_JSON URL        {"same":…}
//   endpoints url SERVER                        {"url":…}
//   endpoints check SERVER ANSWER_JSON {"endpoints_url","api_url","ws_url","device_socket_url"}
//   endpoints socket URL                        {"url":…}, URL taken as the socket base
//   backoff N                                   {"seconds":…}
// MANAGED_JSON is the managed configuration file's record {"serverUrl","serverLocked"}; an
// empty SAVED means no saved server. A refusal prints {"error":…}.

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "shell_core/endpoints.hpp"
#include "shell_core/server_address.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

using namespace shell_core;

struct ManagedFile {
  std::optional<std::string> serverUrl;
  bool serverLocked = false;
};
BOOST_DESCRIBE_STRUCT(ManagedFile, (), (serverUrl, serverLocked))
TELLUNE_JSON_RECORD(ManagedFile, .defaults = true)

Result<ManagedConfig> read_managed(std::string_view text) {
  Result<ManagedFile> file = json::read<ManagedFile>(text);
  if (!file)
    return fail(std::move(file.error()));
  std::optional<std::string_view> address;
  if (file->serverUrl)
    address = *file->serverUrl;
  return normalize_managed_server_address(address, file->serverLocked, std::nullopt, false);
}

boost::json::value href_or_null(const std::optional<url::Url>& url) {
  return url ? boost::json::value(url->href()) : boost::json::value(nullptr);
}

}  // namespace

int run_address(Args args) {
  constexpr std::string_view kUsage =
      "address normalize-typed TEXT | normalize-managed TEXT [--locked] | choose MANAGED_JSON "
      "SAVED | same-server MANAGED_JSON URL";
  if (args.size() < 2)
    return print_usage(kUsage);
  const std::string_view what = args[0];
  if (what == "normalize-typed" && args.size() == 2) {
    const Result<url::Url> url = normalize_typed_server_address(args[1]);
    return url ? print_json(boost::json::object{{"url", url->href()}})
               : print_error(url.error().message);
  }
  if (what == "normalize-managed" &&
      (args.size() == 2 || (args.size() == 3 && args[2] == "--locked"))) {
    const Result<ManagedConfig> managed =
        normalize_managed_server_address(args[1], args.size() == 3, std::nullopt, false);
    if (!managed)
      return print_error(managed.error().message);
    return print_json(boost::json::object{{"server", href_or_null(managed->server)},
                                          {"locked", managed->locked}});
  }
  if ((what == "choose" || what == "same-server") && args.size() == 3) {
    const Result<ManagedConfig> managed = read_managed(args[1]);
    if (!managed)
      return print_error(managed.error().message);
    std::optional<url::Url> url;
    if (!args[2].empty() || what == "same-server") {
      Result<url::Url> parsed = url::Url::parse(args[2]);
      if (!parsed)
        return print_error(parsed.error().message);
      url = std::move(*parsed);
    }
    if (what == "choose")
      return print_json(
          boost::json::object{{"server", href_or_null(choose_server(*managed, url))}});
    return print_json(boost::json::object{{"same", same_server(*managed, *url)}});
  }
  return print_usage(kUsage);
}

int run_endpoints(Args args) {
  constexpr std::string_view kUsage =
      "endpoints url SERVER | check SERVER ANSWER_JSON | socket URL";
  if (args.size() < 2)
    return print_usage(kUsage);
  const Result<url::Url> given = url::Url::parse(args[1]);
  if (!given)
    return print_error(given.error().message);
  if (args[0] == "url" && args.size() == 2)
    return print_json(boost::json::object{{"url", endpoints_url(*given).href()}});
  if (args[0] == "socket" && args.size() == 2)
    return print_json(
        boost::json::object{{"url", server_api_url(*given, "/api/v1/ws/device").href()}});
  if (args[0] == "check" && args.size() == 3) {
    const Result<EndpointsAnswer> answer = json::read<EndpointsAnswer>(args[2]);
    if (!answer)
      return print_error(answer.error().message);
    const Result<ServerEndpoints> checked = check_server_endpoints(*answer);
    if (!checked)
      return print_error(checked.error().message);
    return print_json(boost::json::object{
        {"endpoints_url", endpoints_url(*given).href()},
        {"api_url", checked->api().href()},
        {"ws_url", checked->socket().href()},
        {"device_socket_url", device_socket_url(*checked).href()},
    });
  }
  return print_usage(kUsage);
}

int run_backoff(Args args) {
  std::uint32_t attempts = 0;
  if (args.size() != 1 ||
      std::from_chars(args[0].data(), args[0].data() + args[0].size(), attempts).ptr !=
          args[0].data() + args[0].size() ||
      args[0].empty())
    return print_usage("backoff N (0 to 4294967295)");
  return print_json(boost::json::object{{"seconds", reconnect_delay(attempts)}});
}

}  // namespace tellune::dev
