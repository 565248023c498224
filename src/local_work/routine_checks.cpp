#include "src/local_work/routine_checks.hpp"

#include <algorithm>

#include "base/uuid.hpp"
#include "src/app/link_state.hpp"
#include "src/local_work/granted_paths.hpp"
#include "src/local_work/routine_store.hpp"

namespace tellune::local_work {
namespace {

constexpr std::string_view kLimitsChanged =
    "The routine's local-work limits changed; review its permission";

shell_core::RoutineWorkContext policy_context(const RoutineContext& scope) {
  // The context reader let through only UUIDs.
  const auto uuid = [](const std::string& text) { return Uuid::parse(text).value_or(Uuid()); };
  return {.grant_id = uuid(scope.grant_id),
          .organization_id = uuid(scope.organization_id),
          .routine_id = uuid(scope.routine_id),
          .user_id = uuid(scope.user_id),
          .device_id = uuid(scope.device_id),
          .operations = {.read = scope.operations.read,
                         .write = scope.operations.write,
                         .execute = scope.operations.execute}};
}

// The grant named by the scope, checked by the rules, with the folder opened, all under the
// store lock.
Result<std::string> authorize_with_grants(const framework::App& app,
                                          const shell_core::DeviceIdentity& linked,
                                          const RoutineContext& scope, std::string_view root,
                                          std::string_view operation) {
  const Result<AccessGuard> guard = lock_routine_access(app);
  if (!guard)
    return fail(guard.error());
  const Result<RoutineStore> store = routine_store_path(app);
  if (!store)
    return fail(store.error());
  const Result<std::vector<RoutineGrant>> grants = read_routine_grants(*store);
  if (!grants)
    return fail(grants.error());
  const std::optional<Uuid> grant_id = Uuid::parse(scope.grant_id);
  const auto grant = std::ranges::find_if(*grants, [&](const RoutineGrant& stored) {
    return grant_id && Uuid::parse(stored.id) == grant_id;
  });
  if (grant == grants->end())
    return fail("This routine's folder permission was revoked; review it on this computer");
  Result<std::string> folder = shell_core::authorize_routine_folder(
      policy_grant(*grant), linked, policy_context(scope), root, operation);
  if (!folder)
    return folder;
  if (!open_granted_root(*folder))
    return fail("The routine folder is unavailable or contains symbolic links");
  return folder;
}

}  // namespace

Result<std::string> authorize_routine_operation(const framework::App& app,
                                                const RoutineContext& scope, std::string_view root,
                                                std::string_view operation) {
  const Result<shell_core::DeviceIdentity> linked = app::check_device_link(app);
  if (!linked)
    return fail(linked.error());
  return authorize_with_grants(app, *linked, scope, root, operation);
}

Result<boost::json::value> check_routine_request(const framework::App& app,
                                                 const boost::json::object& args) {
  Result<WorkContext> context = require_work_context(args);
  if (!context)
    return fail(std::move(context.error()));
  const auto* scope = std::get_if<RoutineContext>(&*context);
  if (!scope)
    return fail("A routine context is required");
  const boost::json::value* root = args.if_contains("root");
  if (!root || !root->is_string())
    return fail("A routine folder is required");
  const boost::json::value* mode = args.if_contains("mode");
  const std::string_view allowed_mode = scope->operations.write ? "workspace_write" : "read_only";
  if (!mode || !mode->is_string() || mode->get_string() != allowed_mode)
    return fail(std::string(kLimitsChanged));
  if (const boost::json::value* grant = args.if_contains("computer_grant");
      grant && !grant->is_null())
    return fail(std::string(kLimitsChanged));
  const Result<std::string> folder = authorize_routine_operation(
      app, *scope, std::string_view(root->get_string()), "routine.check");
  if (!folder)
    return fail(folder.error());
  return boost::json::object{{"allowed", true}};
}

}  // namespace tellune::local_work
