#include "src/local_work/routine_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/command_args.hpp"
#include "src/app/link_state.hpp"
#include "src/local_work/folder_grants.hpp"
#include "src/local_work/granted_paths.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllowButton = "Allow routine";
constexpr std::size_t kNameLimit = 200;   // characters
constexpr std::size_t kRootLimit = 4096;  // bytes
constexpr std::string_view kUnavailableFolder = "That folder is not available";
constexpr std::string_view kRevokeHint =
    "Revoke this permission in Desktop settings to stop future operations.";

std::string_view access_level(const Operations& operations) {
  if (operations.execute)
    return "read, write and sandboxed commands";
  if (operations.write)
    return "read and write";
  return "read only";
}

// The request's UUIDs in their canonical form, or the invalid-argument text naming the first
// that does not read.
Result<void> canonical_request(RoutineRequest& request) {
  for (std::string* text : {&request.organization_id, &request.user_id, &request.device_id,
                            request.routine_id ? &*request.routine_id : nullptr}) {
    if (text == nullptr)
      continue;
    const std::optional<Uuid> uuid = Uuid::parse(*text);
    if (!uuid) {
      return fail(app::invalid_args_text("routine_allow", "request",
                                         "invalid value: string " +
                                             boost::json::serialize(boost::json::string(*text)) +
                                             ", expected a UUID"));
    }
    *text = uuid->to_string();
  }
  return {};
}

// The checks of a request before the person is asked, in their order; the folder stays open
// while the person decides, so it cannot be swapped for a link unnoticed before the answer.
Result<platform::ScopedDir> checked_request(const RoutineRequest& request,
                                            const shell_core::DeviceIdentity& linked) {
  if (request.user_id != linked.user_id.to_string() ||
      request.device_id != linked.device_id.to_string())
    return fail("This computer is linked to another account or session");
  const Operations& asked = request.operations;
  if (!asked.read || (asked.execute && !asked.write))
    return fail(
        "Local execution requires read and write access; every folder grant needs read access");
  if (char_count(request.name) > kNameLimit || request.root.size() > kRootLimit)
    return fail("The routine name or folder exceeds its size limit");
  const Result<std::string> folder = shell_core::check_routine_folder(request.root);
  if (!folder)
    return fail(folder.error());
  FsOutcome<platform::ScopedDir> opened = open_granted_root(*folder);
  if (!opened)
    return fail("Choose an available folder without symbolic links");
  const std::vector<std::string> modes = supported_mode_names();
  if (asked.write && std::ranges::find(modes, "workspace_write") == modes.end())
    return fail("This computer cannot sandbox routine writes and commands; choose read only");
  return std::move(*opened);
}

// Whether `grant` belongs to the linked account and, when it names a routine, this device.
bool listed_for(const RoutineGrant& grant, const shell_core::DeviceIdentity& linked,
                const std::string& organization_id) {
  return same_account(grant.identity, linked) &&
         (!grant.routine_id || grant.identity.device_id == linked.device_id.to_string()) &&
         grant.organization_id == organization_id;
}

// The linked identity, when it is `user_id`'s.
Result<shell_core::DeviceIdentity> linked_account(const framework::App& app, const Uuid& user_id) {
  Result<shell_core::DeviceIdentity> linked = app::check_device_link(app);
  if (!linked)
    return linked;
  if (linked->user_id != user_id)
    return fail("This computer is linked to another account");
  return linked;
}

// The store under the lock, read, for a command that may write it back before the lock goes.
struct ReadStore {
  AccessGuard guard;
  RoutineStore store;
  std::vector<RoutineGrant> grants;
};

Result<ReadStore> read_store(const framework::App& app) {
  Result<AccessGuard> guard = lock_routine_access(app);
  if (!guard)
    return fail(std::move(guard.error()));
  Result<RoutineStore> store = routine_store_path(app);
  if (!store)
    return fail(std::move(store.error()));
  Result<std::vector<RoutineGrant>> grants = read_routine_grants(*store);
  if (!grants)
    return fail(std::move(grants.error()));
  return ReadStore{std::move(*guard), std::move(*store), std::move(*grants)};
}

Result<RoutineGrant> store_grant(const framework::App& app, RoutineGrant grant) {
  Result<ReadStore> read = read_store(app);
  if (!read)
    return fail(std::move(read.error()));
  std::vector<RoutineGrant>& grants = read->grants;
  // A routine has one approval per account and organization, whatever device gave it.
  if (grant.routine_id) {
    std::erase_if(grants, [&](const RoutineGrant& stored) {
      return stored.routine_id == grant.routine_id &&
             stored.organization_id == grant.organization_id &&
             stored.identity.origin == grant.identity.origin &&
             stored.identity.user_id == grant.identity.user_id;
    });
  }
  if (grants.size() >= kRoutineGrantLimit)
    return fail("Remove an unused routine permission before adding another");
  grants.push_back(grant);
  if (Result<void> written = write_routine_grants(read->store, grants); !written)
    return fail(std::move(written.error()));
  return grant;
}

}  // namespace

