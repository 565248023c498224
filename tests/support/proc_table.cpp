#include "tests/support/proc_table.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tellune::testing {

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
    // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    ProcEntry process{.pid = static_cast<pid_t>(std::stol(name))};
    rest >> state >> process.parent >> process.group;
    if (state != 'Z' && state != 'X')
      found.push_back(process);
  }
  return found;
}

}  // namespace tellune::testing
