#pragma once

// One run of the device link: read the stored session, discover the server's endpoints, renew
// the token pair and store it, open the authenticated device websocket, announce that the link
// is connected and serve the socket until the link ends.
//
// Every run renews the tokens before it connects; the access token lives only in the memory of
// the run that obtained it. A renewed pair that cannot be stored is carried in the Device state
// for as long as the store refuses it for a reason that may pass: the next run stores it before
// anything else and then goes on with it as the stored session, so one failed keychain write
// neither loses the only valid refresh token nor makes the server's refusal of the superseded
// stored one look like a revocation. While the store still refuses it, the run ends there: the
// carried pair is never spent on another renewal that could be kept only in memory too. The
// supervisor also stores it as soon as the keyring comes back, and the process once more as it
// ends. A pair that can never be stored (its access token names no identity) is not carried:
// the next run renews the stored session again.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/websocket.hpp"
#include "shell_core/endpoints.hpp"
#include "src/app/link_state.hpp"
#include "src/app/session_store.hpp"
#include "src/device/device_http.hpp"

namespace tellune::device {

// How a run ended. `Revoked`: the session is gone (none stored, the refresh was refused with
// 401 or 403, or the server closed the socket with 4403); the supervisor must not retry.
// `Failed`: anything else, with the text the supervisor logs before it retries.
struct LinkRevoked {
  friend bool operator==(const LinkRevoked&, const LinkRevoked&) = default;
};
struct LinkFailed {
  std::string text;
  friend bool operator==(const LinkFailed&, const LinkFailed&) = default;
};
using LinkEnd = std::variant<LinkRevoked, LinkFailed>;

// POST {"refresh_token": …} to the API base's /api/v1/auth/refresh. Errors end the run:
// not sent or no answer in time: Failed with the HTTP client's text; 401 or 403: Revoked; any
// other status of 400 or above: Failed "the server answered {status}"; a body that is no token
// pair: Failed with the reader's text.
boost::asio::awaitable<std::variant<app::TokenPair, LinkEnd>> refresh_device_tokens(
    const DeviceHttpClient& client, const url::Url& api, std::string refresh_token);

// Opens the device websocket at the socket base's /api/v1/ws/device, offering the subprotocols
// "device" and "access_token.<token>"; each of connecting, TLS and the handshake is bounded by
// the timing's connect bound, and the open socket by its idle bound of two ping intervals. The
// answer must select one of the two subprotocols. The socket runs on the runtime's link thread
// itself, with no strand, where serve_device_link then keeps the whole link.
boost::asio::awaitable<Result<platform::websocket::Client>> connect_device_socket(
    const framework::App& app, const shell_core::ServerEndpoints& endpoints,
    const std::string& access_token);

// The stored refresh token for `server_url`, read on the blocking pool within the timing's
// keychain bound; past it: "The keychain did not answer in time.".
boost::asio::awaitable<Result<std::optional<std::string>>> load_stored_session(
    const framework::App& app, std::string server_url);

// One run for `server_url`. Cancelling the awaiting operation drops the run at its current
// wait, except the renewal: once its request is sent, the answer is read and stored first. The
// stored refresh token changes only once the whole refresh answer has been read.
boost::asio::awaitable<LinkEnd> run_device_link(framework::App app, std::string server_url);

// Stores the pair the link carries for `server_url`, if any: it is carried no longer once stored,
// or once the store refuses it for a reason that cannot pass; a pair carried for another server
// is dropped. The error is the store's, of save_device_session. Waits for the keychain within
// the store's own bound.
Result<void> store_carried_session(const app::Device& device, const std::string& server_url);

// The same at the end of the process, after its loop: a failure goes to standard error as "Could
// not store the renewed device session: {error}".
void store_carried_session_at_exit(const framework::App& app);

}  // namespace tellune::device
