#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process_unit.hpp"

namespace tellune::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed cgroup may take to empty before its folder is left behind.
constexpr std::chrono::seconds kEmptyingLimit{10};

// The names of this process's run groups start with this, then "<pid>-".
constexpr std::string_view kGroupPrefix = "tellune-run-";

std::error_code last_error() {
  return {errno, std::system_category()};
}

// --- Choosing the mechanism, once per process --------------------------------------------------

enum class Mechanism { kCgroup, kKeeper, kGroup };

struct Choice {
  // What holds a run started with `Containment::kAutomatic`.
  Mechanism mechanism = Mechanism::kGroup;
  // This process's own cgroup folder, where the run groups go, where it is delegated.
  std::optional<std::filesystem::path> cgroup_home;
  bool keeper_possible = false;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Where the cgroup v2 hierarchy is mounted (on hybrid hosts it is not /sys/fs/cgroup).
std::optional<std::filesystem::path> cgroup2_mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "id parent major:minor root mount-point options ... - fstype source super-options"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
      continue;
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field)
      at = line.find(' ', at + 1);
    if (at == std::string::npos)
      continue;
    const std::size_t end = line.find(' ', at + 1);
    return std::filesystem::path(line.substr(at + 1, end - at - 1));
  }
  return std::nullopt;
}

// This process's own cgroup folder, when this user may make groups in it and move processes
// into them (the folder and its `cgroup.procs` are writable, and a group made there has
// `cgroup.kill`).
std::optional<std::filesystem::path> delegated_cgroup() {
  const auto mount = cgroup2_mount();
  if (!mount)
    return std::nullopt;
  std::istringstream lines(read_text("/proc/self/cgroup"));
  std::string line;
  std::optional<std::filesystem::path> home;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::/"))
      home = *mount / line.substr(4);
  }
  if (!home || ::access(home->c_str(), W_OK) != 0 ||
      ::access((*home / "cgroup.procs").c_str(), W_OK) != 0)
    return std::nullopt;
  const std::filesystem::path probe =
      *home / (std::string(kGroupPrefix) + std::to_string(::getpid()) + "-probe");
  if (::mkdir(probe.c_str(), 0755) != 0)
    return std::nullopt;
  const bool killable = ::access((probe / "cgroup.kill").c_str(), W_OK) == 0 &&
                        ::access((probe / "cgroup.procs").c_str(), W_OK) == 0;
  ::rmdir(probe.c_str());
  if (!killable)
    return std::nullopt;
  return home;
}

// The keeper lists its children from /proc and waits for exits on a pidfd-capable kernel.
bool keeper_possible() {
  if (::access("/proc/thread-self/children", R_OK) != 0)
    return false;
  UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  return self.valid();
}

#ifdef TELLUNE_TEST_HOOKS
// Test builds take the mechanism of automatic runs from `TELLUNE_TEST_CONTAINMENT` ("cgroup",
// "keeper" or "process-group"), so that a test of a whole program can say which one it checks.
std::optional<Mechanism> chosen_by_test(const Choice& choice) {
  const char* asked = std::getenv("TELLUNE_TEST_CONTAINMENT");
  if (asked == nullptr)
    return std::nullopt;
  const std::string_view name = asked;
  if (name == "cgroup" && choice.cgroup_home)
    return Mechanism::kCgroup;
  if (name == "keeper" && choice.keeper_possible)
    return Mechanism::kKeeper;
  if (name == "process-group")
    return Mechanism::kGroup;
  std::fprintf(stderr, "process containment: %s is not available here\n", asked);
  return std::nullopt;
}
#endif

Choice choose() {
  Choice choice;
  choice.keeper_possible = keeper_possible();
  choice.cgroup_home = delegated_cgroup();
  if (choice.cgroup_home) {
    choice.mechanism = Mechanism::kCgroup;
  } else if (choice.keeper_possible) {
    choice.mechanism = Mechanism::kKeeper;
  } else {
    std::fprintf(stderr,
                 "process containment: neither a delegated cgroup nor a subreaper keeper is "
                 "available, so a process that leaves a run's process group can outlive it\n");
  }
#ifdef TELLUNE_TEST_HOOKS
  if (std::optional<Mechanism> forced = chosen_by_test(choice))
    choice.mechanism = *forced;
#endif
  return choice;
}

