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
#include "src/device/keychain_calls.hpp"

namespace tellune::device {

// Stops the links, takes back the access (take_back_access: every routine grant with
// `clear_all_routines`, otherwise the account-wide grants of the ended link's identity stay),
// then reads the session, deletes both of its entries and logs it out, and announces the
// status. The access goes first and whatever the keychain does, so that no agent keeps what
// it was given because a keyring is locked or hangs. The session is logged out whenever it
// could be read, also when its entries could not be deleted: ended at the server it is of no
// use to whoever finds it, and the next link run that tries it deletes it as revoked.
//
// Succeeds with the status once nothing of the link is stored. Otherwise fails with one
// sentence that says what was taken back and what was not, naming the first error of each.
// The keychain calls go through `keychain`; the caller holds the Device lock.
boost::asio::awaitable<Result<app::DeviceStatus>> unlink_device(framework::App app,
                                                                bool clear_all_routines,
                                                                KeychainCalls& keychain);

// Logs the session of `refresh_token` out at the API; a failure is written to standard error
// as "Could not revoke the device session: {error}" and never reaches the caller, who learns
// only whether the server took the logout.
boost::asio::awaitable<bool> revoke_device_session(const DeviceHttpClient& client,
                                                   const url::Url& api_url,
                                                   std::string refresh_token);

// The IPC command `device_unlink`: unlink_device under the Device lock, every routine grant
// cleared; the reply is the status after unlinking.
boost::asio::awaitable<Result<boost::json::value>> device_unlink(framework::App app);

}  // namespace tellune::device
