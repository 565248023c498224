#include "src/device/pairing.hpp"

#include <optional>
#include <utility>

#include "base/url/url.hpp"
#include "shell_core/claims.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/session_store.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/device/device_http.hpp"
#include "src/device/keychain_calls.hpp"
#include "src/device/supervisor.hpp"
#include "src/device/unlink.hpp"
#include "tellune/build_config.hpp"

namespace tellune::device {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr char kCodeRefused[] = "That code has expired or was already used. Try again.";
// Answer bodies are never quoted in an error: a half-readable one may carry a token.
constexpr char kUnreadableAnswer[] = "The server's answer was not readable.";
// How often the removal of a session stored late is tried, each within the store's own bound: a
// keyring that has not got to it by then has stopped for good, and stores nothing more.
constexpr int kLateRemovalAttempts = 6;

// What the flow has learned by the time it talks to the server about the code.
struct Pairing {
  framework::App app;
  std::string server_url;
  std::string revision;
  DeviceHttpClient client;
  url::Url api;
};

std::string request_url(const Pairing& pairing, std::string_view path) {
  return shell_core::server_api_url(pairing.api, path).href();
}

// POSTs {"code": code} to `path` and reads the answer as T; a request that fails or is refused
// means the code is no good.
template <typename T>
asio::awaitable<Result<T>> post_code(const Pairing& pairing, std::string_view path,
                                     const std::string& code) {
  const boost::json::object body{{"code", code}};
  const auto answer =
      co_await pairing.client.post_json(request_url(pairing, path), json::write(body));
  if (!answer || answer->status >= 400)
    co_return fail(kCodeRefused);
  Result<T> record = json::read<T>(answer->body);
  if (!record)
    co_return fail(kUnreadableAnswer);
  co_return record;
}

// Tells the server which application the new session belongs to.
asio::awaitable<Result<void>> register_app(const Pairing& pairing,
                                           const std::string& access_token) {
  http::Request request;
  request.method = "PUT";
  request.url = request_url(pairing, "/api/v1/sessions/current/app");
  request.headers = {{"Authorization", "Bearer " + access_token},
                     {"Content-Type", "application/json"}};
  request.body = json::write(
      boost::json::object{{"platform", build::kPlatform}, {"version", build::kVersion}});
  const auto answer = co_await pairing.client.send(std::move(request));
  if (!answer)
    co_return fail(answer.error().message);
  if (answer->status >= 400) {
    co_return fail("The server refused to register this app (status " +
                   std::to_string(answer->status) + ").");
  }
  co_return Result<void>{};
}

// Steps that follow the redeem: a failure here gives the new session back.
asio::awaitable<Result<void>> settle_session(const Pairing& pairing, const app::TokenPair& tokens,
                                             KeychainCalls& keychain) {
  if (Result<void> registered = co_await register_app(pairing, tokens.access_token); !registered)
    co_return registered;
  if (Result<void> same =
          ensure_connection_unchanged(pairing.app, pairing.server_url, pairing.revision);
      !same)
    co_return same;
  const Result<std::string> origin = app::server_origin(pairing.server_url);
  if (!origin)
    co_return fail(origin.error());
  const Result<app::DeviceIdentity> identity =
      shell_core::device_identity(*origin, tokens.access_token);
  if (!identity)
    co_return fail(identity.error());
  const app::Device device = app::device_of(pairing.app);
  // Named first: g++ 12 frees a temporary of a co_await expression twice.
  auto save = [device, url = pairing.server_url, tokens] {
    return device.sessions().save_device_session(url, tokens);
  };
  if (Result<void> saved = co_await keychain.run(std::move(save)); !saved)
    co_return saved;
  co_return app::upward_hooks(pairing.app)
      .reconcile_routine_grants(pairing.app, *identity, keychain.store());
}

// A save of the session that did not answer in time may still be stored once the keychain gets
// to it, for a session the server has logged out since, and the status would then say linked.
// The removal goes in the keychain's own order, after every keychain job handed off before it, and
// is tried again while the keychain still does not answer; it removes the session only while it is
// this one, never one that a later pairing stored.
void remove_late_session(const framework::App& app, std::string server_url,
                         std::string refresh_token) {
  auto remove = [device = app::device_of(app), url = std::move(server_url),
                 token = std::move(refresh_token)] {
    for (int attempt = 0; attempt < kLateRemovalAttempts; ++attempt) {
      const Result<bool> removed = device.sessions().forget_device_session_of(url, token);
      if (removed || removed.error().kind != ErrorKind::kTimeout)
        return;
    }
  };
  app::runtime_of(app).start_in_order(app::kKeychainOrder, std::move(remove));
}

asio::awaitable<Result<app::DeviceStatus>> pair_locked(framework::App app, std::string code) {
  const std::optional<std::string> server_url = app::current_server_url(app);
  if (!server_url)
    co_return fail("Connect the app to a server first.");
  // Asked before the server is: a code redeemed while the keychain cannot keep the session it
  // gives would be spent for nothing, and the person asked to consent for nothing.
  KeychainCalls keychain(app);
  auto load = [device = app::device_of(app), url = *server_url] {
    return device.sessions().load_device_session(url);
  };
  if (auto stored = co_await keychain.run(std::move(load)); !stored)
    co_return fail("This computer was not linked: " + stored.error().message);
  DeviceHttpClient client(app::runtime_of(app));
  Result<shell_core::ServerEndpoints> endpoints =
      co_await discover_server_endpoints(client, *server_url);
  if (!endpoints)
    co_return std::unexpected(endpoints.error());
  const Pairing pairing{app, *server_url,
                        app::settings_of(app).load_settings_or_default().connection_revision,
                        client, endpoints->api()};

  const Result<Me> me = co_await post_code<Me>(pairing, "/api/v1/auth/pairing-codes/preview", code);
  if (!me)
    co_return std::unexpected(me.error());
  framework::ConsentDialog consent = pairing_consent_dialog(me->email, *server_url);
  if (!co_await app::ask_consent(app, std::move(consent)))
    co_return fail("Not linked.");

  if (Result<void> same = ensure_connection_unchanged(app, *server_url, pairing.revision); !same)
    co_return std::unexpected(same.error());
  if (Result<app::DeviceStatus> unlinked = co_await unlink_device(app, false, keychain); !unlinked)
    co_return std::unexpected(unlinked.error());
  if (Result<void> same = ensure_connection_unchanged(app, *server_url, pairing.revision); !same)
    co_return std::unexpected(same.error());

  const Result<app::TokenPair> tokens =
      co_await post_code<app::TokenPair>(pairing, "/api/v1/auth/pairing-codes/redeem", code);
  if (!tokens)
    co_return std::unexpected(tokens.error());
  if (Result<void> settled = co_await settle_session(pairing, *tokens, keychain); !settled) {
    co_await revoke_device_session(client, pairing.api, tokens->refresh_token);
    if (keychain.gave_up()) {
      remove_late_session(app, *server_url, tokens->refresh_token);
    } else {
      // Logged out, the session is of no use to anyone: entries the keychain keeps after all
      // are deleted when the next link run finds them revoked.
      auto forget = [device = app::device_of(app), url = *server_url] {
        return device.sessions().forget_device_session(url);
      };
      (void)co_await keychain.run(std::move(forget));
    }
    co_return std::unexpected(settled.error());
  }
  start_device_link(app);
  co_return co_await app::device_status(app);
}

}  // namespace

