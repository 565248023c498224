#pragma once

// Unlinking this computer from the current server: everything the link granted here is taken
// back, the device session is deleted from the credential store and given back to the server
// by logging it out. Giving it back is best effort: the computer counts as unlinked once the
// local state is cleared and the entries are deleted, whether or not the server answered.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/app/link_state.hpp"
#include "src/device/device_http.hpp"

namespace tellune::device {

// Clears the device state (every routine grant with `clear_all_routines`, otherwise the routine
// grants not of the ended link's identity), deletes both credential entries of the server,
// logs the session out and announces the status. Every step runs even when an earlier one
// failed; the first error is returned at the end. The caller holds the Device lock.
boost::asio::awaitable<Result<app::DeviceStatus>> unlink_device(framework::App app,
                                                                bool clear_all_routines);

// Logs the session of `refresh_token` out at the API; a failure is written to standard error
// as "Could not revoke the device session: {error}" and never reaches the caller.
boost::asio::awaitable<void> revoke_device_session(const DeviceHttpClient& client,
                                                   const url::Url& api_url,
                                                   std::string refresh_token);

// The IPC command `device_unlink`: unlink_device under the Device lock, every routine grant
// cleared; the reply is the status after unlinking.
boost::asio::awaitable<Result<boost::json::value>> device_unlink(framework::App app);

}  // namespace tellune::device
