#pragma once

// Linking this computer to the current server with a one-time pairing code that the server's
// console shows: the server says who issued the code, the person consents in a native dialog,
// any earlier link is replaced, the code is redeemed for a device session, the application is
// registered on the server, the session is stored and the link started. A failure after the
// code was redeemed gives the new session back to the server and deletes what was stored, so a
// failed pairing never leaves a half-linked computer.
//
// The whole flow holds the Device lock, so two pairings, or a pairing and an unlink, run one
// after the other. Neither the code nor a token ever reaches a log line or an error text.

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "src/app/link_state.hpp"

namespace tellune::device {

// The account that issued a pairing code, as the server's preview names it.
struct Me {
  std::string email;
};
BOOST_DESCRIBE_STRUCT(Me, (), (email))
TELLUNE_JSON_RECORD(Me)

inline constexpr char kConsentTitle[] = "Let your agents work on this computer?";
inline constexpr char kAllowButton[] = "Allow";
inline constexpr char kCancelButton[] = "Cancel";

// The consent dialog's text for the account `email` on the server `server_url` (its host
// without port, or "the server" when it has none).
std::string consent_text(std::string_view email, std::string_view server_url);

// The consent a pairing asks before this computer is linked to that account.
framework::ConsentDialog pairing_consent_dialog(std::string_view email,
                                                std::string_view server_url);

// Succeeds while the saved server is still exactly `server_url` and the connection revision is
// still `revision`; otherwise "The connection changed. Link this computer again.".
Result<void> ensure_connection_unchanged(const framework::App& app, std::string_view server_url,
                                         std::string_view revision);

// The pairing flow for `code` (sent to the server unchanged); the status once linked.
boost::asio::awaitable<Result<app::DeviceStatus>> pair_device(framework::App app, std::string code);

// The IPC command `device_link`: pair_device with the page's `code`; the reply is the status.
boost::asio::awaitable<Result<boost::json::value>> device_link(framework::App app,
                                                               std::string code);

}  // namespace tellune::device
