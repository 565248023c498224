#include <algorithm>

#include "base/url/url.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_io.hpp"
#include "src/app/app_services.hpp"
#include "src/screen/computer_access.hpp"

namespace tellune::screen {
namespace {

namespace fs = std::filesystem;
using platform::system_message;

constexpr std::string_view kFileName = "computer-access.json";
constexpr std::string_view kNoServer = "Connect to a server first.";

std::unexpected<Error> unreadable(const std::string& reason) {
  return fail("Cannot read computer consents: " + reason);
}

// The origin of a saved server address; none for an address that names no web origin.
std::optional<std::string> origin_of(const std::optional<std::string>& server_url) {
  if (!server_url || server_url->empty())
    return std::nullopt;
  const Result<url::Url> parsed = url::Url::parse(*server_url);
  if (!parsed || parsed->origin().is_opaque())
    return std::nullopt;
  return parsed->origin().serialize();
}

// The lock of every process that changes the file (tellune-dev beside the application), held
// across a whole read, change and write so that none loses another's change. Where it cannot be
// made (a read-only folder) the store cannot be changed either, and the save says why; none is
// held then.
std::optional<platform::FileLock> lock_across_processes(const fs::path& path) {
  auto held = platform::lock_file(path);
  if (!held)
    return std::nullopt;
  return std::move(*held);
}

std::optional<std::string> saved_origin(const framework::App& app) {
  return origin_of(app::settings_of(app).load_settings().settings.server_url);
}

}  // namespace

framework::Managed<Access>& access_state(const framework::App& app) {
  return app.state<Access>();
}

Result<fs::path> computer_access_path(const framework::App& app) {
  Result<fs::path> settings = app::settings_of(app).settings_path();
  if (!settings)
    return fail(std::move(settings.error()));
  return settings->parent_path() / kFileName;
}

Result<std::vector<Consent>> load_computer_grants(const fs::path& path) {
  const auto bytes = platform::read_file_if_present(path);
  if (!bytes)
    return unreadable(system_message(bytes.error()));
  if (!*bytes)
    return std::vector<Consent>();
  Result<std::vector<Consent>> consents = json::read<std::vector<Consent>>(**bytes);
  if (!consents)
    return unreadable(consents.error().message);
  return consents;
}

Result<void> save_computer_grants(const fs::path& path, const std::vector<Consent>& consents) {
  if (platform::WriteResult<void> written = platform::replace_file(path, json::write(consents));
      !written)
    return fail("Cannot save whole-computer access: " + system_message(written.error().error) +
                ".");
  return {};
}

Result<std::string> current_grant_origin(const framework::App& app) {
  std::optional<std::string> origin = saved_origin(app);
  if (!origin)
    return fail(std::string(kNoServer));
  return std::move(*origin);
}

Result<std::vector<Consent>> list_computer_grants(const framework::App& app) {
  const std::optional<std::string> origin = saved_origin(app);
  const Result<fs::path> path = computer_access_path(app);
  if (!path)
    return fail(path.error());
  Result<std::vector<Consent>> consents = load_computer_grants(*path);
  if (!consents)
    return consents;
  std::erase_if(*consents, [&](const Consent& consent) { return consent.origin != origin; });
  return consents;
}

Result<void> change_computer_grants(const framework::App& app, IfPoisoned if_poisoned,
                                    const ConsentChange& change) {
  framework::Managed<Access>& access = access_state(app);
  Result<framework::Managed<Access>::Guard> guard =
      if_poisoned == IfPoisoned::kRefuse
          ? access.lock()
          : Result<framework::Managed<Access>::Guard>(access.lock_ignoring_poison());
  if (!guard)
    return fail(std::move(guard.error()));
  const Result<fs::path> path = computer_access_path(app);
  if (!path)
    return fail(path.error());
  const std::optional<platform::FileLock> held = lock_across_processes(*path);
  Result<std::vector<Consent>> consents = load_computer_grants(*path);
  if (!consents)
    return fail(std::move(consents.error()));
  const Result<bool> changed = change(*consents);
  if (!changed)
    return fail(changed.error());
  if (!*changed)
    return {};
  return save_computer_grants(*path, *consents);
}

Result<void> revoke_computer_grant(const framework::App& app, const std::string& id) {
  // Rewritten also when nothing matched, as every revoke leaves a whole file behind.
  return change_computer_grants(app, IfPoisoned::kGoAhead, [&](std::vector<Consent>& consents) {
    std::erase_if(consents, [&](const Consent& consent) { return consent.id == id; });
    return Result<bool>(true);
  });
}

Result<void> clear_computer_grants(const framework::App& app) {
  // Written empty, which also replaces a damaged store since it is not read first. Where even
  // that cannot be written (no room is left), the store is removed, which needs no free space:
  // no file holds no grants either.
  const auto guard = access_state(app).lock_ignoring_poison();
  const Result<fs::path> path = computer_access_path(app);
  if (!path)
    return fail(path.error());
  // Also taken here, though nothing is read: a change of another process in the middle would
  // otherwise write its consents back over the emptied store.
  const std::optional<platform::FileLock> held = lock_across_processes(*path);
  Result<void> emptied = save_computer_grants(*path, {});
  if (!emptied && platform::remove_file(*path))
    return {};
  return emptied;
}

}  // namespace tellune::screen
