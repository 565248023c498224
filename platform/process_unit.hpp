#pragma once

// The unit a child runs in: the child and everything it starts, ended together.
//
// A process group alone does not hold a run (`setsid` leaves it), nor does anything the run can
// change (its environment), so the unit is made from what the kernel gives:
// - a cgroup v2 group per run, ended with `cgroup.kill`, where this user's cgroup is delegated
//   (the groups are made inside this process's own cgroup);
// - otherwise a keeper per run: a small process, parent of the program, that is a child
//   subreaper, so the run's orphans re-parent to it, and that ends every process below it when
//   it is told to, when its end of the control pipe closes (this process ended) or when the
//   thread that started it ends;
// - where neither is available (said once on standard error), the program's process group, as
//   far as it holds.
// A process of the run that deliberately attacks its supervisor (kills the keeper, moves itself
// to another cgroup this user may write) is beyond what either can hold.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace tellune::platform {

// How a run is held.
enum class Containment {
  // A cgroup where delegated, else a keeper, else the process group.
  kAutomatic,
  // A keeper even where a cgroup could hold the run.
  kKeeper,
};

// What becomes the program inside the unit: called in a new process, with the pid of that
// process's parent; it execs or exits and makes only async-signal-safe calls (the caller may
// have other threads).
using BecomeProgram = std::function<void(pid_t parent)>;

class RunUnit {
 public:
  struct Started;

  // Starts the program's process inside a new unit. `report_fd` is the write end of the pipe on
  // which the program's process reports a failure before exec (an errno); a failure of the unit
  // itself is reported there too, in which case `program` is -1.
  static std::expected<Started, std::error_code> start(Containment containment, int report_fd,
                                                       const BecomeProgram& become_program);

  RunUnit() = default;
  RunUnit(RunUnit&& other) noexcept;
  RunUnit& operator=(RunUnit&& other) noexcept;
  RunUnit(const RunUnit&) = delete;
  RunUnit& operator=(const RunUnit&) = delete;
  // Ends what is left of the unit and waits until it is gone (see `close`).
  ~RunUnit();

  // A descriptor that becomes readable once the program has exited.
  int exit_fd() const { return exit_.get(); }
  // Waits for the program to exit and returns its wait status.
  std::expected<int, std::error_code> reap_program(pid_t program);
  // Kills every process of the unit (SIGKILL); does not wait. `program_reaped`: the program's
  // own number may belong to another process by now.
  void kill(pid_t program, bool program_reaped);
  // Kills what is left and waits (bounded for a cgroup) until the unit is empty, then removes
  // it. Call once the program has been reaped.
  void close();

 private:
  enum class Kind { kNone, kGroup, kCgroup, kKeeper };

  Kind kind_ = Kind::kNone;
  UniqueFd exit_;
  // A cgroup: its folder, its `cgroup.kill` and its `cgroup.events`.
  std::filesystem::path group_;
  UniqueFd kill_;
  UniqueFd events_;
  // A keeper: its pid and the write end of its control pipe.
  pid_t keeper_ = -1;
  UniqueFd control_;
};

struct RunUnit::Started {
  pid_t program = -1;
  RunUnit unit;
};

// Ends every run this process has started that is held by a cgroup, waits (bounded) until they
// are gone and removes their groups; for quitting, where the owners of the runs are not
// unwound. Runs held by keepers end as this process ends.
void end_all_runs();

}  // namespace tellune::platform
