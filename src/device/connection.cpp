#include "src/device/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>

#include "base/async/race.hpp"
#include "base/async/run_on.hpp"
#include "base/json/codec.hpp"
#include "shell_core/claims.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/device/frame_loop.hpp"
#include "src/device/keychain_calls.hpp"
#include "src/device/oversized_call.hpp"

namespace tellune::device {

namespace asio = boost::asio;
namespace websocket = platform::websocket;

asio::awaitable<std::variant<app::TokenPair, LinkEnd>> refresh_device_tokens(
    const DeviceHttpClient& client, const url::Url& api, std::string refresh_token) {
  const std::string body =
      boost::json::serialize(boost::json::object{{"refresh_token", std::move(refresh_token)}});
  auto answer = co_await client.post_json(
      shell_core::server_api_url(api, "/api/v1/auth/refresh").href(), body);
  if (!answer)
    co_return LinkEnd(LinkFailed{answer.error().message});
  if (answer->status == 401 || answer->status == 403)
    co_return LinkEnd(LinkRevoked{});
  if (answer->status >= 400)
    co_return LinkEnd(LinkFailed{"the server answered " + std::to_string(answer->status)});
  // The reader's error would quote the answer, which may hold a token.
  auto tokens = json::read<app::TokenPair>(answer->body);
  if (!tokens)
    co_return LinkEnd(LinkFailed{"The server's answer was not readable."});
  co_return std::move(*tokens);
}

asio::awaitable<Result<websocket::Client>> connect_device_socket(
    const framework::App& app, const shell_core::ServerEndpoints& endpoints,
    const std::string& access_token) {
  auto endpoint = websocket::Endpoint::from_url(shell_core::device_socket_url(endpoints));
  if (!endpoint)
    co_return fail(endpoint.error());
  const app::LinkTiming& timing = app::device_of(app).timing();
  websocket::ConnectOptions options;
  options.subprotocols = {"device", "access_token." + access_token};
  options.connect_timeout = timing.connect_bound;
  options.tls_timeout = timing.connect_bound;
  options.handshake_timeout = timing.connect_bound;
  options.idle_timeout = 2 * timing.ping_interval;
  // A call over the limit is refused on its id instead of ending the link with every call on it.
  options.max_message_size = kDeviceMessageLimit;
  options.oversized_in_pieces = true;
  // Connected from the link's own thread, the client keeps its socket there, with no strand.
  options.one_thread = true;
  auto connecting = websocket::Client::connect(std::move(*endpoint), std::move(options));
  co_return co_await async::run_on(app::runtime_of(app).link_executor(), std::move(connecting));
}

namespace {

// Whether the store could ever keep `tokens`: a pair whose access token names no identity
// cannot be stored however often it is tried.
bool storable(const std::string& server_url, const app::TokenPair& tokens) {
  const Result<std::string> origin = app::server_origin(server_url);
  return origin &&
         shell_core::identity_and_fingerprint(*origin, tokens.access_token, tokens.refresh_token);
}

// Stores `tokens`. When the store refuses them for a reason that may pass (a locked, gone or slow
// keyring) they are carried until a later save takes them; a pair that can never be stored is
// dropped, so that the next run renews the stored session again.
Result<void> save_or_carry(const app::Device& device, const std::string& server_url,
                           app::TokenPair tokens) {
  Result<void> saved = device.sessions().save_device_session(server_url, tokens);
  if (saved || !storable(server_url, tokens))
    device.set_carried(std::nullopt);
  else
    device.set_carried(app::CarriedSession{server_url, std::move(tokens)});
  return saved;
}

// Renews the pair and stores it, or carries it when the store refuses it; gives the new access
// token.
asio::awaitable<std::variant<std::string, LinkEnd>> renew_session(DeviceHttpClient client,
                                                                  url::Url api, app::Device device,
                                                                  std::string server_url,
                                                                  std::string refresh_token) {
  auto refreshed = co_await refresh_device_tokens(client, api, std::move(refresh_token));
  if (auto* end = std::get_if<LinkEnd>(&refreshed))
    co_return std::move(*end);
  app::TokenPair tokens = std::get<app::TokenPair>(std::move(refreshed));
  std::string access_token = tokens.access_token;
  if (auto saved = save_or_carry(device, server_url, std::move(tokens)); !saved)
    co_return LinkFailed{saved.error().message};
  co_return std::move(access_token);
}

}  // namespace

Result<void> store_carried_session(const app::Device& device, const std::string& server_url) {
  std::optional<app::CarriedSession> carried = device.carried();
  if (!carried)
    return {};
  // A pair of a server this computer has left since is of no use.
  if (carried->server_url != server_url) {
    device.set_carried(std::nullopt);
    return {};
  }
  return save_or_carry(device, server_url, std::move(carried->tokens));
}

void store_carried_session_at_exit(const framework::App& app) {
  const app::Device device = app::device_of(app);
  if (const std::optional<app::CarriedSession> carried = device.carried()) {
    if (Result<void> stored = store_carried_session(device, carried->server_url); !stored)
      std::fprintf(stderr, "Could not store the renewed device session: %s\n",
                   stored.error().message.c_str());
  }
}

asio::awaitable<Result<std::optional<std::string>>> load_stored_session(const framework::App& app,
                                                                        std::string server_url) {
  auto read = [device = app::device_of(app), server_url = std::move(server_url)] {
    return device.sessions().load_device_session(server_url);
  };
  auto stored = co_await app::read_keychain(app, std::move(read));
  if (!stored)
    co_return fail(kKeychainTimedOut);
  co_return std::move(*stored);
}

asio::awaitable<LinkEnd> run_device_link(framework::App app, std::string server_url) {
  const app::Device device = app::device_of(app);
  if (auto kept = store_carried_session(device, server_url); !kept)
    co_return LinkFailed{kept.error().message};
  auto stored = co_await load_stored_session(app, server_url);
  if (!stored)
    co_return LinkFailed{stored.error().message};
  if (!*stored)
    co_return LinkRevoked{};
  std::string refresh_token = std::move(**stored);

  const DeviceHttpClient client(app::runtime_of(app));
  auto endpoints = co_await discover_server_endpoints(client, server_url);
  if (!endpoints)
    co_return LinkFailed{endpoints.error().message};

  // Not cancelled with the run: once the request is out, the server may have superseded the
  // stored refresh token, and dropping the answer would lose the only valid one.
  auto renew =
      renew_session(client, endpoints->api(), device, server_url, std::move(refresh_token));
  auto renewed = co_await asio::co_spawn(
      co_await asio::this_coro::executor, std::move(renew),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (auto* end = std::get_if<LinkEnd>(&renewed))
    co_return std::move(*end);
  const std::string access_token = std::get<std::string>(std::move(renewed));

  auto socket = co_await connect_device_socket(app, *endpoints, access_token);
  if (!socket)
    co_return LinkFailed{socket.error().message};
  co_await app::emit_device_status(app, true);
  co_return co_await serve_device_link(app, std::move(*socket));
}

}  // namespace tellune::device