const Choice& choice() {
  static const Choice chosen = choose();
  return chosen;
}

// The mechanism of a run asked for with `containment`; none when this host lacks it.
std::optional<Mechanism> mechanism_for(Containment containment) {
  const Choice& chosen = choice();
  switch (containment) {
    case Containment::kAutomatic:
      return chosen.mechanism;
    case Containment::kKeeper:
      // A host without keepers holds the run as it holds all of them.
      return chosen.keeper_possible ? Mechanism::kKeeper : chosen.mechanism;
    case Containment::kCgroup:
      if (chosen.cgroup_home)
        return Mechanism::kCgroup;
      return std::nullopt;
    case Containment::kProcessGroup:
      return Mechanism::kGroup;
  }
  return std::nullopt;
}

// --- Small async-signal-safe pieces for forked processes -------------------------------------

[[noreturn]] void report_and_exit(int report_fd, int error) {
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Every process made here is a copy of this one made by the C library's fork, whose handlers
// leave the copy's own C library consistent (its allocator, its thread's descriptor) whatever
// the other threads were doing. Locks of other libraries may still be held in the copy by threads
// that do not exist there, so until it execs or exits it makes only async-signal-safe calls.
// The copy starts with every signal blocked (see the header); this thread's mask is restored.
pid_t fork_blocked() {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid != 0) {
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
  }
  return pid;
}