framework::ConsentDialog routine_allow_dialog(const RoutineRequest& request,
                                              std::string_view origin) {
  const std::string place = "Server: " + std::string(origin) + "\nFolder: " + request.root +
                            "\nAllowed: " + std::string(access_level(request.operations)) + "\n\n";
  const std::string organization = "Organization ID: " + request.organization_id + "\n";
  framework::ConsentDialog dialog{.title = {},
                                  .text = {},
                                  .kind = framework::MessageKind::kWarning,
                                  .allow_button = std::string(kAllowButton),
                                  .refuse_button = framework::kCancelButton};
  if (request.routine_id) {
    dialog.title = "Allow this routine to work in this folder?";
    dialog.text = "Routine: " + request.name + "\nRoutine ID: " + *request.routine_id + "\n" +
                  organization + place +
                  "This routine may use these operations without this dialog while the app is "
                  "open. " +
                  std::string(kRevokeHint);
  } else {
    dialog.title = "Allow your routines to work in this folder?";
    dialog.text =
        "Every routine you set up to act as you in this organization, now or later, may use this "
        "folder and the folders inside it.\n\n" +
        organization + place +
        "They run without this dialog while the app is open, also after you sign in again. " +
        std::string(kRevokeHint);
  }
  return dialog;
}

boost::asio::awaitable<Result<std::optional<std::string>>> routine_choose_folder(
    framework::App app) {
  if (Result<shell_core::DeviceIdentity> linked = app::check_device_link(app); !linked)
    co_return fail(std::move(linked.error()));
  // Named first: g++ 12 frees a braced temporary of a co_await expression twice.
  framework::FolderDialog dialog{.title = "Choose the folder for this routine"};
  const std::optional<fs::path> picked = co_await app::ask_folder(app, std::move(dialog));
  if (!picked)
    co_return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(*picked, error);
  if (error)
    co_return fail(std::string(kUnavailableFolder));
  const fs::file_status status = fs::symlink_status(canonical, error);
  if (error || !fs::is_directory(status))
    co_return fail("Choose a folder");
  co_return decode_utf8_lossy(canonical.string());
}

boost::asio::awaitable<Result<std::optional<RoutineGrant>>> routine_allow(framework::App app,
                                                                          RoutineRequest request) {
  if (Result<void> read = canonical_request(request); !read)
    co_return fail(std::move(read.error()));
  const auto device_guard = co_await app::lock_device_state(app);
  const Result<shell_core::DeviceIdentity> linked = app::check_device_link(app);
  if (!linked)
    co_return fail(linked.error());
  {
    // The folder stays open while the person decides.
    const Result<platform::ScopedDir> folder = checked_request(request, *linked);
    if (!folder)
      co_return fail(folder.error());
    framework::ConsentDialog dialog = routine_allow_dialog(request, linked->origin);
    if (!co_await app::ask_consent(app, std::move(dialog)))
      co_return std::nullopt;
    const Result<shell_core::DeviceIdentity> linked_now = app::check_device_link(app);
    if (!linked_now)
      co_return fail(linked_now.error());
    if (!(*linked_now == *linked))
      co_return fail("The device connection changed; review the routine again");
  }

  const Result<Uuid> id = Uuid::new_v4();
  if (!id)
    co_return fail("Cannot save routine permissions");
  RoutineGrant grant{.id = id->to_string(),
                     .identity = grant_identity(*linked),
                     .organization_id = std::move(request.organization_id),
                     .routine_id = std::move(request.routine_id),
                     .name = std::move(request.name),
                     .root = std::move(request.root),
                     .operations = request.operations};
  Result<RoutineGrant> stored = store_grant(app, std::move(grant));
  if (!stored)
    co_return fail(std::move(stored.error()));
  co_return std::move(*stored);
}

namespace {

// The store read for the linked account, when it is `user_id`'s.
struct AccountStore {
  shell_core::DeviceIdentity linked;
  ReadStore read;
};

Result<AccountStore> read_account_store(const framework::App& app, const Uuid& user_id) {
  Result<shell_core::DeviceIdentity> linked = linked_account(app, user_id);
  if (!linked)
    return fail(linked.error());
  Result<ReadStore> read = read_store(app);
  if (!read)
    return fail(std::move(read.error()));
  return AccountStore{std::move(*linked), std::move(*read)};
}

}  // namespace

Result<std::vector<RoutineGrant>> routine_grants(const framework::App& app,
                                                 const Uuid& organization_id, const Uuid& user_id) {
  Result<AccountStore> account = read_account_store(app, user_id);
  if (!account)
    return fail(std::move(account.error()));
  std::erase_if(account->read.grants, [&](const RoutineGrant& grant) {
    return !listed_for(grant, account->linked, organization_id.to_string());
  });
  return std::move(account->read.grants);
}

Result<void> routine_revoke(const framework::App& app, const Uuid& id, const Uuid& organization_id,
                            const Uuid& user_id) {
  Result<AccountStore> account = read_account_store(app, user_id);
  if (!account)
    return fail(std::move(account.error()));
  std::erase_if(account->read.grants, [&](const RoutineGrant& grant) {
    return grant.id == id.to_string() &&
           listed_for(grant, account->linked, organization_id.to_string());
  });
  return write_routine_grants(account->read.store, account->read.grants);
}

}  // namespace tellune::local_work
