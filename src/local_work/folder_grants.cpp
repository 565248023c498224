#include "src/local_work/folder_grants.hpp"

#include <filesystem>
#include <optional>

#include "src/app/app_services.hpp"
#include "src/local_work/path_rules.hpp"

namespace tellune::local_work {
namespace {

std::vector<settings::Grant> grants_of(const framework::App& app) {
  return app::settings_of(app).load_settings_or_default().local_grants;
}

std::string less_than_that(std::string_view folder) {
  return "You allowed less than that in " + std::string(folder) +
         ". Running an agent needs full access.";
}

// The absolute form of `path` against the current folder, "." and ".." collapsed, links left
// alone; none when the current folder cannot be found.
std::optional<std::string> absolute_path(std::string_view path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::string(path), error);
  if (error)
    return std::nullopt;
  return path_text(normalize_lexically("/", absolute.string(), kHostPathStyle), kHostPathStyle);
}

}  // namespace

std::vector<std::string> supported_mode_names() {
  return {"read_only", "full_access"};
}

Result<void> check_mode_supported(Mode mode) {
  if (mode == Mode::kWorkspaceWrite)
    return fail("This computer cannot sandbox commands. Choose read only or full access.");
  return {};
}

Result<std::string> find_folder_grant(const framework::App& app, std::string_view root, Mode mode) {
  for (const settings::Grant& grant : grants_of(app)) {
    if (grant.path != root)
      continue;
    if (grant.mode >= mode)
      return grant.path;
    return fail(ErrorKind::kDenied, less_than_that(root));
  }
  return fail(ErrorKind::kDenied,
              std::string(root) + " is not a folder you allowed agents to work in.");
}

Result<std::string> find_grant_for_path(const framework::App& app, std::string_view path,
                                        Mode mode) {
  if (Result<std::string> exact = find_folder_grant(app, path, mode))
    return exact;
  const std::optional<std::string> absolute = absolute_path(path);
  std::error_code error;
  if (!absolute || !std::filesystem::is_directory(*absolute, error))
    return fail(ErrorKind::kDenied, std::string(path) + " is not a folder on this computer.");
  const PathParts wanted = split_path(*absolute, kHostPathStyle);
  bool contained = false;
  for (const settings::Grant& grant : grants_of(app)) {
    const std::optional<std::string> folder = absolute_path(grant.path);
    if (!folder || !starts_with(wanted, split_path(*folder, kHostPathStyle)))
      continue;
    if (grant.mode >= mode)
      return *absolute;
    contained = true;
  }
  if (contained)
    return fail(ErrorKind::kDenied, less_than_that(*absolute));
  return fail(ErrorKind::kDenied,
              *absolute + " is not inside a folder you allowed agents to work in.");
}

}  // namespace tellune::local_work
