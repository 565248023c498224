#pragma once

// The console's commands for routine permissions: pick a routine's folder, approve a routine
// (or every routine of the person in an organization) in a folder after asking the person,
// list the approvals of the linked account, and withdraw one. Each command first proves that
// this computer is linked to the current server, so an approval always carries the identity
// of the link it was given under. Texts end without a period.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "src/local_work/routine_store.hpp"

namespace tellune::local_work {

// What the console asks `routine_allow` to approve. A null `routine_id` asks for an
// account-wide approval.
struct RoutineRequest {
  std::string organization_id;
  std::optional<std::string> routine_id;
  std::string user_id;
  std::string device_id;
  std::string name;
  std::string root;
  Operations operations;
};
BOOST_DESCRIBE_STRUCT(RoutineRequest, (),
                      (organization_id, routine_id, user_id, device_id, name, root, operations))
TELLUNE_JSON_RECORD(RoutineRequest, .deny_unknown = true)

// The approval dialog for `request` on the server `origin`, with its two buttons.
framework::ConsentDialog routine_allow_dialog(const RoutineRequest& request,
                                              std::string_view origin);

// `routine_choose_folder`: the folder the person picked, resolved to its canonical path (links
// followed), or none when they cancelled.
boost::asio::awaitable<Result<std::optional<std::string>>> routine_choose_folder(
    framework::App app);

// `routine_allow`: checks the request against the link, the routine folder rules and the
// folder itself, asks the person, and stores the grant; none when the person did not allow it.
// Holds the device link's lock throughout, so pairing and unlinking wait for the answer. A
// request whose UUIDs do not read is refused as an invalid argument, before any step.
boost::asio::awaitable<Result<std::optional<RoutineGrant>>> routine_allow(framework::App app,
                                                                          RoutineRequest request);

// `routine_grants`: the approvals of the linked account in the organization, in store order.
Result<std::vector<RoutineGrant>> routine_grants(const framework::App& app,
                                                 const Uuid& organization_id, const Uuid& user_id);

// `routine_revoke`: drops the approval `id` if `routine_grants` would list it; the store is
// rewritten also when nothing matched.
Result<void> routine_revoke(const framework::App& app, const Uuid& id, const Uuid& organization_id,
                            const Uuid& user_id);

}  // namespace tellune::local_work
