#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
#include <thread>
#include <utility>
#include <vector>

#include "base/async/blocking_call.hpp"
#include "platform/errno_code.hpp"
#include "platform/process_unit.hpp"

namespace tellune::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed cgroup may take to empty before its folder is left behind.
constexpr std::chrono::seconds kEmptyingLimit{10};

// The names of this process's run groups start with this, then "<pid>-".
constexpr std::string_view kGroupPrefix = "tellune-run-";

// The extended attribute of a run group that holds its owner's mark (see the header).
constexpr const char* kOwnerAttribute = "user.tellune.owner";

// How often this process asks its watch for an answer, and how long the answer may take.
constexpr std::chrono::seconds kAskEvery{1};
constexpr std::chrono::seconds kWatchAnswerLimit{3};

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
                        ::access((probe / "cgroup.procs").c_str(), W_OK) == 0 &&
                        ::setxattr(probe.c_str(), kOwnerAttribute, "probe", 5, 0) == 0;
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
    report_errno_and_exit(report_fd);
  // The guard may have ended before the death signal was armed.
  if (::getppid() != guard)
    ::_exit(127);
  const pid_t keeper = ::getpid();
  const pid_t program = fork_blocked();
  if (program < 0)
    report_errno_and_exit(report_fd);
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
// killed, what it held re-parents here and is ended. Told to end (by the caller, or because the
// caller's thread has ended), it kills the keeper with SIGKILL, which a stopped keeper cannot hold
// off, and what the keeper held then falls here and is ended too.
[[noreturn]] void run_guard(pid_t caller, int control, int status, int report_fd,
                            const BecomeProgram& become_program) {
  // Signals reach the keepers only through their signal descriptors; the program starts with
  // none blocked (it sets its own mask).
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    report_errno_and_exit(report_fd);
  // The caller may have ended before the death signal was armed.
  if (::getppid() != caller)
    ::_exit(127);
  const int signals = child_and_term_signals();
  if (signals < 0)
    report_errno_and_exit(report_fd);
  const pid_t guard = ::getpid();
  const pid_t keeper = fork_blocked();
  if (keeper < 0)
    report_errno_and_exit(report_fd);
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
      ::kill(keeper, SIGKILL);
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

// --- Ending a guard that does not end -----------------------------------------------------

UniqueFd open_process(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void send_signal(int process, int signal) {
  ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0U);
}

// Whether `fd` becomes readable within `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR)
      return ready > 0;
  }
}

// The numbers of the children of `pid` (a process of one thread).
std::vector<pid_t> children_of(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::istringstream list(read_text("/proc/" + id + "/task/" + id + "/children"));
  std::vector<pid_t> children;
  for (pid_t child = 0; list >> child;)
    children.push_back(child);
  return children;
}

// The parent of `pid` while it lives; none once it has exited (a zombie) or gone.
std::optional<pid_t> living_parent(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent) || state == 'Z' || state == 'X')
    return std::nullopt;
  return parent;
}

// Kills with SIGKILL everything below `guard`, a guard (this process's child, not reaped) that
// did not end the run itself. Each child is held by a process descriptor before it is checked to
// be the guard's still, so no number here can have passed to another process: the guard starts
// nothing but its keeper, so only what was below it re-parents to it. The children of a killed
// process fall to the guard, so the rounds go on until nothing below it lives.
void kill_below(pid_t guard) {
  constexpr int kRounds = 10000;
  for (int round = 0; round < kRounds; ++round) {
    bool living = false;
    for (const pid_t child : children_of(guard)) {
      const UniqueFd process = open_process(child);
      if (!process || living_parent(child) != guard)
        continue;
      living = true;
      send_signal(process.get(), SIGKILL);
    }
    if (!living)
      return;
  }
}

// --- Cgroups --------------------------------------------------------------------------------

void write_kill(int kill_fd) {
  [[maybe_unused]] ssize_t ignored = ::pwrite(kill_fd, "1", 1, 0);
}

// A group that cannot be read any more has been removed, so it is empty.
bool group_populated(int events_fd) {
  std::array<char, 256> text{};
  const ssize_t got = ::pread(events_fd, text.data(), text.size() - 1, 0);
  return got > 0 && std::string_view(text.data()).find("populated 0") == std::string_view::npos;
}

// Answers one ask of a watch's owner on `asked` (the watch's end of their socket); false once the
// owner's end has closed. Async-signal-safe.
bool answer(int asked) {
  char byte;
  return ::read(asked, &byte, 1) == 1 && ::send(asked, "!", 1, MSG_NOSIGNAL) == 1;
}

