#pragma once

// Processes that try to leave the run that started them, for checking that a run ends whole.
//
// Each escaper sleeps for a number of seconds that no other process uses (its marker), so that
// it can be found in /proc by its arguments whatever its session, group, parent or environment.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tellune::testing {

enum class Escape {
  // A new session (out of the run's process group).
  kSetsid,
  // Orphaned at once: its parent ends and it re-parents.
  kDoubleFork,
  // A new session and an empty environment.
  kEnvI,
  // Orphaned, in a new session, ignoring SIGTERM and SIGHUP.
  kTermIgnoringDaemon,
  // In a new session, keeping the run's standard output and error open.
  kPipeHolder,
  // Started through nohup, ignoring SIGHUP, in the run's own process group.
  kNohup,
};

// A run's attack on the keepers that hold it.
enum class KeeperAttack {
  // It stops its keeper, the parent of the program.
  kKeeperStopped,
  // It stops its keeper's guard, then kills its keeper.
  kGuardStoppedKeeperKilled,
};

// Shell text that starts an escaper marked `marker` in a new session, then attacks the keepers.
std::string keeper_attack_script(KeeperAttack attack, std::string_view marker);

// A marker that no other escaper of this test program or of another one uses.
std::string escape_marker();

// Shell text that starts an escaper of `shape` marked `marker` in the background.
std::string escape_script(Escape shape, std::string_view marker);

// The processes (zombies aside) that run `sleep <marker>`.
std::vector<pid_t> marked_processes(std::string_view marker);

// Waits, with a generous ceiling, until a process marked `marker` runs.
bool marked_started(std::string_view marker);

// Waits, with a generous ceiling, until no process marked `marker` runs.
bool marked_gone(std::string_view marker);

}  // namespace tellune::testing
