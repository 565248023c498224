#pragma once

// The device session of this computer in the credential store, one pair of entries per server
// origin under the service "Tellune": "device:<origin>" holds the refresh token as plain text,
// "device-identity:<origin>" the identity it belongs to as compact JSON
// {"identity":{"origin","user_id","device_id"},"credential_fingerprint"}. The access token is
// never stored. Two server URLs that differ only in their path share one origin and so one pair
// of entries.
//
// Only "no such entry" means "no session": a store that cannot be read (a locked keyring, no
// Secret Service, a D-Bus error) is a failure of the caller's run, never a reason to treat the
// device as unlinked and clear anything. A failure of the store keeps the store's kind, so that
// callers can tell a store that did not answer in time (kTimeout), which may still do what it was
// asked, from one that refused.

#include <boost/describe/class.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "platform/credential_store.hpp"
#include "shell_core/claims.hpp"

namespace tellune::app {

using shell_core::DeviceIdentity;
using shell_core::StoredDeviceIdentity;

// The service name of every device entry.
inline constexpr std::string_view kCredentialService = "Tellune";

// The answer of redeeming a pairing code and of a token refresh.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(TokenPair, (), (access_token, refresh_token))
TELLUNE_JSON_RECORD(TokenPair)

// The ASCII serialisation of the server URL's origin ("https://a.example",
// "http://127.0.0.1:8080"), or an error when the text is no absolute http(s) URL.
Result<std::string> server_origin(std::string_view server_url);

// The account names of the two entries of `origin`.
std::string session_account(std::string_view origin);
std::string identity_account(std::string_view origin);

// The stored identity entry as its compact JSON text, and back.
std::string identity_entry_text(const StoredDeviceIdentity& stored);
Result<StoredDeviceIdentity> read_identity_entry(std::string_view text);

// The session store of one credential store. Cheap to copy; the store must outlive it.
class SessionStore {
 public:
  // Stores sharing `entries` never see each other's two entries half-written; the link's
  // renewal and the status the pages read share one.
  explicit SessionStore(platform::CredentialStore& store,
                        std::shared_ptr<std::mutex> entries = std::make_shared<std::mutex>())
      : store_(&store), entries_(std::move(entries)) {}

  // The stored refresh token for the server, or none when there is no such entry. A store
  // failure is an error: "The keychain cannot be opened: {store's text}".
  Result<std::optional<std::string>> load_device_session(std::string_view server_url) const;

  // Writes the refresh token, then the identity taken from the access token with the refresh
  // token's fingerprint. Errors: "The device session has no identity", "The keychain refused
  // the session: {store's text}", "The keychain refused the device identity". A failure of the
  // identity write leaves the new refresh token stored.
  Result<void> save_device_session(std::string_view server_url, const TokenPair& tokens) const;

  // Deletes the session entry, then the identity entry; an entry that is not there is no
  // failure. Stops at the first failure of the store: "The keychain could not delete the
  // device session: {store's text}" (then neither entry is known to be gone) or "The keychain
  // could not delete the device identity: {store's text}".
  Result<void> forget_device_session(std::string_view server_url) const;

  // Deletes both entries, as forget_device_session does, only while the stored refresh token is
  // `refresh_token`: what a save that did not answer in time may have stored since, and nothing
  // that a later save stored over it. True when they were deleted.
  Result<bool> forget_device_session_of(std::string_view server_url,
                                        std::string_view refresh_token) const;

  // The identity stored for the session of `server_url`. Texts (no final period): "Link this
  // computer before configuring a routine" (no session or no identity entry), "The keychain
  // cannot be opened: {}" and "The device identity keychain cannot be opened" (store failures),
  // "Reconnect this computer to review its routine permissions" (unreadable entry), "The device
  // connection changed; link this computer again" (another refresh token or origin).
  Result<DeviceIdentity> stored_identity(std::string_view server_url) const;

 private:
  // The caller holds `entries_`.
  Result<void> forget_entries(const std::string& origin) const;

  platform::CredentialStore* store_;
  std::shared_ptr<std::mutex> entries_;
};

}  // namespace tellune::app
