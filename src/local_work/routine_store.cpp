#include "src/local_work/routine_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/durable_file.hpp"
#include "platform/unique_fd.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/app/session_store.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::string_view kFileName = "routine-access.json";
constexpr std::string_view kAccountPrefix = "routine-permissions:";
constexpr std::string_view kUnavailable = "Routine permissions are unavailable";
constexpr std::string_view kCannotRead = "Cannot read routine permissions";
constexpr std::string_view kSave = "Cannot save routine permissions";

// A failed read, and whether it refuses the store for what the file holds (rather than for a
// file or keychain that could not be reached).
struct ReadFailure {
  std::string text;
  bool refused = false;
};
using ReadResult = std::expected<std::vector<RoutineGrant>, ReadFailure>;

std::unexpected<ReadFailure> refused(std::string_view text) {
  return std::unexpected(ReadFailure{std::string(text), true});
}

std::unexpected<ReadFailure> unreachable(std::string_view text) {
  return std::unexpected(ReadFailure{std::string(text), false});
}

// Every UUID of the grant in its canonical form; false when one is no UUID.
bool canonical_uuid(std::string& text) {
  const std::optional<Uuid> parsed = Uuid::parse(text);
  if (!parsed)
    return false;
  text = parsed->to_string();
  return true;
}

bool canonical_uuids(RoutineGrant& grant) {
  return canonical_uuid(grant.id) && canonical_uuid(grant.identity.user_id) &&
         canonical_uuid(grant.identity.device_id) && canonical_uuid(grant.organization_id) &&
         (!grant.routine_id || canonical_uuid(*grant.routine_id));
}