// Closes every descriptor from 3 up except those in `kept` (valid ones, in any order).
template <std::size_t N>
void close_all_but(std::array<int, N> kept) {
  std::sort(kept.begin(), kept.end());
  unsigned from = 3;
  for (const int fd : kept) {
    if (static_cast<unsigned>(fd) > from)
      ::syscall(SYS_close_range, from, fd - 1U, 0U);
    from = std::max(from, fd + 1U);
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

// --- The keeper -----------------------------------------------------------------------------

// Sends SIGKILL to every child of this process. They are its own children, not yet reaped, so
// no number read here can belong to another process.
void kill_children() {
  const int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (list < 0)
    return;
  std::array<char, 4096> chunk;
  pid_t pid = 0;
  bool in_number = false;
  while (true) {
    const ssize_t got = ::read(list, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[static_cast<std::size_t>(i)];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(pid, SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number)
    ::kill(pid, SIGKILL);
  ::close(list);
}

// Reaps the children that have exited, telling `reaped` of each; false once this process has
// no child at all.
template <typename Reaped>
bool reap_ready(Reaped reaped) {
  while (true) {
    int status;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped(pid, status);
      continue;
    }
    if (pid < 0 && errno == EINTR)
      continue;
    return pid == 0;
  }
}

// Kills and reaps every process below this subreaper. The children of a killed child re-parent
// here, so killing and reaping go on until no child is left; a killed process can start nothing
// more.
template <typename Reaped>
void end_all_below(Reaped reaped) {
  while (true) {
    kill_children();
    int status;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid > 0) {
      reaped(pid, status);
      continue;
    }
    if (errno != EINTR)
      return;
  }
}

// Whether a signal other than SIGCHLD came; drains the signal descriptor.
bool told_to_end(int signals) {
  signalfd_siginfo info;
  bool told = false;
  while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    told = told || info.ssi_signo != SIGCHLD;
  return told;
}

// A descriptor for SIGCHLD and SIGTERM, both blocked in every process made here.
int child_and_term_signals() {
  sigset_t watched;
  ::sigemptyset(&watched);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, SIGTERM);
  return ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Waits until `signals` or `control` (when valid) is ready; anything on `control` (its other end
// closed) counts as being told to end. False when told to end, or when polling fails.
bool wait_signals(int signals, int control) {
  while (true) {
    std::array<pollfd, 2> watched{pollfd{signals, POLLIN, 0}, pollfd{control, POLLIN, 0}};
    if (::poll(watched.data(), control >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (control >= 0 && watched[1].revents != 0)
      return false;
    return !told_to_end(signals);
  }
}

// The keeper: parent of the program and subreaper of everything it starts.
class Keeper {
 public:
  Keeper(pid_t program, int control, int status, int signals)
      : program_(program), control_(control), status_(status), signals_(signals) {}

  [[noreturn]] void serve() {
    const auto reaped = [this](pid_t pid, int status) {
      if (pid == program_) {
        write_all(status_, &status, sizeof status);
        program_ = -1;
      }
    };
    while (true) {
      if (!wait_signals(signals_, control_)) {
        end_all_below(reaped);
        ::_exit(0);
      }
      // Nothing below the keeper is left once the program has gone and it has no child.
      if (!reap_ready(reaped) && program_ < 0)
        ::_exit(0);
    }
  }

 private:
  pid_t program_;
  int control_;
  int status_;
  int signals_;
};

// The keeper's process, below its guard.
[[noreturn]] void run_keeper(pid_t guard, int control, int status, int report_fd,
                             const BecomeProgram& become_program) {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    report_and_exit(report_fd, errno);
  // The guard may have ended before the death signal was armed.
  if (::getppid() != guard)
    ::_exit(127);
  const pid_t keeper = ::getpid();
  const pid_t program = fork_blocked();
  if (program < 0)
    report_and_exit(report_fd, errno);
  if (program == 0) {
    become_program(keeper);
    ::_exit(127);
  }
  write_all(status, &program, sizeof program);
  const int signals = child_and_term_signals();
  if (signals < 0) {
    ::kill(program, SIGKILL);
    ::_exit(127);
  }
  // Nothing of the caller's stays open here: the program's pipes must end when the run's own
  // processes close them, and the report pipe once the program has exec'd.
  close_all_but(std::array{control, status, signals});
  Keeper(program, control, status, signals).serve();
}

// The guard's process: forked from the caller, it never execs, so it makes only
// async-signal-safe calls. It is the keeper's parent and a subreaper above it: when the keeper is
// killed, what it held re-parents here and is ended; told to end (the caller's thread has
// ended), it asks the keeper to end the run, which reports how the program ended.
[[noreturn]] void run_guard(pid_t caller, int control, int status, int report_fd,
                            const BecomeProgram& become_program) {
  // Signals reach the keepers only through their signal descriptors; the program starts with
  // none blocked (it sets its own mask).
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    report_and_exit(report_fd, errno);
  // The caller may have ended before the death signal was armed.
  if (::getppid() != caller)
    ::_exit(127);
  const int signals = child_and_term_signals();
  if (signals < 0)
    report_and_exit(report_fd, errno);
  const pid_t guard = ::getpid();
  const pid_t keeper = fork_blocked();
  if (keeper < 0)
    report_and_exit(report_fd, errno);
  if (keeper == 0) {
    ::close(signals);
    run_keeper(guard, control, status, report_fd, become_program);
  }
  close_all_but(std::array{signals});
  int keeper_status = 0;
  bool keeper_gone = false;
  const auto reaped = [&](pid_t pid, int status) {
    if (pid == keeper) {
      keeper_status = status;
      keeper_gone = true;
    }
  };
  while (!keeper_gone) {
    if (!wait_signals(signals, -1))
      ::kill(keeper, SIGTERM);
    reap_ready(reaped);
  }
  end_all_below(reaped);
  // A keeper that was killed could not tell how the program ended: the caller reads this
  // process's own end instead, and a killed run is what it was.
  if (WIFSIGNALED(keeper_status))
    ::kill(guard, SIGKILL);
  ::_exit(0);
}

struct KeeperPipes {
  UniqueFd control_read, control_write, status_read, status_write;
};

std::expected<KeeperPipes, std::error_code> keeper_pipes() {
  int control[2];
  int status[2];
  if (::pipe2(control, O_CLOEXEC) != 0)
    return std::unexpected(last_error());
  KeeperPipes pipes{UniqueFd(control[0]), UniqueFd(control[1]), {}, {}};
  if (::pipe2(status, O_CLOEXEC) != 0)
    return std::unexpected(last_error());
  pipes.status_read.reset(status[0]);
  pipes.status_write.reset(status[1]);
  return pipes;
}

// --- Cgroups --------------------------------------------------------------------------------

std::filesystem::path new_group_path(const std::filesystem::path& home) {
  static std::atomic<std::uint64_t> next{0};
  return home /
         (std::string(kGroupPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++next));
}

void write_kill(int kill_fd) {
  [[maybe_unused]] ssize_t ignored = ::pwrite(kill_fd, "1", 1, 0);
}

// A group that cannot be read any more has been removed, so it is empty.
bool group_populated(int events_fd) {
  std::array<char, 256> text{};
  const ssize_t got = ::pread(events_fd, text.data(), text.size() - 1, 0);
  return got > 0 && std::string_view(text.data()).find("populated 0") == std::string_view::npos;
}

// Waits until nothing runs in the group any more, at most until `deadline`; the kernel marks
// `cgroup.events` as changed (POLLPRI) when it empties.
void wait_empty(int events_fd, Clock::time_point deadline) {
  while (group_populated(events_fd)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return;
    pollfd entry{events_fd, POLLPRI, 0};
    ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

// Calls `each(name, is_folder)` for the entries of the folder `dir` (a descriptor), read
// without allocating.
template <typename Each>
void for_each_entry(int dir, Each each) {
  ::lseek(dir, 0, SEEK_SET);
  alignas(dirent64) std::array<char, 4096> buffer;
  while (true) {
    const long got = ::syscall(SYS_getdents64, dir, buffer.data(), buffer.size());
    if (got <= 0)
      return;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..")
        each(entry->d_name, entry->d_type == DT_DIR);
    }
  }
}

// Removes the group `name` of the folder `dir` and the groups inside it (those of runs nested
// in the run).
void remove_group_at(int dir, const char* name) {
  const int group = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (group >= 0) {
    for_each_entry(group, [group](const char* inner, bool folder) {
      if (folder)
        remove_group_at(group, inner);
    });
    ::close(group);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

void remove_group(const std::filesystem::path& group) {
  remove_group_at(AT_FDCWD, group.c_str());
}

UniqueFd open_in(const std::filesystem::path& group, const char* name, int flags) {
  return UniqueFd(::open((group / name).c_str(), flags | O_CLOEXEC));
}

// The owner a run group's name gives ("tellune-run-<pid>-..."); none for another folder.
std::optional<pid_t> group_owner(std::string_view name) {
  if (!name.starts_with(kGroupPrefix))
    return std::nullopt;
  name.remove_prefix(kGroupPrefix.size());
  pid_t pid = 0;
  std::size_t digits = 0;
  for (; digits < name.size() && digits < 9 && name[digits] >= '0' && name[digits] <= '9'; ++digits)
    pid = pid * 10 + (name[digits] - '0');
  if (digits == 0 || digits >= name.size() || name[digits] != '-')
    return std::nullopt;
  return pid;
}

bool owner_gone(pid_t owner) {
  return ::kill(owner, 0) != 0 && errno == ESRCH;
}

// Ends the run groups in the folder `home` (a descriptor) whose owner `picked` says: kills them
// all at once, then waits (bounded, for all together) until each is empty and removes it. Makes
// only async-signal-safe calls, for the watch.
template <typename Picked>
void end_groups(int home, Picked picked) {
  const auto each_picked = [&](auto act) {
    for_each_entry(home, [&](const char* name, bool folder) {
      const std::optional<pid_t> owner = group_owner(name);
      if (!folder || !owner || !picked(*owner))
        return;
      const int group = ::openat(home, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (group < 0)
        return;
      act(name, group);
      ::close(group);
    });
  };
  each_picked([](const char*, int group) {
    const int kill = ::openat(group, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (kill >= 0) {
      write_kill(kill);
      ::close(kill);
    }
  });
  const Clock::time_point deadline = Clock::now() + kEmptyingLimit;
  each_picked([&](const char* name, int group) {
    const int events = ::openat(group, "cgroup.events", O_RDONLY | O_CLOEXEC);
    if (events >= 0) {
      wait_empty(events, deadline);
      ::close(events);
    }
    remove_group_at(home, name);
  });
}

// --- The watch ------------------------------------------------------------------------------

// The watch's process: forked from its owner, it never execs, so it makes only
// async-signal-safe calls. It leaves the owner's session, so that what ends the owner's process
// group does not end it too, and keeps nothing of the owner's but a process descriptor of it and
// the folder of the groups.
[[noreturn]] void run_watch(pid_t owner, int owner_fd, int home) {
  ::setsid();
  ::prctl(PR_SET_NAME, "tellune-watch");
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd)
    ::dup2(null, fd);
  close_all_but(std::array{owner_fd, home});
  end_groups(home, owner_gone);
  pollfd entry{owner_fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) <= 0) {
    // The owner may still run: its groups are not this watch's to end.
    if (errno != EINTR)
      ::_exit(1);
  }
  end_groups(home, [owner](pid_t candidate) { return candidate == owner; });
  ::_exit(0);
}

// The watch of this process, started once and again should it have been killed.
class Watch {
 public:
  void ensure(const std::filesystem::path& home) {
    std::lock_guard lock(mutex_);
    if (pid_ > 0 && !gone())
      return;
    UniqueFd owner(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    UniqueFd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!owner || !folder)
      return;
    const pid_t owner_pid = ::getpid();
    const pid_t pid = fork_blocked();
    if (pid == 0)
      run_watch(owner_pid, owner.get(), folder.get());
    if (pid < 0)
      return;
    pid_ = pid;
    process_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

 private:
  // Whether the watch has exited; it is reaped then. One without a descriptor is taken to run.
  bool gone() {
    if (!process_)
      return false;
    pollfd entry{process_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0)
      return false;
    ::waitpid(pid_, nullptr, WNOHANG);
    process_.reset();
    pid_ = -1;
    return true;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  UniqueFd process_;
};

Watch& watch() {
  static Watch the_watch;
  return the_watch;
}

// --- Process groups -------------------------------------------------------------------------

// The process groups of the runs that nothing stronger holds, ended when this process quits.
class GroupRuns {
 public:
  void add(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.insert(group);
  }
  void remove(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }
  void kill_all() {
    std::lock_guard lock(mutex_);
    for (const pid_t group : groups_)
      ::kill(-group, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
};

GroupRuns& group_runs() {
  static GroupRuns runs;
  return runs;
}

}  // namespace

bool containment_available(Containment containment) {
  return mechanism_for(containment).has_value();
}

std::expected<RunUnit::Started, std::error_code> RunUnit::start(
    Containment containment, int report_fd, const BecomeProgram& become_program) {
  const std::optional<Mechanism> mechanism = mechanism_for(containment);
  if (!mechanism)
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  const pid_t caller = ::getpid();
  Started started;
  RunUnit& unit = started.unit;

  if (*mechanism == Mechanism::kKeeper) {
    auto pipes = keeper_pipes();
    if (!pipes)
      return std::unexpected(pipes.error());
    const pid_t guard = fork_blocked();
    if (guard < 0)
      return std::unexpected(last_error());
    if (guard == 0)
      run_guard(caller, pipes->control_read.get(), pipes->status_write.get(), report_fd,
                become_program);
    unit.kind_ = Kind::kKeeper;
    unit.keeper_ = guard;
    unit.control_ = std::move(pipes->control_write);
    unit.exit_ = std::move(pipes->status_read);
    pipes->status_write.reset();
    pid_t program = -1;
    if (read_all(unit.exit_.get(), &program, sizeof program))
      started.program = program;
    return started;
  }

  UniqueFd procs;
  if (*mechanism == Mechanism::kCgroup) {
    const std::filesystem::path& home = *choice().cgroup_home;
    watch().ensure(home);
    unit.group_ = new_group_path(home);
    if (::mkdir(unit.group_.c_str(), 0755) != 0)
      return std::unexpected(last_error());
    unit.kind_ = Kind::kCgroup;
    procs = open_in(unit.group_, "cgroup.procs", O_WRONLY);
    unit.kill_ = open_in(unit.group_, "cgroup.kill", O_WRONLY);
    unit.events_ = open_in(unit.group_, "cgroup.events", O_RDONLY);
    if (!procs || !unit.kill_ || !unit.events_)
      return std::unexpected(last_error());
  }
  const int procs_fd = procs.get();
  const pid_t program = fork_blocked();
  if (program < 0)
    return std::unexpected(last_error());
  if (program == 0) {
    // Joined before anything of the program runs, so all it starts is in the group too.
    if (procs_fd >= 0 && ::write(procs_fd, "0", 1) != 1)
      report_and_exit(report_fd, errno);
    become_program(caller);
    ::_exit(127);
  }
  // Also lead the group from this side, so that a kill of the group right after this returns
  // reaches the child even before it has run its first instruction.
  ::setpgid(program, program);
  if (*mechanism == Mechanism::kGroup) {
    unit.kind_ = Kind::kGroup;
    unit.process_group_ = program;
    group_runs().add(program);
  }
  started.program = program;
  unit.exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, program, 0)));
  return started;
}

RunUnit::RunUnit(RunUnit&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::kNone)),
      exit_(std::move(other.exit_)),
      group_(std::move(other.group_)),
      kill_(std::move(other.kill_)),
      events_(std::move(other.events_)),
      keeper_(std::exchange(other.keeper_, -1)),
      control_(std::move(other.control_)),
      process_group_(std::exchange(other.process_group_, -1)) {}

RunUnit& RunUnit::operator=(RunUnit&& other) noexcept {
  if (this != &other) {
    close();
    kind_ = std::exchange(other.kind_, Kind::kNone);
    exit_ = std::move(other.exit_);
    group_ = std::move(other.group_);
    kill_ = std::move(other.kill_);
    events_ = std::move(other.events_);
    keeper_ = std::exchange(other.keeper_, -1);
    control_ = std::move(other.control_);
    process_group_ = std::exchange(other.process_group_, -1);
  }
  return *this;
}

RunUnit::~RunUnit() {
  close();
}

std::expected<int, std::error_code> RunUnit::reap_program(pid_t program) {
  int status = 0;
  if (kind_ == Kind::kKeeper) {
    if (read_all(exit_.get(), &status, sizeof status))
      return status;
    // The keeper ended without telling (it was killed): its guard's end stands for the
    // program's.
    while (::waitpid(keeper_, &status, 0) < 0) {
      if (errno != EINTR)
        return std::unexpected(last_error());
    }
    keeper_ = -1;
    return status;
  }
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(last_error());
  }
  return status;
}

void RunUnit::kill(pid_t program, bool program_reaped) {
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kKeeper:
      control_.reset();
      return;
    case Kind::kCgroup:
      write_kill(kill_.get());
      return;
    case Kind::kGroup:
      // Should the group ever be missing, the program itself still ends, so a drop cannot hang
      // in its reap.
      if (program > 0 && ::kill(-program, SIGKILL) != 0 && !program_reaped)
        ::kill(program, SIGKILL);
      return;
  }
}

void RunUnit::close() {
  switch (kind_) {
    case Kind::kNone:
      break;
    case Kind::kGroup:
      group_runs().remove(process_group_);
      break;
    case Kind::kKeeper:
      control_.reset();
      if (keeper_ > 0) {
        int status;
        while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
        }
      }
      break;
    case Kind::kCgroup:
      write_kill(kill_.get());
      wait_empty(events_.get(), Clock::now() + kEmptyingLimit);
      remove_group(group_);
      break;
  }
  kind_ = Kind::kNone;
  exit_.reset();
  kill_.reset();
  events_.reset();
  control_.reset();
  keeper_ = -1;
  process_group_ = -1;
}

void watch_runs() {
  if (const Choice& chosen = choice(); chosen.cgroup_home)
    watch().ensure(*chosen.cgroup_home);
}

void end_all_runs() {
  group_runs().kill_all();
  const Choice& chosen = choice();
  if (!chosen.cgroup_home)
    return;
  const UniqueFd home(::open(chosen.cgroup_home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home) {
    const pid_t self = ::getpid();
    end_groups(home.get(), [self](pid_t owner) { return owner == self; });
  }
}

}  // namespace tellune::platform
