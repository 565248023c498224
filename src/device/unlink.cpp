#include "src/device/unlink.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "src/app/app_services.hpp"
#include "src/device/supervisor.hpp"

namespace tellune::device {

namespace asio = boost::asio;

namespace {

void report_revoke_failure(const std::string& error) {
  std::fprintf(stderr, "Could not revoke the device session: %s\n", error.c_str());
}

// Finds the server's API and gives the session back there; whether the server took it.
asio::awaitable<bool> give_back_session(framework::App app, std::string server_url,
                                        std::string refresh_token) {
  const DeviceHttpClient client(app::runtime_of(app));
  const Result<shell_core::ServerEndpoints> endpoints =
      co_await discover_server_endpoints(client, std::move(server_url));
  if (!endpoints) {
    report_revoke_failure(endpoints.error().message);
    co_return false;
  }
  co_return co_await revoke_device_session(client, endpoints->api(), std::move(refresh_token));
}

// What became of the stored session.
struct SessionEnd {
  // Both entries are gone.
  Result<void> deleted;
  // The server took the logout.
  bool given_back = false;
};

// Reads the session, deletes its entries, then logs it out: read first, since the logout needs
// it; logged out also when the entries stay (see unlink_device). A session that cannot be read
// is neither deleted nor given back: a store that cannot read it cannot delete it either.
asio::awaitable<SessionEnd> end_session(const framework::App& app, const std::string& server_url,
                                        KeychainCalls& keychain) {
  const app::Device device = app::device_of(app);
  // Each call named first: g++ 12 frees a temporary of a co_await expression twice.
  auto load = [device, server_url] { return device.sessions().load_device_session(server_url); };
  Result<std::optional<std::string>> token = co_await keychain.run(std::move(load));
  if (!token)
    co_return SessionEnd{.deleted = fail(std::move(token.error()))};
  auto forget = [device, server_url] {
    return device.sessions().forget_device_session(server_url);
  };
  SessionEnd end;
  end.deleted = co_await keychain.run(std::move(forget));
  if (*token)
    end.given_back = co_await give_back_session(app, server_url, std::move(**token));
  co_return end;
}

// The one sentence of an unlink that left something of the link stored.
std::string unlink_failure(const Result<void>& access, const SessionEnd& session) {
  if (session.deleted) {
    return "This computer was unlinked, but not all of its access could be taken back: " +
           full_sentence(access.error().message);
  }
  const std::string session_error = full_sentence(session.deleted.error().message);
  const std::string logged_out =
      session.given_back ? " (it was logged out at the server, so it cannot be used again)" : "";
  if (access) {
    return "Access to this computer was taken back, but its device session could not be "
           "deleted" +
           logged_out + ": " + session_error;
  }
  return "Not all access to this computer could be taken back (" +
         std::string(without_full_stop(access.error().message)) +
         ") and its device session could not be deleted" + logged_out + ": " + session_error;
}

}  // namespace

asio::awaitable<bool> revoke_device_session(const DeviceHttpClient& client, const url::Url& api_url,
                                            std::string refresh_token) {
  const boost::json::object body{{"refresh_token", std::move(refresh_token)}};
  const auto answer = co_await client.post_json(
      shell_core::server_api_url(api_url, "/api/v1/auth/logout").href(), json::write(body));
  if (!answer) {
    report_revoke_failure(answer.error().message);
    co_return false;
  }
  if (answer->status >= 400) {
    report_revoke_failure("The server refused the logout with status " +
                          std::to_string(answer->status) + ".");
    co_return false;
  }
  co_return true;
}

asio::awaitable<Result<app::DeviceStatus>> unlink_device(framework::App app,
                                                         bool clear_all_routines,
                                                         KeychainCalls& keychain) {
  const std::optional<std::string> server_url = app::current_server_url(app);
  // A link renewing its tokens stores the renewed pair before it ends: only then is the stored
  // session the one the server would accept for the logout.
  co_await app::stop_device_links(app);
  app::Device device = app::device_of(app);
  std::optional<app::DeviceIdentity> ended_identity;
  if (!clear_all_routines && server_url) {
    auto read = [device, url = *server_url] { return device.sessions().stored_identity(url); };
    if (auto identity = co_await keychain.run(std::move(read)))
      ended_identity = std::move(*identity);
  }
  const Result<void> access =
      co_await take_back_access(app, clear_all_routines, ended_identity, keychain.store());
  SessionEnd session;
  if (server_url)
    session = co_await end_session(app, *server_url, keychain);

  device.set_connected(false);
  // A keychain that has not answered is not asked again: the status of a store that cannot be
  // read is the one it would give.
  const app::DeviceStatus status =
      keychain.gave_up() ? app::DeviceStatus{} : co_await app::device_status(app);
  app.emit_all("device-status", app::device_status_json(status));
  if (!access || !session.deleted)
    co_return fail(unlink_failure(access, session));
  co_return status;
}

asio::awaitable<Result<boost::json::value>> device_unlink(framework::App app) {
  const auto guard = co_await app::lock_device_state(app);
  KeychainCalls keychain(app);
  const Result<app::DeviceStatus> status = co_await unlink_device(app, true, keychain);
  if (!status)
    co_return std::unexpected(status.error());
  co_return app::device_status_json(*status);
}

}  // namespace tellune::device
