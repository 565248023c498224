#include "src/local_work/grant_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/local_work/routine_store.hpp"
#include "src/screen/computer_access.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;

Result<GrantsReply> grants_reply(const framework::App& app, std::vector<settings::Grant> grants) {
  Result<std::vector<screen::Consent>> computer = screen::list_computer_grants(app);
  if (!computer)
    return fail(std::move(computer.error()));
  GrantsReply reply{
      .grants = std::move(grants), .modes = supported_mode_names(), .computer_grants = {}};
  for (const screen::Consent& consent : *computer)
    reply.computer_grants.push_back(consent.id);
  return reply;
}

// The picked folder with every link resolved, or the system's reason as a sentence.
Result<std::string> canonical_folder(const fs::path& picked) {
  std::error_code error;
  const fs::path canonical = fs::canonical(picked, error);
  if (error)
    return fail(full_sentence(error.message()));
  return canonical.string();
}

}  // namespace

boost::asio::awaitable<Result<std::optional<settings::Grant>>> local_pick_folder(framework::App app,
                                                                                 Mode mode) {
  if (Result<void> supported = check_mode_supported(mode); !supported)
    co_return fail(std::move(supported.error()));
  // Named first: g++ 12 frees a braced temporary of a co_await expression twice.
  framework::FolderDialog dialog{.title = kPickFolderTitle};
  const std::optional<fs::path> picked = co_await app::ask_folder(app, std::move(dialog));
  if (!picked)
    co_return std::nullopt;
  Result<std::string> folder = canonical_folder(*picked);
  if (!folder)
    co_return fail(std::move(folder.error()));
  if (Result<settings::Settings> saved = app::settings_of(app).add_local_grant(*folder, mode);
      !saved)
    co_return fail(std::move(saved.error()));
  co_await app::upward_hooks(app).stop_agent_sessions_in_folder(app, *folder);
  co_return settings::Grant{.path = std::move(*folder), .mode = mode};
}

Result<GrantsReply> local_grants(const framework::App& app) {
  return grants_reply(app, app::settings_of(app).load_settings_or_default().local_grants);
}

Revocation revoke_folder(const framework::App& app, const std::string& path) {
  const Result<void> routines = remove_routine_grants_in_folder(app, path);
  Result<settings::Settings> saved = app::settings_of(app).revoke_local_grant_setting(path);
  if (!saved)
    return {.revoked = false, .reply = fail(std::move(saved.error()))};
  boost::asio::co_spawn(app::runtime_of(app).executor(),
                        app::upward_hooks(app).stop_agent_sessions_in_folder(app, path),
                        boost::asio::detached);
  if (!routines) {
    return {.revoked = true,
            .reply = fail("The folder is no longer shared with agents, but removing its "
                          "routine permissions failed: " +
                          routines.error().message)};
  }
  return {.revoked = true, .reply = grants_reply(app, std::move(saved->local_grants))};
}

Result<GrantsReply> local_revoke(const framework::App& app, const std::string& path) {
  return revoke_folder(app, path).reply;
}

}  // namespace tellune::local_work
