#pragma once

// The unit a child runs in: the child and everything it starts, ended together.
//
// A process group alone does not hold a run (`setsid` leaves it), nor does anything the run can
// change (its environment), so the unit is made from what the kernel gives:
// - a cgroup v2 group per run, ended with `cgroup.kill`, where this user's cgroup is delegated
//   (the groups are made inside this process's own cgroup). A watch process outside this one,
//   holding a process descriptor of it, ends its groups as soon as it has gone, however it went
//   (a SIGKILL, a crash, an OOM kill); at its start it also ends the groups of instances that
//   went before it without such a watch;
// - otherwise a keeper per run: a small process, parent of the program, that is a child
//   subreaper, so the run's orphans re-parent to it, and that ends every process below it when
//   it is told to, when its end of the control pipe closes (this process ended) or when the
//   thread that started it ends. The keeper itself sits below a second subreaper, so that a run
//   whose keeper is killed by accident still ends: each of the two ends the run when the other
//   goes;
// - where neither is available (said once on standard error), the program's process group, as
//   far as it holds: it is ended when the run is, and when this process quits.
// A process of the run that deliberately attacks its supervisor (kills both keepers at once,
// moves itself to another cgroup this user may write) is beyond what either can hold.
//
// Every process made here is forked with all signals blocked, so that no signal handler of this
// process runs in a copy of it (a signal sent to the copy would otherwise run this process's
// handler there, which may tell this process's own event loop that it was signalled).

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
  // A cgroup; the start fails where this user's cgroup is not delegated.
  kCgroup,
  // The program's process group alone, as on a host that offers neither of the others.
  kProcessGroup,
};

// Whether this host can hold runs in that way (`kAutomatic` always can).
bool containment_available(Containment containment);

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
  // A keeper: its guard's pid and the write end of its control pipe.
  pid_t keeper_ = -1;
  UniqueFd control_;
  // The program's process group, when nothing stronger holds the run.
  pid_t process_group_ = -1;
};

struct RunUnit::Started {
  pid_t program = -1;
  RunUnit unit;
};

// Starts the watch that ends this process's run groups once it has gone, where runs are held
// by cgroups, unless it runs already; it ends the groups of instances that have gone as it
// starts. A cgroup run starts it too: calling this at start-up clears what a crash before left
// behind without waiting for the first run. Never waits for those groups itself.
void watch_runs();

// Ends every run this process has started that is held by a cgroup or by its process group,
// waits (bounded) until the groups are gone and removes them; for quitting, where the owners of
// the runs are not unwound. Runs held by keepers end as this process ends.
void end_all_runs();

}  // namespace tellune::platform