// At most one byte past the limit: a huge file is never read whole.
std::expected<std::optional<std::string>, ReadFailure> read_bounded(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT)
      return std::nullopt;
    return unreachable(kCannotRead);
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= kRoutineStoreByteLimit) {
    const std::size_t want = std::min(sizeof buffer, kRoutineStoreByteLimit + 1 - bytes.size());
    const ssize_t got = ::read(file.get(), buffer, want);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return unreachable(kCannotRead);
    if (got == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The bytes of the new file that a write left beside the store when it ended after storing its
// digest and before its rename: the temporary whose SHA-256 is `digest`.
std::optional<std::string> unrenamed_write(const fs::path& path, const std::string& digest) {
  for (const fs::path& temporary : platform::stale_temporaries(path)) {
    auto bytes = read_bounded(temporary);
    if (bytes && *bytes && (*bytes)->size() <= kRoutineStoreByteLimit &&
        sha256_hex(**bytes) == digest)
      return std::move(**bytes);
  }
  return std::nullopt;
}

ReadResult read_grants(const RoutineStore& store) {
  auto bytes = read_bounded(store.path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  if (!*bytes)
    return std::vector<RoutineGrant>();
  if ((*bytes)->size() > kRoutineStoreByteLimit)
    return refused("The routine permission store exceeds its size limit");
  const Result<std::optional<std::string>> digest = keychain_routine_digest(store);
  if (!digest)
    return unreachable(digest.error().message);
  if (*digest && **digest != sha256_hex(**bytes))
    *bytes = unrenamed_write(store.path, **digest);
  if (!*digest || !*bytes) {
    return refused(
        "Routine permissions are unverified or changed; unlink this computer, link it again and "
        "approve the routines again");
  }
  Result<std::vector<RoutineGrant>> grants = json::read<std::vector<RoutineGrant>>(**bytes);
  if (!grants || !std::ranges::all_of(*grants, canonical_uuids))
    return refused("Cannot read routine permissions; no routine access is allowed");
  if (grants->size() > kRoutineGrantLimit)
    return refused("The routine permission store exceeds its grant limit");
  return std::move(*grants);
}

// Under the lock: read, let `change` edit, write. A store refused for its content is emptied
// when `empty_if_refused`, and the refusal is still the result.
Result<void> rewrite(const framework::App& app,
                     const std::function<void(std::vector<RoutineGrant>&)>& change,
                     bool empty_if_refused,
                     std::shared_ptr<platform::CredentialStore> keychain = nullptr) {
  Result<AccessGuard> guard = lock_routine_access(app);
  if (!guard)
    return fail(std::move(guard.error()));
  const Result<RoutineStore> store = routine_store_path(app, std::move(keychain));
  if (!store)
    return fail(store.error());
  ReadResult grants = read_grants(*store);
  if (!grants) {
    if (empty_if_refused && grants.error().refused) {
      if (Result<void> emptied = write_routine_grants(*store, {}); !emptied)
        return emptied;
    }
    return fail(std::move(grants.error().text));
  }
  change(*grants);
  return write_routine_grants(*store, *grants);
}

}  // namespace

GrantIdentity grant_identity(const shell_core::DeviceIdentity& identity) {
  return {.origin = identity.origin,
          .user_id = identity.user_id.to_string(),
          .device_id = identity.device_id.to_string()};
}

shell_core::RoutineGrant policy_grant(const RoutineGrant& grant) {
  const auto uuid = [](const std::string& text) { return Uuid::parse(text).value_or(Uuid()); };
  return {.id = uuid(grant.id),
          .identity = {.origin = grant.identity.origin,
                       .user_id = uuid(grant.identity.user_id),
                       .device_id = uuid(grant.identity.device_id)},
          .organization_id = uuid(grant.organization_id),
          .routine_id = grant.routine_id ? std::optional(uuid(*grant.routine_id)) : std::nullopt,
          .root = grant.root,
          .operations = {.read = grant.operations.read,
                         .write = grant.operations.write,
                         .execute = grant.operations.execute}};
}

bool same_account(const GrantIdentity& identity, const shell_core::DeviceIdentity& linked) {
  return identity.origin == linked.origin && identity.user_id == linked.user_id.to_string();
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

Result<RoutineStore> routine_store_path(const framework::App& app,
                                        std::shared_ptr<platform::CredentialStore> keychain) {
  const Result<fs::path> settings = app::settings_of(app).settings_path();
  if (!settings || !settings->has_parent_path())
    return fail("The routine permission store is unavailable");
  fs::path path = settings->parent_path() / kFileName;
  framework::Managed<app::Device>* device = app.try_state<app::Device>();
  std::shared_ptr<platform::CredentialStore> credentials =
      keychain ? std::move(keychain)
               : (device ? device->lock_ignoring_poison()->credentials() : nullptr);
  if (!credentials)
    return fail("The routine permission keychain is unavailable");
  std::string account = std::string(kAccountPrefix) + sha256_hex(decode_utf8_lossy(path.string()));
  // Where the lock cannot be made (a read-only folder) the store can still be read, and no write
  // can succeed there to race with.
  auto held = platform::lock_file(path);
  return RoutineStore{std::move(path), std::move(credentials), std::move(account),
                      held ? std::optional(std::move(*held)) : std::nullopt};
}

Result<std::optional<std::string>> keychain_routine_digest(const RoutineStore& store) {
  Result<std::optional<std::string>> digest =
      store.credentials->load(app::kCredentialService, store.account);
  if (!digest)
    return fail("The keychain cannot verify routine permissions");
  return digest;
}

Result<std::vector<RoutineGrant>> read_routine_grants(const RoutineStore& store) {
  ReadResult grants = read_grants(store);
  if (!grants)
    return fail(std::move(grants.error().text));
  return std::move(*grants);
}

Result<void> write_routine_grants(const RoutineStore& store,
                                  const std::vector<RoutineGrant>& grants) {
  if (!store.path.has_parent_path())
    return fail("The routine permission store is unavailable");
  // No file already reads as no grants, without the keychain: an empty list stays as it is, so
  // that taking back access nobody gave never depends on a keychain being there. What killed
  // writes left beside it are whole copies of grants, which go all the same.
  struct stat present {};
  if (grants.empty() && ::lstat(store.path.c_str(), &present) != 0 && errno == ENOENT) {
    platform::remove_stale_temporaries(store.path);
    return {};
  }
  const std::string bytes = json::write(grants);
  platform::WriteResult<platform::PendingReplacement> pending =
      platform::prepare_replacement(store.path, bytes);
  if (!pending) {
    return fail(pending.error().step == platform::WriteFailure::Step::kFolder
                    ? "Cannot create the routine permission store"
                    : std::string(kSave));
  }
  if (Result<void> saved =
          store.credentials->save(app::kCredentialService, store.account, sha256_hex(bytes));
      !saved) {
    if (saved.error().kind != ErrorKind::kTimeout)
      return fail("The keychain cannot authenticate routine permissions");
    // The keychain may store the new digest still, after this answer: the new text stays beside
    // the old one, and readers take the one the digest names, whichever it turns out to be.
    pending->keep();
    return fail(ErrorKind::kTimeout, app::kKeychainTimedOut);
  }
  if (!pending->commit())
    return fail("Cannot replace routine permissions");
  return {};
}

Result<AccessGuard> lock_routine_access(const framework::App& app) {
  Result<AccessGuard> guard = app.state<Access>().lock();
  if (!guard)
    return fail(std::string(kUnavailable));
  return guard;
}

Result<void> change_routine_grants(const framework::App& app,
                                   const std::function<void(std::vector<RoutineGrant>&)>& change) {
  return rewrite(app, change, false);
}

Result<void> remove_routine_grants_in_folder(const framework::App& app, std::string_view folder) {
  return rewrite(
      app,
      [folder](std::vector<RoutineGrant>& grants) {
        std::erase_if(grants, [folder](const RoutineGrant& grant) { return grant.root == folder; });
      },
      true);
}

Result<void> keep_account_routine_grants(const framework::App& app,
                                         const std::optional<shell_core::DeviceIdentity>& identity,
                                         std::shared_ptr<platform::CredentialStore> keychain) {
  return rewrite(
      app,
      [&identity](std::vector<RoutineGrant>& grants) {
        std::erase_if(grants, [&identity](const RoutineGrant& grant) {
          return grant.routine_id || (identity && !same_account(grant.identity, *identity));
        });
      },
      true, std::move(keychain));
}

Result<void> clear_routine_grants(const framework::App& app,
                                  std::shared_ptr<platform::CredentialStore> keychain) {
  const AccessGuard guard = app.state<Access>().lock_ignoring_poison();
  const Result<RoutineStore> store = routine_store_path(app, std::move(keychain));
  if (!store)
    return fail(store.error());
  // Written empty with its digest. Where the disk has no room or the keychain refuses, the store
  // is removed instead, which needs neither: no file holds no grants either.
  Result<void> emptied = write_routine_grants(*store, {});
  if (emptied)
    return {};
  const auto removed = platform::remove_file(store->path);
  if (!removed)
    return emptied;
  // The digest goes too, so that a copy of the old file is not taken for a store again. With no
  // file there is no digest to keep from being used, and the keychain is not asked.
  if (*removed) {
    if (auto forgotten = store->credentials->remove(app::kCredentialService, store->account);
        !forgotten)
      std::fprintf(stderr, "Could not remove the digest of routine permissions: %s\n",
                   forgotten.error().message.c_str());
  }
  return {};
}

}  // namespace tellune::local_work
