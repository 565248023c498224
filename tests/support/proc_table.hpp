#pragma once

// The processes of this machine as /proc tells an outside observer.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tellune::testing {

struct ProcEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::string name;  // as the kernel keeps it: at most 15 bytes
};

// Every process that still runs: zombies and dead ones are left out.
std::vector<ProcEntry> living_processes();

// Whether `pid` still runs; a zombie waiting for its reaper counts as ended.
bool process_running(pid_t pid);

// The state letter /proc gives `pid` ('R', 'S', 'T' when stopped, ...); 0 once it has gone.
char process_state(pid_t pid);

// The parent of `pid` while it runs.
std::optional<pid_t> parent_of(pid_t pid);

}  // namespace tellune::testing
