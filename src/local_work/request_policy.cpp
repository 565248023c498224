#include "src/local_work/request_policy.hpp"

#include <filesystem>

#include "src/local_work/granted_paths.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/path_rules.hpp"

namespace tellune::local_work {

Result<WholeComputerCall> whole_computer_call(std::string_view root, boost::json::object args) {
  Result<std::string> path = required_string_arg(args, "path");
  if (!path)
    return fail(path.error());
  const std::string target = (std::filesystem::path(root) / *path).string();
  const PathParts parts = split_path(target, kHostPathStyle);
  if (!is_absolute(parts, kHostPathStyle))
    return fail(ErrorKind::kDenied, target + " is outside the folder you allowed.");
  std::string folder = volume_root(parts, kHostPathStyle);
  Result<std::string> absolute = normalize_request_path(folder, target);
  if (!absolute)
    return fail(absolute.error());
  args["path"] = *absolute;
  return WholeComputerCall{std::move(folder), std::move(args)};
}

}  // namespace tellune::local_work
