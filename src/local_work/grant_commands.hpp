#pragma once

// The console's commands for the person's folder grants: pick a folder for the agents with a
// mode, list the grants, and take one back. Granting or revoking a folder also forgets the
// coding consents remembered in it and stops the agent sessions working in it; revoking also
// drops its routine grants.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_work/folder_grants.hpp"
#include "src/settings/list_records.hpp"

namespace tellune::local_work {

inline constexpr char kPickFolderTitle[] = "Choose the folder your agents may work in";

// What the console shows of the grants: the stored grants, the modes this computer supports
// and the ids of the current server's whole-computer grants.
struct GrantsReply {
  std::vector<settings::Grant> grants;
  std::vector<std::string> modes;
  std::vector<std::string> computer_grants;
};
BOOST_DESCRIBE_STRUCT(GrantsReply, (), (grants, modes, computer_grants))
TELLUNE_JSON_RECORD(GrantsReply)

// `local_pick_folder`: asks the person for a folder and grants it with `mode` (replacing an
// earlier grant of the same folder), then waits until the agent sessions in it have stopped.
// None when the person cancelled. The folder is stored with its links resolved, since a grant
// whose own path passes a link would refuse every call.
boost::asio::awaitable<Result<std::optional<settings::Grant>>> local_pick_folder(framework::App app,
                                                                                 Mode mode);

// `local_grants`.
Result<GrantsReply> local_grants(const framework::App& app);

// What revoking a folder did: whether its grant was taken back, and the reply or the error.
struct Revocation {
  bool revoked = false;
  Result<GrantsReply> reply;
};

// The revocation of `local_revoke` and of the tray's folder item: drops the routine grants of
// exactly `path`, the folder grant of `path` and the consents in it, and starts stopping its
// agent sessions. A routine store that fails is still emptied of that folder's grants by its
// own rules, and the folder grant is taken back all the same: `revoked` is then true and the
// error says that the folder went but removing its routine permissions failed.
Revocation revoke_folder(const framework::App& app, const std::string& path);

// `local_revoke`: the reply of revoke_folder.
Result<GrantsReply> local_revoke(const framework::App& app, const std::string& path);

}  // namespace tellune::local_work
