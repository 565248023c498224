#pragma once

// The routine permissions a person gave on this computer: one grant per approved folder,
// kept as a compact JSON array in routine-access.json beside server.json, with the SHA-256 of
// the file's bytes kept in the credential store. A file whose bytes do not match the stored
// digest (edited by hand, or its digest deleted) is refused as a whole: no routine may use any
// folder, and nothing can be added or removed, until the store is cleared, which unlinking
// does. A missing file is an empty list and needs no digest.
//
// Every operation finds the store afresh and holds the Access lock from before finding it
// until after its last read or write, so the file and its digest are never seen or written
// half-way by another holder. Texts end without a period, as the console shows them.

#include <boost/describe.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/credential_store.hpp"
#include "platform/durable_file.hpp"
#include "shell_core/claims.hpp"
#include "shell_core/routine_policy.hpp"
#include "src/local_work/local_work.hpp"

namespace tellune::local_work {

inline constexpr std::size_t kRoutineStoreByteLimit = 4'194'304;
inline constexpr std::size_t kRoutineGrantLimit = 256;

// The identity of the device link at the moment of an approval. UUIDs in their canonical text.
struct GrantIdentity {
  std::string origin;
  std::string user_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(GrantIdentity, (), (origin, user_id, device_id))
TELLUNE_JSON_RECORD(GrantIdentity, .deny_unknown = true)

// One approval. A grant naming a routine serves that routine in exactly `root`, on the device
// it was given on; one naming none is account-wide: every routine of the organization, in
// `root` and below, on any device of the same account. UUIDs are read in every form the UUID
// reader takes and kept in the canonical one.
struct RoutineGrant {
  std::string id;
  GrantIdentity identity;
  std::string organization_id;
  std::optional<std::string> routine_id;
  std::string name;
  // The folder exactly as the console gave it.
  std::string root;
  Operations operations;
};
BOOST_DESCRIBE_STRUCT(RoutineGrant, (),
                      (id, identity, organization_id, routine_id, name, root, operations))
TELLUNE_JSON_RECORD(RoutineGrant, .deny_unknown = true)

GrantIdentity grant_identity(const shell_core::DeviceIdentity& identity);
// The grant as the routine rules read it (its UUIDs are canonical, so they parse).
shell_core::RoutineGrant policy_grant(const RoutineGrant& grant);
// Whether `identity` belongs to the account of `linked`: the same origin and user.
bool same_account(const GrantIdentity& identity, const shell_core::DeviceIdentity& linked);

// The file and its credential entry (service "Tellune", account "routine-permissions:" and the
// SHA-256 of the file's path). As routine_store_path finds it, it holds the platform's lock of the
// file, which every process takes, while it lives: tellune-dev approving beside the application
// never writes between another's read and write, nor pairs its file with another's digest.
struct RoutineStore {
  std::filesystem::path path;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::string account;
  std::optional<platform::FileLock> held{};
};

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The store of this application, its lock held (where it can be made), or "The routine
// permission store is unavailable" (no data folder), "The routine permission keychain is
// unavailable" (no credential store). The digest is kept in `keychain`, or, without one, in the
// credential store of the device link.
Result<RoutineStore> routine_store_path(
    const framework::App& app, std::shared_ptr<platform::CredentialStore> keychain = nullptr);

// The stored digest; none when there is no entry. Any other failure: "The keychain cannot
// verify routine permissions".
Result<std::optional<std::string>> keychain_routine_digest(const RoutineStore& store);

// The grants in file order. A missing file gives none without looking at the digest. The file
// is read at most one byte past the size limit, and is refused for its size before the digest
// is read. A file that does not match the stored digest is read from the write that stored it
// instead, when that write ended before its rename and left its new file beside the store.
// Nothing is changed, renamed or deleted.
Result<std::vector<RoutineGrant>> read_routine_grants(const RoutineStore& store);

// Replaces the file with `grants`: written whole beside it and flushed, its digest stored, then
// renamed over the file (the platform's durable writer). An empty list where there is no file
// changes nothing and needs no keychain. The digest goes first, so a failed digest leaves the
// old file and digest matching; a write killed before its rename leaves the new file beside the
// old one, which reads verify against the new digest; a failed rename leaves the store refused
// until it is cleared. A keychain that does not answer in time may store the digest later all the
// same: the new file then stays beside the old one, as a killed write's does, so that reads take
// whichever the digest names once it is known, and the answer is "The keychain did not answer in
// time." (kind kTimeout). The copies that killed writes left are removed by the next write, also
// by one that empties a store without a file.
Result<void> write_routine_grants(const RoutineStore& store,
                                  const std::vector<RoutineGrant>& grants);

// The lock every reader and writer of the store holds; it guards no data of its own. A holder
// that fails unexpectedly leaves it broken, and from then on taking it gives "Routine
// permissions are unavailable". A managed state the assembly registers.
struct Access {};
using AccessGuard = framework::Managed<Access>::Guard;
Result<AccessGuard> lock_routine_access(const framework::App& app);

// Reads the store under the lock, lets `change` edit the list and writes it back (also when
// nothing changed), all before the lock is released.
Result<void> change_routine_grants(const framework::App& app,
                                   const std::function<void(std::vector<RoutineGrant>&)>& change);

// Drops the grants whose root is exactly `folder`, byte for byte (those of folders below it
// stay). A store that is refused for its content (changed, unverified, unreadable, over a
// limit) cannot say which grants those are: it is emptied instead, so a folder taken back is
// never left usable by a routine, and the refusal is still the result.
Result<void> remove_routine_grants_in_folder(const framework::App& app, std::string_view folder);

// Keeps only the account-wide grants of `identity`'s account (with none: every account-wide
// grant). A store refused for its content is emptied, and the refusal is the result. The digest's
// keychain calls go to `keychain` (see routine_store_path).
Result<void> keep_account_routine_grants(
    const framework::App& app, const std::optional<shell_core::DeviceIdentity>& identity,
    std::shared_ptr<platform::CredentialStore> keychain = nullptr);

// Writes an empty list with its digest without reading the file first, so a refused store is
// mended too. Where that cannot be written (no room left, or the keychain refuses the digest),
// the file is removed instead, which needs neither, then its digest when there was a file (a
// digest that cannot be removed is told on standard error: the grants are gone all the same).
// It goes ahead under a broken lock: the lock guards no data, and taking access back must not
// depend on an earlier holder having ended well. Error: the empty list's write error, when the
// file cannot be removed either. The digest's keychain calls go to `keychain` (see
// routine_store_path).
Result<void> clear_routine_grants(const framework::App& app,
                                  std::shared_ptr<platform::CredentialStore> keychain = nullptr);

}  // namespace tellune::local_work