std::string consent_text(std::string_view email, std::string_view server_url) {
  const Result<url::Url> url = url::Url::parse(server_url);
  const std::string host = url && !url->hostname().empty() ? url->hostname() : "the server";
  return "Agents of " + std::string(email) + " on " + host +
         " will be able to work on this computer when you choose \"This computer\" in a chat - "
         "in the folder you pick, as the mode you pick allows.";
}

framework::ConsentDialog pairing_consent_dialog(std::string_view email,
                                                std::string_view server_url) {
  return {.title = kConsentTitle,
          .text = consent_text(email, server_url),
          .kind = framework::MessageKind::kInfo,
          .allow_button = kAllowButton,
          .refuse_button = kCancelButton};
}

Result<void> ensure_connection_unchanged(const framework::App& app, std::string_view server_url,
                                         std::string_view revision) {
  const settings::Settings settings = app::settings_of(app).load_settings_or_default();
  if (settings.server_url != server_url || settings.connection_revision != revision)
    return fail("The connection changed. Link this computer again.");
  return {};
}

asio::awaitable<Result<app::DeviceStatus>> pair_device(framework::App app, std::string code) {
  const auto guard = co_await app::lock_device_state(app);
  co_return co_await pair_locked(std::move(app), std::move(code));
}

asio::awaitable<Result<boost::json::value>> device_link(framework::App app, std::string code) {
  const Result<app::DeviceStatus> status = co_await pair_device(std::move(app), std::move(code));
  if (!status)
    co_return std::unexpected(status.error());
  co_return app::device_status_json(*status);
}

}  // namespace tellune::device
