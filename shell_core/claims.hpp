#pragma once

// Whose device session an access token carries: the claims of its payload (the signature is
// not verified here; the token only says what it says about itself), and the fingerprint
// that recognises the long-lived credential later.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/uuid.hpp"

namespace tellune::shell_core {

// The payload of an access token.
struct Claims {
  Uuid sub;  // the user
  Uuid sid;  // the device session
  std::string type;
};

// The user and device session behind a device link, and the server origin they belong to.
struct DeviceIdentity {
  std::string origin;  // "https://a.example"
  Uuid user_id;
  Uuid device_id;

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct StoredDeviceIdentity {
  DeviceIdentity identity;
  std::string credential_fingerprint;  // 64 lower-case hex digits of the credential's SHA-256
};

// The one message every failure of the token readers gives; it never names the step, the
// token or the credential.
inline constexpr std::string_view kNoIdentity = "The device session has no identity";

// Reads a JSON text as `Claims`: an object with "sub", "sid" (UUID texts) and "type" (a
// string), other keys ignored, or the array [sub, sid, type].
Result<Claims> read_claims(std::string_view json);

// The identity an access token names: three "."-separated segments (the first not empty),
// a payload of unpadded base64url JSON claims of type "access" with non-nil UUIDs.
Result<DeviceIdentity> device_identity(std::string origin, std::string_view access_token);

Result<StoredDeviceIdentity> identity_and_fingerprint(std::string origin,
                                                      std::string_view access_token,
                                                      std::string_view credential);

// The SHA-256 of the credential's bytes as 64 lower-case hex digits.
std::string credential_fingerprint(std::string_view credential);

// Whether the stored fingerprint is exactly that of `credential`.
bool fingerprint_matches(const StoredDeviceIdentity& stored, std::string_view credential);

}  // namespace tellune::shell_core
