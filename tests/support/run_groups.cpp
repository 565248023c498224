#include "tests/support/run_groups.hpp"

#include <fstream>
#include <sstream>

namespace tellune::testing {

namespace fs = std::filesystem;

std::optional<fs::path> cgroup_mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "id parent major:minor root mount-point options ... - cgroup2 source super-options"
    if (line.find(" - cgroup2 ") == std::string::npos)
      continue;
    std::istringstream fields(line);
    std::string skipped;
    std::string point;
    fields >> skipped >> skipped >> skipped >> skipped >> point;
    return point;
  }
  return std::nullopt;
}

std::optional<fs::path> own_cgroup() {
  const std::optional<fs::path> mount = cgroup_mount();
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; mount && std::getline(groups, line);) {
    if (line.starts_with("0::/"))
      return *mount / line.substr(4);
  }
  return std::nullopt;
}

std::vector<std::string> run_groups_of(pid_t owner) {
  std::vector<std::string> found;
  const std::optional<fs::path> home = own_cgroup();
  if (!home)
    return found;
  const std::string prefix = "tellune-run-" + std::to_string(owner) + "-";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(*home, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix))
      found.push_back(name);
  }
  return found;
}

}  // namespace tellune::testing
