#include "tests/support/proc_table.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tellune::testing {
namespace {

// The state letter of a "/proc/<pid>/stat" line, read after the command's last ")" since the
// command may hold spaces and parentheses; 0 when the line is not one.
char state_of(const std::string& line, std::istringstream& rest) {
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos)
    return 0;
  rest.str(line.substr(close + 1));
  char state = 0;
  rest >> state;
  return state;
}

bool living(char state) {
  return state != 0 && state != 'Z' && state != 'X';
}

}  // namespace

std::vector<ProcEntry> living_processes() {
  namespace fs = std::filesystem;
  std::vector<ProcEntry> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest;
    if (!living(state_of(line, rest)))
      continue;
    const std::size_t open = line.find('(');
    ProcEntry process{.pid = static_cast<pid_t>(std::stol(name)),
                      .name = line.substr(open + 1, line.rfind(')') - open - 1)};
    rest >> process.parent >> process.group;
    found.push_back(process);
  }
  return found;
}

char process_state(pid_t pid) {
  if (pid <= 0)
    return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest;
  return state_of(line, rest);
}

bool process_running(pid_t pid) {
  return living(process_state(pid));
}

std::optional<pid_t> parent_of(pid_t pid) {
  for (const ProcEntry& process : living_processes()) {
    if (process.pid == pid)
      return process.parent;
  }
  return std::nullopt;
}

}  // namespace tellune::testing
