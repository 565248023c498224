#include "tests/support/run_groups.hpp"

#include <unistd.h>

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
  return cgroup_of(::getpid());
}

std::optional<fs::path> cgroup_of(pid_t pid) {
  const std::optional<fs::path> mount = cgroup_mount();
  std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; mount && std::getline(groups, line);) {
    if (line.starts_with("0::/"))
      return *mount / line.substr(4);
  }
  return std::nullopt;
}

std::vector<std::string> run_groups_of(pid_t owner) {
  const std::optional<fs::path> home = own_cgroup();
  return home ? run_groups_of(owner, *home) : std::vector<std::string>{};
}

std::vector<std::string> run_groups_of(pid_t owner, const fs::path& home) {
  std::vector<std::string> found;
  const std::string prefix = "tellune-run-" + std::to_string(owner) + "-";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix))
      found.push_back(name);
  }
  return found;
}

std::string owner_mark(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc / "stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  std::error_code error;
  const fs::path ns = fs::read_symlink(proc / "ns/pid", error);
  if (close == std::string::npos || error)
    return {};
  // After ") " come the state (field 3) and the numbers up to the start (field 22).
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int at = 3; at <= 22 && fields >> field; ++at) {
  }
  // The link reads "pid:[INODE]".
  const std::string inode = ns.string().substr(5, ns.string().size() - 6);
  return std::to_string(pid) + " " + field + " " + inode;
}

}  // namespace tellune::testing