// Waits until nothing runs in the group any more, at most until `deadline`; the kernel marks
// `cgroup.events` as changed (POLLPRI) when it empties. A watch goes on answering its owner's
// asks on `asked` meanwhile (when valid).
void wait_empty(int events_fd, Clock::time_point deadline, int asked = -1) {
  while (group_populated(events_fd)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return;
    std::array<pollfd, 2> entries{pollfd{events_fd, POLLPRI, 0}, pollfd{asked, POLLIN, 0}};
    ::poll(entries.data(), entries.size(),
           static_cast<int>(std::min<long long>(left.count(), 100)));
    if (entries[1].revents != 0 && !answer(asked))
      asked = -1;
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

// --- Owners' marks -------------------------------------------------------------------------

// A run group's owner: its pid, its start (clock ticks after boot) and its pid namespace.
struct OwnerMark {
  unsigned long long pid = 0;
  unsigned long long start = 0;
  unsigned long long ns = 0;
};

// Reads a decimal number at `at` in `text`, moving past it; false when none is there.
bool read_number(std::string_view text, std::size_t& at, unsigned long long& number) {
  const std::size_t from = at;
  number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    number = number * 10 + static_cast<unsigned>(text[at] - '0');
  return at > from;
}

// The mark written as "<pid> <start> <namespace>"; none for any other text.
std::optional<OwnerMark> parse_mark(std::string_view text) {
  OwnerMark mark;
  std::size_t at = 0;
  if (!read_number(text, at, mark.pid) || at >= text.size() || text[at++] != ' ' ||
      !read_number(text, at, mark.start) || at >= text.size() || text[at++] != ' ' ||
      !read_number(text, at, mark.ns) || at != text.size())
    return std::nullopt;
  return mark;
}

enum class Lookup { kFound, kGone, kUnknown };

// When the process `pid` started, as /proc tells (the 22nd field of its stat line, counted after
// the command's last ")", since the command may hold either). Makes only async-signal-safe calls,
// for the watch.
Lookup start_time_of(unsigned long long pid, unsigned long long& start) {
  std::array<char, 64> path{};
  std::array<char, 24> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  std::size_t at = 0;
  for (const char c : std::string_view("/proc/"))
    path[at++] = c;
  while (count > 0)
    path[at++] = digits[--count];
  for (const char c : std::string_view("/stat"))
    path[at++] = c;
  const int file = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return errno == ENOENT || errno == ESRCH ? Lookup::kGone : Lookup::kUnknown;
  std::array<char, 1024> line{};
  const ssize_t got = ::read(file, line.data(), line.size() - 1);
  ::close(file);
  if (got <= 0)
    return got == 0 || errno == ESRCH ? Lookup::kGone : Lookup::kUnknown;
  const std::string_view text(line.data(), static_cast<std::size_t>(got));
  std::size_t field = text.rfind(')');
  if (field == std::string_view::npos)
    return Lookup::kUnknown;
  // After ") " come the state (field 3) and then the numbers up to the start (field 22).
  for (int skipped = 2; skipped < 22 && field != std::string_view::npos; ++skipped)
    field = text.find(' ', field + 1);
  if (field == std::string_view::npos)
    return Lookup::kUnknown;
  ++field;
  return read_number(text, field, start) ? Lookup::kFound : Lookup::kUnknown;
}

// This process's mark, and what judging other owners' marks needs.
struct OwnMark {
  std::string text;
  unsigned long long ns = 0;
  // Whether /proc shows this process's own pid namespace, so that other owners of it can be
  // looked up there.
  bool proc_is_own = false;
};

OwnMark make_own_mark() {
  OwnMark own;
  struct stat ns {};
  unsigned long long start = 0;
  if (::stat("/proc/self/ns/pid", &ns) != 0 ||
      start_time_of(static_cast<unsigned long long>(::getpid()), start) != Lookup::kFound)
    return own;
  own.ns = ns.st_ino;
  own.text =
      std::to_string(::getpid()) + " " + std::to_string(start) + " " + std::to_string(own.ns);
  std::error_code error;
  own.proc_is_own =
      std::filesystem::read_symlink("/proc/self", error) == std::to_string(::getpid());
  return own;
}

// Computed once: a process keeps its mark (a copy forked from it is not an owner).
const OwnMark& own_mark() {
  static const OwnMark mark = make_own_mark();
  return mark;
}

// The mark on the group `group` (a folder descriptor); empty where it has none. Async-signal-safe.
std::string_view mark_of(int group, std::array<char, 96>& buffer) {
  const ssize_t got = ::fgetxattr(group, kOwnerAttribute, buffer.data(), buffer.size());
  return got > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(got))
                 : std::string_view();
}

// Whether the owner of the group `group` has provably gone: its mark names this pid namespace,
// /proc shows it, and the number there is free or belongs to a later process. A group without a
// mark, or of another namespace, cannot be judged and stays. Async-signal-safe, for the watch.
bool owner_gone(int group, const OwnMark& own) {
  std::array<char, 96> buffer;
  const std::optional<OwnerMark> mark = parse_mark(mark_of(group, buffer));
  if (!mark || !own.proc_is_own || mark->ns != own.ns)
    return false;
  unsigned long long start = 0;
  switch (start_time_of(mark->pid, start)) {
    case Lookup::kGone:
      return true;
    case Lookup::kFound:
      return start != mark->start;
    case Lookup::kUnknown:
      return false;
  }
  return false;
}

bool owned_by(int group, std::string_view mark) {
  std::array<char, 96> buffer;
  return !mark.empty() && mark_of(group, buffer) == mark;
}

// A new run group in `home`, marked as this process's before anything runs in it. Its name is
// the first free one: a group of an earlier owner with this number, or of an owner in another
// pid namespace, may hold one.
std::expected<std::filesystem::path, std::error_code> make_group(
    const std::filesystem::path& home) {
  static std::atomic<std::uint64_t> next{0};
  const std::string& mark = own_mark().text;
  if (mark.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_process));
  std::filesystem::path group;
  while (true) {
    group = home /
            (std::string(kGroupPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++next));
    if (::mkdir(group.c_str(), 0755) == 0)
      break;
    if (errno != EEXIST)
      return std::unexpected(last_error());
  }
  if (::setxattr(group.c_str(), kOwnerAttribute, mark.data(), mark.size(), 0) != 0) {
    const std::error_code error = last_error();
    ::rmdir(group.c_str());
    return std::unexpected(error);
  }
  return group;
}

