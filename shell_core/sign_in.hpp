#pragma once

// Browser sign-in across two programs: a one-time secret kept here, its proof (the S256 code
// challenge with the secret as verifier) carried by the browser to the identity provider and
// back in the application's callback deep link, and the hand-over of the secret to the
// console page in exchange for the sign-in code. The browser only ever carries the proof.

#include <optional>
#include <string>
#include <string_view>

#include "base/async/poisonable_mutex.hpp"
#include "base/result.hpp"
#include "base/url/url.hpp"

namespace tellune::shell_core {

// The secret of the browser sign-in in progress; a new start replaces it.
using PendingSignIn = async::PoisonableMutex<std::optional<std::string>>;

// An accepted callback's code with the secret that belongs to it, until the page claims it.
struct SignInPair {
  std::string code;
  std::string secret;
};
using SignInProof = async::PoisonableMutex<std::optional<SignInPair>>;

// 96 lower-case hex digits: three fresh version-4 UUIDs in their 32-digit form. Fails only
// when the random generator does.
Result<std::string> new_sign_in_secret();

// SHA-256 of the secret, base64url without padding (43 characters).
std::string sign_in_proof(std::string_view secret);

// The provider page with its own "client" and "desktop_nonce" pairs dropped and
// client=desktop&desktop_nonce=<proof> appended to its query.
url::Url sign_in_url(const url::Url& page, std::string_view secret);

// A page the browser may open: https with a host, or http on this computer, without
// credentials.
Result<url::Url> check_provider_page_url(std::string_view text);

// Whether `url` is a provider sign-in page of the saved server: the same origin and a path
// "/api/v1/oauth/…/login".
bool is_provider_login_url(const std::optional<url::Url>& saved_server, const url::Url& url);

// An accepted callback: where to lead the console window, and the secret taken from
// `PendingSignIn`.
struct AcceptedCallback {
  url::Url console_url;  // the saved server with /auth/callback?code=<code>
  std::string secret;
};

// Checks a deep link as the callback of the pending sign-in (morvik://auth/callback with the
// proof as "desktop_nonce" and a non-empty "code"). Anything else, or no saved server, is not
// accepted and leaves the pending secret in place.
std::optional<AcceptedCallback> accept_auth_callback(PendingSignIn& pending,
                                                     const std::optional<url::Url>& saved_server,
                                                     std::string_view link);

// Keeps {code of the console callback URL, secret} for the page to claim.
Result<void> store_sign_in_proof(SignInProof& proof, const url::Url& console_url,
                                 std::string secret);

// Gives the secret once, to the caller that names the stored code.
Result<std::string> take_sign_in_proof(SignInProof& proof, std::string_view code);

Result<void> clear_sign_in_proof(SignInProof& proof);

}  // namespace tellune::shell_core
