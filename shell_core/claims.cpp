#include "shell_core/claims.hpp"

#include <boost/describe/class.hpp>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json/codec.hpp"

namespace tellune::shell_core {
namespace {

// The claims as texts, read strictly by the codec before the UUIDs are checked.
struct ClaimTexts {
  std::string sub;
  std::string sid;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(ClaimTexts, (), (sub, sid, type))
TELLUNE_JSON_RECORD(ClaimTexts)

std::vector<std::string_view> split_on_dots(std::string_view token) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    segments.push_back(token.substr(start, dot == token.npos ? dot : dot - start));
    if (dot == token.npos)
      return segments;
    start = dot + 1;
  }
}

}  // namespace

Result<Claims> read_claims(std::string_view json) {
  Result<ClaimTexts> texts = json::read<ClaimTexts>(json);
  if (!texts)
    return fail(std::move(texts.error()));
  const std::optional<Uuid> sub = Uuid::parse(texts->sub);
  const std::optional<Uuid> sid = Uuid::parse(texts->sid);
  if (!sub || !sid)
    return fail("The claims name a user or session that is not a UUID.");
  return Claims{*sub, *sid, std::move(texts->type)};
}

Result<DeviceIdentity> device_identity(std::string origin, std::string_view access_token) {
  const auto no_identity = [] { return fail(std::string(kNoIdentity)); };
  const std::vector<std::string_view> segments = split_on_dots(access_token);
  if (segments.size() != 3 || segments[0].empty())
    return no_identity();
  const Result<std::string> payload = base64_decode(segments[1], kBase64UrlUnpadded);
  if (!payload)
    return no_identity();
  const Result<Claims> claims = read_claims(*payload);
  if (!claims || claims->type != "access" || claims->sub.is_nil() || claims->sid.is_nil())
    return no_identity();
  return DeviceIdentity{std::move(origin), claims->sub, claims->sid};
}

std::string credential_fingerprint(std::string_view credential) {
  return to_hex(sha256(credential));
}

Result<StoredDeviceIdentity> identity_and_fingerprint(std::string origin,
                                                      std::string_view access_token,
                                                      std::string_view credential) {
  Result<DeviceIdentity> identity = device_identity(std::move(origin), access_token);
  if (!identity)
    return fail(std::move(identity.error()));
  return StoredDeviceIdentity{std::move(*identity), credential_fingerprint(credential)};
}

bool fingerprint_matches(const StoredDeviceIdentity& stored, std::string_view credential) {
  return stored.credential_fingerprint == credential_fingerprint(credential);
}

}  // namespace tellune::shell_core
