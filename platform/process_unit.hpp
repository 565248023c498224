#pragma once

// The unit a child runs in: the child and everything it starts, ended together.
//
// A process group alone does not hold a run (`setsid` leaves it), nor does anything the run can
// change (its environment), so the unit is made from what the kernel gives:
// - a cgroup v2 group per run, ended with `cgroup.kill`, where this user's cgroup is delegated
//   (the groups are made inside this process's own cgroup). Each group carries the mark of its
//   owner: its pid, when it started and its pid namespace, which no later process given the same
//   number and no process of another namespace shares. A watch process outside this one,
//   holding a process descriptor of it, ends its groups as soon as it has gone, however it went
//   (a SIGKILL, a crash, an OOM kill); at its start it also ends the groups of instances that
//   went before it without such a watch, where it can tell from /proc that their owner has gone
//   (a group of another namespace stays). This process keeps a descriptor of its watch and asks
//   it for an answer now and then: one that has exited or stopped answering is replaced at once;
// - otherwise a keeper per run: a small process, parent of the program, that is a child
//   subreaper, so the run's orphans re-parent to it, and that ends every process below it when
//   its end of the control pipe closes (this process ended) or when the thread that started it
//   ends. The keeper itself sits below a guard, a second subreaper and this process's child: told
//   to end the run (by this process, or by its own death signal), the guard kills the keeper with
//   SIGKILL, which ends even a stopped one, and then everything that falls to it; should the
//   keeper go first, the guard ends what it held. A guard that does not end within
//   `kEndingLimit` of being told (a run stopped it) is ended by this process instead, with what
//   is below it;
// - where neither is available (said once on standard error), the program's process group, as
//   far as it holds: it is ended when the run is, and when this process quits.
// A process of the run that deliberately attacks its supervisor (kills both keepers at once,
// moves itself to another cgroup this user may write) is beyond what either can hold.
//
// Every process made here is forked with all signals blocked, so that no signal handler of this
// process runs in a copy of it (a signal sent to the copy would otherwise run this process's
// handler there, which may tell this process's own event loop that it was signalled).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// How long a unit's own processes may take to end once it has been killed before they are ended
// with SIGKILL (see `RunUnit::force_end`).
inline constexpr std::chrono::seconds kEndingLimit{5};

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

  // A descriptor to wait on (until readable) before `try_reap_program` is asked again; it may be
  // another one after each ask.
  int wait_fd() const;
  // The program's wait status once it has ended, without waiting: none while it still runs. For a
  // keeper that was killed before it could tell, the guard's end stands for the program's.
  std::expected<std::optional<int>, std::error_code> try_reap_program(pid_t program);
  // A descriptor that becomes readable once nothing of the unit is left to wait for after `kill`:
  // the guard's exit for a keeper, the program's otherwise.
  int end_fd() const;
  // Kills every process of the unit (SIGKILL; for a keeper, the guard is told); does not wait.
  // `program_reaped`: the program's own number may belong to another process by now.
  void kill(pid_t program, bool program_reaped);
  // After `kill`, for a unit whose processes did not end within `kEndingLimit`: ends with
  // SIGKILL everything below a keeper's guard, then the guard. Does not wait.
  void force_end();
  // Kills what is left and waits (bounded) until the unit is empty, then removes it. Call once
  // the program has been reaped.
  void close();

 private:
  enum class Kind { kNone, kGroup, kCgroup, kKeeper };

  // Reaps the guard (`options` as waitpid takes them); none while it runs (or on EINTR).
  std::expected<std::optional<int>, std::error_code> reap_guard(int options);

  Kind kind_ = Kind::kNone;
  UniqueFd exit_;
  // A cgroup: its folder, its `cgroup.kill` and its `cgroup.events`.
  std::filesystem::path group_;
  UniqueFd kill_;
  UniqueFd events_;
  // A keeper: its guard's pid and process descriptor, the write end of its control pipe, and
  // whether its status pipe (`exit_`) has ended without a word.
  pid_t guard_pid_ = -1;
  UniqueFd guard_;
  UniqueFd control_;
  bool status_ended_ = false;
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
// the runs are not unwound. The guards of runs held by keepers are told to end and continued
// (should a run have stopped one); they end their runs as this process ends.
void end_all_runs();

}  // namespace tellune::platform