// Ends the run groups in the folder `home` (a descriptor) that `picked` (given each group's
// folder descriptor) says: kills them all at once, then waits (bounded, for all together) until
// each is empty and removes it, answering the owner's asks on `asked` (when valid) meanwhile.
// Makes only async-signal-safe calls, for the watch.
template <typename Picked>
void end_groups(int home, Picked picked, int asked = -1) {
  const auto each_picked = [&](auto act) {
    for_each_entry(home, [&](const char* name, bool folder) {
      if (!folder || !std::string_view(name).starts_with(kGroupPrefix))
        return;
      const int group = ::openat(home, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (group < 0)
        return;
      if (picked(group))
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
      wait_empty(events, deadline, asked);
      ::close(events);
    }
    remove_group_at(home, name);
  });
}

// --- The watch ------------------------------------------------------------------------------

// The watch's process: forked from its owner, it never execs, so it makes only
// async-signal-safe calls. It leaves the owner's session, so that what ends the owner's process
// group does not end it too, and keeps nothing of the owner's but a process descriptor of it,
// the folder of the groups and its end of the socket on which the owner asks it for an answer.
[[noreturn]] void run_watch(int owner_fd, int home, int asked, const OwnMark& own) {
  ::setsid();
  ::prctl(PR_SET_NAME, "tellune-watch");
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd)
    ::dup2(null, fd);
  close_all_but(std::array{owner_fd, home, asked});
  end_groups(
      home, [&own](int group) { return owner_gone(group, own); }, asked);
  std::array<pollfd, 2> watched{pollfd{owner_fd, POLLIN, 0}, pollfd{asked, POLLIN, 0}};
  while (watched[0].revents == 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      // The owner may still run: its groups are not this watch's to end.
      if (errno != EINTR)
        ::_exit(1);
      continue;
    }
    // The owner's end closes as it exits, just before its process descriptor says so.
    if (watched[1].revents != 0 && !answer(asked))
      watched[1].fd = -1;
  }
  end_groups(home, [&own](int group) { return owned_by(group, own.text); });
  ::_exit(0);
}

