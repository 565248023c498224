#pragma once

// Moving the application to another server from a page: the person types a server address or
// pastes a teammate's invitation link. The text is checked, the server must answer, and the
// server switch of the device link does the rest.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace tellune::shell {

inline constexpr char kNotAServerAddress[] =
    "Hãy nhập địa chỉ máy chủ HTTPS hoặc một liên kết mời hợp lệ.";
inline constexpr char kNotAnInvitation[] = "Paste the original invitation link from your teammate.";

struct ServerInput {
  // For an invitation link, its server with the path "/".
  url::Url server;
  // For an invitation link, its path without the leading slashes ("invitations/<token>", maybe
  // behind a language and with a trailing slash); none for a plain server address.
  std::optional<std::string> invitation_path;
};

// A typed server address (kept as normalised, path included) or an invitation link
// ("/invitations/<token>", optionally behind "en", "pl", "de" or "tr").
Result<ServerInput> check_server_address_input(std::string_view text);

// The command `connect`: checks `url`, probes the server on the blocking pool, then switches to
// it, opening the invitation page or the readiness page in `window`.
boost::asio::awaitable<Result<void>> connect(framework::App app, framework::Window window,
                                             std::string url);

}  // namespace tellune::shell
