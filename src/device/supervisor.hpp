#pragma once

// The supervisor keeps the device link of one server running while it is current: one run
// after another, with a back-off after each end that grows with a count never reset, until its
// stop signal is set or the server revokes the session. On a revocation it takes back what the
// server's agents were given, deletes the stored session and tells the pages.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/app/link_state.hpp"

namespace tellune::device {

// Runs until `link` is stopped, the server revokes the session, or a newer link replaced this one.
// Writes "The device connection ended: {text}" for every failed run and "Could not clear revoked
// device access: {error}" when the clean-up after a revocation fails, each as one line on
// standard error.
boost::asio::awaitable<void> supervise_device_link(framework::App app, std::string server_url,
                                                   std::shared_ptr<app::LinkControl> link);

// Takes back what the server's agents were given on this computer, live access first: stops
// the current link, the agent sessions and the browsers, takes back screen control, then
// clears the whole-computer grants and the routine grants (all of them with
// `clear_all_routines`, otherwise every grant that is not an account-wide grant of
// `kept_identity`'s account), whose stores are removed where they cannot be written empty, and
// last the local access lists of the settings, which so finds any space the removals freed.
// Every step runs even when an earlier one failed; the first error is returned at the end. The
// keychain is not read; the routine grants' digest is written through `keychain` (the device's
// credential store when none is given), so that a command can keep its keychain calls within its
// one bound. The caller holds the Device lock.
boost::asio::awaitable<Result<void>> take_back_access(
    framework::App app, bool clear_all_routines,
    std::optional<app::DeviceIdentity> kept_identity = std::nullopt,
    std::shared_ptr<platform::CredentialStore> keychain = nullptr);

// take_back_access, keeping the routine grants of the identity that check_device_link reads
// unless `clear_all_routines`, then announces the status.
boost::asio::awaitable<Result<void>> clear_device_state(framework::App app,
                                                        bool clear_all_routines);

// Stops the current link, then starts a supervisor for the saved server when a session may be
// stored for it: every answer of the store but "no such entry" starts one, so a keyring that is
// locked now is retried by the supervisor's back-off instead of leaving the computer unlinked.
void start_device_link(const framework::App& app);

}  // namespace tellune::device