// The watch of this process and the thread that keeps one running: it asks the watch for an
// answer every `kAskEvery`, and replaces one that has exited or has not answered within
// `kWatchAnswerLimit`, killing and reaping it first.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (!keeping_.joinable())
      return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
    keeping_.join();
  }

  // Starts the watch and its keeping thread once; the first watch runs when this returns.
  void ensure(const std::filesystem::path& home) {
    std::lock_guard lock(mutex_);
    if (keeping_.joinable())
      return;
    home_ = home;
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_)
      return;
    start();
    keeping_ = std::thread([this] { keep(); });
  }

 private:
  void start() {
    int ends[2];
    UniqueFd owner = open_process(::getpid());
    UniqueFd folder(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!owner || !folder || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const OwnMark& own = own_mark();
    const pid_t pid = fork_blocked();
    if (pid == 0)
      run_watch(owner.get(), folder.get(), theirs.get(), own);
    if (pid < 0)
      return;
    pid_ = pid;
    process_ = open_process(pid);
    asking_ = std::move(ours);
  }

  // Kills the watch (when it has not exited) and reaps it.
  void end() {
    send_signal(process_.get(), SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    process_.reset();
    asking_.reset();
  }

  // Waits up to `limit` for the stop, or for `fd` (when valid) to become readable: false on
  // the stop.
  bool wait(int fd, std::chrono::milliseconds limit, bool& ready) {
    std::array<pollfd, 2> watched{pollfd{stop_.get(), POLLIN, 0}, pollfd{fd, POLLIN, 0}};
    int got;
    do {
      got = ::poll(watched.data(), watched.size(), static_cast<int>(limit.count()));
    } while (got < 0 && errno == EINTR);
    ready = got > 0 && watched[1].revents != 0;
    return got <= 0 || watched[0].revents == 0;
  }

  void keep() {
    while (true) {
      bool ready = false;
      if (!process_) {
        start();
        if (!process_ && !wait(-1, kAskEvery, ready))
          return;
        continue;
      }
      if (!wait(process_.get(), kAskEvery, ready))
        return;
      if (ready) {
        end();
        continue;
      }
      if (::send(asking_.get(), "?", 1, MSG_NOSIGNAL) != 1) {
        end();
        continue;
      }
      if (!wait(asking_.get(), kWatchAnswerLimit, ready))
        return;
      char answered;
      if (!ready || ::read(asking_.get(), &answered, 1) != 1)
        end();
    }
  }

  std::mutex mutex_;
  std::filesystem::path home_;
  UniqueFd stop_;
  // Used by the keeping thread alone once it runs.
  pid_t pid_ = -1;
  UniqueFd process_;
  UniqueFd asking_;
  std::thread keeping_;
};

Watch& watch() {
  static Watch the_watch;
  return the_watch;
}

// --- Ending the runs at a quit ----------------------------------------------------------------

// What `end_all_runs` ends besides the cgroups: the process groups of the runs that nothing
// stronger holds, and the keepers' guards (by their process descriptors), which are told to end
// and continued, should a run have stopped one, so that they end their runs as this process goes.
class QuitRuns {
 public:
  void add_group(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.insert(group);
  }
  void remove_group(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }
  void add_guard(int guard) {
    std::lock_guard lock(mutex_);
    guards_.insert(guard);
  }
  void remove_guard(int guard) {
    std::lock_guard lock(mutex_);
    guards_.erase(guard);
  }
  void end_all() {
    std::lock_guard lock(mutex_);
    for (const pid_t group : groups_)
      ::kill(-group, SIGKILL);
    for (const int guard : guards_) {
      send_signal(guard, SIGTERM);
      send_signal(guard, SIGCONT);
    }
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
  std::set<int> guards_;
};

QuitRuns& quit_runs() {
  static QuitRuns runs;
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
    unit.guard_pid_ = guard;
    unit.guard_ = open_process(guard);
    if (unit.guard_)
      quit_runs().add_guard(unit.guard_.get());
    unit.control_ = std::move(pipes->control_write);
    unit.exit_ = std::move(pipes->status_read);
    pipes->status_write.reset();
    pid_t program = -1;
    if (read_all(unit.exit_.get(), &program, sizeof program))
      started.program = program;
    // The program's status is read when it is there, never waited for.
    ::fcntl(unit.exit_.get(), F_SETFL, O_NONBLOCK);
    return started;
  }

  UniqueFd procs;
  if (*mechanism == Mechanism::kCgroup) {
    const std::filesystem::path& home = *choice().cgroup_home;
    watch().ensure(home);
    auto group = make_group(home);
    if (!group)
      return std::unexpected(group.error());
    unit.group_ = std::move(*group);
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
      report_errno_and_exit(report_fd);
    become_program(caller);
    ::_exit(127);
  }
  // Also lead the group from this side, so that a kill of the group right after this returns
  // reaches the child even before it has run its first instruction.
  ::setpgid(program, program);
  if (*mechanism == Mechanism::kGroup) {
    unit.kind_ = Kind::kGroup;
    unit.process_group_ = program;
    quit_runs().add_group(program);
  }
  started.program = program;
  unit.exit_ = open_process(program);
  return started;
}

RunUnit::RunUnit(RunUnit&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::kNone)),
      exit_(std::move(other.exit_)),
      group_(std::move(other.group_)),
      kill_(std::move(other.kill_)),
      events_(std::move(other.events_)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      guard_(std::move(other.guard_)),
      control_(std::move(other.control_)),
      status_ended_(std::exchange(other.status_ended_, false)),
      process_group_(std::exchange(other.process_group_, -1)) {}

RunUnit& RunUnit::operator=(RunUnit&& other) noexcept {
  if (this != &other) {
    close();
    kind_ = std::exchange(other.kind_, Kind::kNone);
    exit_ = std::move(other.exit_);
    group_ = std::move(other.group_);
    kill_ = std::move(other.kill_);
    events_ = std::move(other.events_);
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    guard_ = std::move(other.guard_);
    control_ = std::move(other.control_);
    status_ended_ = std::exchange(other.status_ended_, false);
    process_group_ = std::exchange(other.process_group_, -1);
  }
  return *this;
}

RunUnit::~RunUnit() {
  close();
}

int RunUnit::wait_fd() const {
  if (kind_ == Kind::kKeeper && status_ended_)
    return guard_.get();
  return exit_.get();
}

int RunUnit::end_fd() const {
  return kind_ == Kind::kKeeper ? guard_.get() : exit_.get();
}

std::expected<std::optional<int>, std::error_code> RunUnit::try_reap_program(pid_t program) {
  int status = 0;
  if (kind_ == Kind::kKeeper) {
    if (!status_ended_) {
      const ssize_t got = ::read(exit_.get(), &status, sizeof status);
      if (got == static_cast<ssize_t>(sizeof status))
        return status;
      if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return std::nullopt;
      status_ended_ = true;
    }
    // The keeper ended without telling (it was killed): its guard's end stands for the
    // program's.
    return reap_guard(WNOHANG);
  }
  const pid_t reaped = ::waitpid(program, &status, WNOHANG);
  if (reaped > 0)
    return status;
  if (reaped == 0 || errno == EINTR)
    return std::nullopt;
  return std::unexpected(last_error());
}

std::expected<std::optional<int>, std::error_code> RunUnit::reap_guard(int options) {
  if (guard_pid_ <= 0)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  if ((options & WNOHANG) == 0)
    async::assert_blocking_allowed("A wait for a child");
  int status = 0;
  const pid_t reaped = ::waitpid(guard_pid_, &status, options);
  if (reaped > 0) {
    guard_pid_ = -1;
    return status;
  }
  if (reaped == 0 || errno == EINTR)
    return std::nullopt;
  return std::unexpected(last_error());
}

void RunUnit::kill(pid_t program, bool program_reaped) {
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kKeeper:
      control_.reset();
      // Continued as well, so that a guard a run has stopped hears it.
      if (guard_pid_ > 0) {
        send_signal(guard_.get(), SIGTERM);
        send_signal(guard_.get(), SIGCONT);
      }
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

void RunUnit::force_end() {
  if (kind_ == Kind::kCgroup)
    write_kill(kill_.get());
  if (kind_ != Kind::kKeeper || guard_pid_ <= 0)
    return;
  kill_below(guard_pid_);
  send_signal(guard_.get(), SIGKILL);
}

void RunUnit::close() {
  switch (kind_) {
    case Kind::kNone:
      break;
    case Kind::kGroup:
      quit_runs().remove_group(process_group_);
      break;
    case Kind::kKeeper:
      if (guard_)
        quit_runs().remove_guard(guard_.get());
      kill(-1, true);
      if (guard_pid_ > 0 && !readable_within(guard_.get(), kEndingLimit))
        force_end();
      while (guard_pid_ > 0 && reap_guard(0).has_value()) {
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
  guard_.reset();
  guard_pid_ = -1;
  status_ended_ = false;
  process_group_ = -1;
}

void watch_runs() {
  if (const Choice& chosen = choice(); chosen.cgroup_home)
    watch().ensure(*chosen.cgroup_home);
}

void end_all_runs() {
  quit_runs().end_all();
  const Choice& chosen = choice();
  if (!chosen.cgroup_home)
    return;
  const UniqueFd home(::open(chosen.cgroup_home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home) {
    const std::string& mark = own_mark().text;
    end_groups(home.get(), [&mark](int group) { return owned_by(group, mark); });
  }
}

}  // namespace tellune::platform
