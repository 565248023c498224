#include "tests/support/escapes.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;

// Empty once the process has gone (a read of a gone process fails).
std::string read_all(const std::filesystem::path& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

bool zombie(const std::filesystem::path& proc) {
  const std::string stat = read_all(proc / "stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

}  // namespace

std::string keeper_attack_script(KeeperAttack attack, std::string_view marker) {
  const std::string escape = escape_script(Escape::kSetsid, marker);
  if (attack == KeeperAttack::kKeeperStopped)
    return escape + "kill -STOP $PPID\n";
  return escape + "kill -STOP $(awk '{print $4}' /proc/$PPID/stat)\nkill -9 $PPID\n";
}

std::string escape_marker() {
  static std::atomic<unsigned> next{0};
  // Far above any sleep a test means to wait out, and different in each test program.
  return std::to_string(1'000'000'000ULL + static_cast<unsigned long long>(::getpid()) * 1000 +
                        ++next);
}

std::string escape_script(Escape shape, std::string_view marker) {
  const std::string m(marker);
  const std::string quiet = " >/dev/null 2>&1 </dev/null";
  switch (shape) {
    case Escape::kSetsid:
      return "setsid sleep " + m + quiet + " &\n";
    case Escape::kDoubleFork:
      return "(sleep " + m + quiet + " &)\n";
    case Escape::kEnvI:
      return "setsid env -i /bin/sleep " + m + quiet + " &\n";
    case Escape::kTermIgnoringDaemon:
      return "(setsid sh -c 'trap \"\" TERM HUP INT; exec sleep " + m + "'" + quiet + " &)\n";
    case Escape::kPipeHolder:
      return "setsid sleep " + m + " &\n";
    case Escape::kNohup:
      return "nohup sleep " + m + quiet + " &\n";
  }
  return {};
}

std::vector<pid_t> marked_processes(std::string_view marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string cmdline = read_all(entry.path() / "cmdline");
    const std::size_t first_end = cmdline.find('\0');
    if (first_end == std::string::npos)
      continue;
    const std::filesystem::path program = cmdline.substr(0, first_end);
    const std::string rest = cmdline.substr(first_end + 1);
    if (program.filename() == "sleep" && rest == std::string(marker) + '\0' &&
        !zombie(entry.path()))
      found.push_back(std::stoi(name));
  }
  return found;
}

bool marked_started(std::string_view marker) {
  return wait_until([&] { return !marked_processes(marker).empty(); }, 30s);
}

bool marked_gone(std::string_view marker) {
  return wait_until([&] { return marked_processes(marker).empty(); }, 30s);
}

}  // namespace tellune::testing
