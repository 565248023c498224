#include "src/device/unlink.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/json/codec.hpp"
#include "src/app/app_services.hpp"
#include "src/device/supervisor.hpp"

namespace tellune::device {

namespace asio = boost::asio;

namespace {

void report_revoke_failure(const std::string& error) {
  std::fprintf(stderr, "Could not revoke the device session: %s\n", error.c_str());
}

// Finds the server's API and gives the session back there.
asio::awaitable<void> give_back_session(framework::App app, std::string server_url,
                                        std::string refresh_token) {
  const DeviceHttpClient client(app::runtime_of(app));
  const Result<shell_core::ServerEndpoints> endpoints =
      co_await discover_server_endpoints(client, std::move(server_url));
  if (!endpoints) {
    report_revoke_failure(endpoints.error().message);
    co_return;
  }
  co_await revoke_device_session(client, endpoints->api(), std::move(refresh_token));
}

}  // namespace

asio::awaitable<void> revoke_device_session(const DeviceHttpClient& client, const url::Url& api_url,
                                            std::string refresh_token) {
  const boost::json::object body{{"refresh_token", std::move(refresh_token)}};
  const auto answer = co_await client.post_json(
      shell_core::server_api_url(api_url, "/api/v1/auth/logout").href(), json::write(body));
  if (!answer)
    report_revoke_failure(answer.error().message);
  else if (answer->status >= 400)
    report_revoke_failure("The server refused the logout with status " +
                          std::to_string(answer->status) + ".");
}

asio::awaitable<Result<app::DeviceStatus>> unlink_device(framework::App app,
                                                         bool clear_all_routines) {
  const std::optional<std::string> server_url = app::current_server_url(app);
  // A link renewing its tokens stores the renewed pair before it ends: only then is the stored
  // session the one the server would accept for the logout.
  co_await app::stop_device_links(app);
  // Read before anything is deleted: the logout needs it afterwards. A session that cannot be
  // read cannot be given back, but its entries are still deleted.
  std::optional<std::string> refresh_token;
  if (server_url) {
    if (auto stored = app::device_of(app).sessions().load_device_session(*server_url); stored)
      refresh_token = std::move(*stored);
  }
  const Result<void> cleared = co_await clear_device_state(app, clear_all_routines);
  if (server_url) {
    app::device_of(app).sessions().forget_device_session(*server_url);
    if (refresh_token)
      co_await give_back_session(app, *server_url, std::move(*refresh_token));
  }
  co_await app::emit_device_status(app, false);
  if (!cleared)
    co_return std::unexpected(cleared.error());
  co_return co_await app::device_status(app);
}

asio::awaitable<Result<boost::json::value>> device_unlink(framework::App app) {
  const auto guard = co_await app::lock_device_state(app);
  const Result<app::DeviceStatus> status = co_await unlink_device(app, true);
  if (!status)
    co_return std::unexpected(status.error());
  co_return app::device_status_json(*status);
}

}  // namespace tellune::device
