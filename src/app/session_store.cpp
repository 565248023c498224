#include "src/app/session_store.hpp"

#include "base/url/url.hpp"

namespace tellune::app {

namespace {

// The identity entry as it is written: UUIDs as their canonical text.
struct IdentityRecord {
  std::string origin;
  std::string user_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(IdentityRecord, (), (origin, user_id, device_id))
TELLUNE_JSON_RECORD(IdentityRecord)

struct StoredIdentityRecord {
  IdentityRecord identity;
  std::string credential_fingerprint;
};
BOOST_DESCRIBE_STRUCT(StoredIdentityRecord, (), (identity, credential_fingerprint))
TELLUNE_JSON_RECORD(StoredIdentityRecord)

constexpr std::string_view kNoSession = "Link this computer before configuring a routine";

// Of the store's kind: a store that did not answer in time may still do what it was asked.
Error keychain_unavailable(const Error& error) {
  return {"The keychain cannot be opened: " + error.message, error.kind};
}

}  // namespace

Result<std::string> server_origin(std::string_view server_url) {
  auto parsed = url::Url::parse(server_url);
  if (!parsed)
    return fail(parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return fail("The server address is not an http or https address.");
  return parsed->origin().serialize();
}

std::string session_account(std::string_view origin) {
  return "device:" + std::string(origin);
}

std::string identity_account(std::string_view origin) {
  return "device-identity:" + std::string(origin);
}

std::string identity_entry_text(const StoredDeviceIdentity& stored) {
  return json::write(StoredIdentityRecord{
      .identity = {.origin = stored.identity.origin,
                   .user_id = stored.identity.user_id.to_string(),
                   .device_id = stored.identity.device_id.to_string()},
      .credential_fingerprint = stored.credential_fingerprint,
  });
}

Result<StoredDeviceIdentity> read_identity_entry(std::string_view text) {
  auto record = json::read<StoredIdentityRecord>(text);
  if (!record)
    return fail(record.error());
  const auto user = Uuid::parse(record->identity.user_id);
  const auto device = Uuid::parse(record->identity.device_id);
  if (!user || !device)
    return fail("The stored device identity names no valid user or device.");
  return StoredDeviceIdentity{
      .identity = {.origin = std::move(record->identity.origin),
                   .user_id = *user,
                   .device_id = *device},
      .credential_fingerprint = std::move(record->credential_fingerprint),
  };
}

Result<std::optional<std::string>> SessionStore::load_device_session(
    std::string_view server_url) const {
  auto origin = server_origin(server_url);
  if (!origin)
    return fail("The keychain cannot be opened: " + origin.error().message);
  auto token = store_->load(kCredentialService, session_account(*origin));
  if (!token)
    return fail(keychain_unavailable(token.error()));
  return std::move(*token);
}

Result<void> SessionStore::save_device_session(std::string_view server_url,
                                               const TokenPair& tokens) const {
  auto origin = server_origin(server_url);
  if (!origin)
    return fail("The keychain cannot be opened: " + origin.error().message);
  auto stored =
      shell_core::identity_and_fingerprint(*origin, tokens.access_token, tokens.refresh_token);
  if (!stored)
    return fail(stored.error());
  const std::string identity = identity_entry_text(*stored);
  const std::lock_guard lock(*entries_);
  if (auto saved = store_->save(kCredentialService, session_account(*origin), tokens.refresh_token);
      !saved)
    return fail(
        Error{"The keychain refused the session: " + saved.error().message, saved.error().kind});
  if (!store_->save(kCredentialService, identity_account(*origin), identity))
    return fail("The keychain refused the device identity");
  return {};
}

Result<void> SessionStore::forget_device_session(std::string_view server_url) const {
  auto origin = server_origin(server_url);
  if (!origin)
    return {};
  const std::lock_guard lock(*entries_);
  return forget_entries(*origin);
}

Result<bool> SessionStore::forget_device_session_of(std::string_view server_url,
                                                    std::string_view refresh_token) const {
  auto origin = server_origin(server_url);
  if (!origin)
    return false;
  const std::lock_guard lock(*entries_);
  auto token = store_->load(kCredentialService, session_account(*origin));
  if (!token)
    return fail(keychain_unavailable(token.error()));
  if (*token != refresh_token)
    return false;
  if (Result<void> forgotten = forget_entries(*origin); !forgotten)
    return fail(std::move(forgotten.error()));
  return true;
}

Result<void> SessionStore::forget_entries(const std::string& origin) const {
  if (auto removed = store_->remove(kCredentialService, session_account(origin)); !removed)
    return fail(
        Error{"The keychain could not delete the device session: " + removed.error().message,
              removed.error().kind});
  if (auto removed = store_->remove(kCredentialService, identity_account(origin)); !removed)
    return fail(
        Error{"The keychain could not delete the device identity: " + removed.error().message,
              removed.error().kind});
  return {};
}

Result<DeviceIdentity> SessionStore::stored_identity(std::string_view server_url) const {
  const std::lock_guard lock(*entries_);
  auto token = load_device_session(server_url);
  if (!token)
    return fail(token.error());
  if (!*token)
    return fail(std::string(kNoSession));
  // load_device_session has parsed the address already.
  const std::string origin = *server_origin(server_url);
  auto entry = store_->load(kCredentialService, identity_account(origin));
  if (!entry)
    return fail("The device identity keychain cannot be opened");
  if (!*entry)
    return fail(std::string(kNoSession));
  auto stored = read_identity_entry(**entry);
  if (!stored)
    return fail("Reconnect this computer to review its routine permissions");
  if (!shell_core::fingerprint_matches(*stored, **token) || stored->identity.origin != origin)
    return fail("The device connection changed; link this computer again");
  return std::move(stored->identity);
}

}  // namespace tellune::app
