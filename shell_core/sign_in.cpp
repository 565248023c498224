#include "shell_core/sign_in.hpp"

#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/uuid.hpp"
#include "shell_core/server_address.hpp"

namespace tellune::shell_core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs query_pairs(const url::Url& url) {
  const std::string search = url.search();
  return url::form_urldecode(std::string_view(search).substr(search.empty() ? 0 : 1));
}

const std::string* first_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name)
      return &value;
  }
  return nullptr;
}

}  // namespace

Result<std::string> new_sign_in_secret() {
  std::string secret;
  for (int i = 0; i < 3; ++i) {
    const Result<Uuid> uuid = Uuid::new_v4();
    if (!uuid)
      return fail(uuid.error());
    secret += uuid->to_simple_string();
  }
  return secret;
}

std::string sign_in_proof(std::string_view secret) {
  const Sha256Digest digest = sha256(secret);
  return base64_encode(digest, kBase64UrlUnpadded);
}

url::Url sign_in_url(const url::Url& page, std::string_view secret) {
  Pairs kept;
  for (auto& pair : query_pairs(page)) {
    if (pair.first != "client" && pair.first != "desktop_nonce")
      kept.push_back(std::move(pair));
  }
  kept.emplace_back("client", "desktop");
  kept.emplace_back("desktop_nonce", sign_in_proof(secret));
  url::Url url = page;
  url.set_search(url::form_urlencode(kept));
  return url;
}

Result<url::Url> check_provider_page_url(std::string_view text) {
  Result<url::Url> url = url::Url::parse(text);
  if (!url)
    return fail("That is not a web address.");
  const bool https = url->scheme() == "https" && !url->hostname().empty();
  const bool local_http = url->scheme() == "http" && is_loopback_host(url->hostname());
  if (!(https || local_http) || !url->username().empty() || !url->password().empty())
    return fail("Only a provider's https sign-in page opens in your browser.");
  return url;
}

bool is_provider_login_url(const std::optional<url::Url>& saved_server, const url::Url& url) {
  if (!saved_server || !(url.origin() == saved_server->origin()))
    return false;
  const std::string path = url.pathname();
  return path.size() >= 14 && path.starts_with("/api/v1/oauth/") && path.ends_with("/login");
}

std::optional<AcceptedCallback> accept_auth_callback(PendingSignIn& pending,
                                                     const std::optional<url::Url>& saved_server,
                                                     std::string_view link) {
  Result<PendingSignIn::Guard> secret = pending.lock();
  if (!secret)
    return std::nullopt;
  const Result<url::Url> url = url::Url::parse(link);
  if (!url || url->scheme() != "morvik" || url->hostname() != "auth" ||
      url->pathname() != "/callback")
    return std::nullopt;
  const Pairs pairs = query_pairs(*url);
  const std::string* nonce = first_value(pairs, "desktop_nonce");
  if (!nonce || !**secret || !constant_time_equal(*nonce, sign_in_proof(***secret)))
    return std::nullopt;
  const std::string* code = first_value(pairs, "code");
  if (!code || code->empty() || !saved_server)
    return std::nullopt;
  url::Url console_url = *saved_server;
  console_url.set_pathname("/auth/callback");
  const std::pair<std::string, std::string> code_pair{"code", *code};
  console_url.set_search(url::form_urlencode({&code_pair, 1}));
  AcceptedCallback accepted{std::move(console_url), std::move(***secret)};
  (*secret)->reset();
  return accepted;
}

Result<void> store_sign_in_proof(SignInProof& proof, const url::Url& console_url,
                                 std::string secret) {
  const Pairs pairs = query_pairs(console_url);
  const std::string* code = first_value(pairs, "code");
  if (!code)
    return fail("Missing sign-in code");
  Result<SignInProof::Guard> held = proof.lock();
  if (!held)
    return fail(std::move(held.error()));
  **held = SignInPair{*code, std::move(secret)};
  return {};
}

Result<std::string> take_sign_in_proof(SignInProof& proof, std::string_view code) {
  Result<SignInProof::Guard> held = proof.lock();
  if (!held)
    return fail(std::move(held.error()));
  std::optional<SignInPair>& pair = **held;
  if (!pair || !constant_time_equal(pair->code, code))
    return fail("No app sign-in is waiting for that code.");
  std::string secret = std::move(pair->secret);
  (*held)->reset();
  return secret;
}

Result<void> clear_sign_in_proof(SignInProof& proof) {
  Result<SignInProof::Guard> held = proof.lock();
  if (!held)
    return fail(std::move(held.error()));
  (*held)->reset();
  return {};
}

}  // namespace tellune::shell_core
