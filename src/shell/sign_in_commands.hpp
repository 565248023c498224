#pragma once

// The shell's side of the browser sign-in: the console window keeps provider sign-in pages of
// its server out of itself and opens them in the system browser with a fresh proof; the page
// the callback leads to claims the secret with its code; and a page may open a provider's
// page in the browser directly.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::shell {

// The console's navigation handler: true lets the navigation proceed. A provider sign-in page
// of the saved server is cancelled and opened in the system browser instead, with a new secret
// pending; its failures go to standard error.
bool intercept_provider_sign_in(const framework::App& app, const std::string& url);

// The command `oauth_verifier`: the secret of the accepted callback with `code`, once.
Result<std::string> oauth_verifier(const framework::App& app, const std::string& code);

// The command `open_consent`: opens an https page (or one on this computer) without
// credentials in the system browser; ends with the opener.
boost::asio::awaitable<Result<void>> open_consent(std::string url);

}  // namespace tellune::shell
