#include <fcntl.h>
#include <poll.h>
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
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
  Mechanism mechanism = Mechanism::kGroup;
  // For cgroups: this process's own cgroup folder, where the run groups go.
  std::filesystem::path cgroup_home;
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

Choice choose() {
  Choice choice;
  choice.keeper_possible = keeper_possible();
  if (auto home = delegated_cgroup()) {
    choice.mechanism = Mechanism::kCgroup;
    choice.cgroup_home = std::move(*home);
  } else if (choice.keeper_possible) {
    choice.mechanism = Mechanism::kKeeper;
  } else {
    std::fprintf(stderr,
                 "process containment: neither a delegated cgroup nor a subreaper keeper is "
                 "available, so a process that leaves a run's process group can outlive it\n");
  }
  return choice;
}

const Choice& choice() {
  static const Choice chosen = choose();
  return chosen;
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

// A fork without the C library's fork handlers: in a copy of a threaded process, their locks
// may be held by threads that do not exist in the copy.
pid_t plain_fork() {
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
}

pid_t own_pid() {
  return static_cast<pid_t>(::syscall(SYS_getpid));
}

// Closes every descriptor from 3 up except those in `kept`.
void close_all_but(std::array<int, 3> kept) {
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

// Sends SIGKILL to every child of the keeper. They are its own children, not yet reaped, so no
// number read here can belong to another process.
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

class Keeper {
 public:
  Keeper(pid_t program, int control, int status, int signals)
      : program_(program), control_(control), status_(status), signals_(signals) {}

  [[noreturn]] void serve() {
    while (true) {
      std::array<pollfd, 2> watched{pollfd{control_, POLLIN, 0}, pollfd{signals_, POLLIN, 0}};
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        end_all();
      }
      // Anything on the control pipe (its end closed) means the run ends.
      if (watched[0].revents != 0)
        end_all();
      if (watched[1].revents != 0) {
        signalfd_siginfo info;
        bool told_to_end = false;
        while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          told_to_end = told_to_end || info.ssi_signo != SIGCHLD;
        if (told_to_end)
          end_all();
        // Nothing below the keeper is left once the program has gone and it has no child.
        if (!reap_ready() && program_ < 0)
          ::_exit(0);
      }
    }
  }

 private:
  void reaped(pid_t pid, int status) {
    if (pid == program_) {
      write_all(status_, &status, sizeof status);
      program_ = -1;
    }
  }

  // Reaps the children that have exited; false once the keeper has no child at all.
  bool reap_ready() {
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

  // The children of a killed child re-parent to the keeper, so killing and reaping go on until
  // no child is left; a killed process can start nothing more.
  [[noreturn]] void end_all() {
    while (true) {
      kill_children();
      int status;
      const pid_t pid = ::waitpid(-1, &status, 0);
      if (pid > 0) {
        reaped(pid, status);
        continue;
      }
      if (errno != EINTR)
        ::_exit(0);
    }
  }

  pid_t program_;
  int control_;
  int status_;
  int signals_;
};

// The keeper's process: forked from the caller, it never execs, so it makes only
// async-signal-safe calls.
[[noreturn]] void run_keeper(pid_t caller, int control, int status, int report_fd,
                             const BecomeProgram& become_program) {
  // Signals reach the keeper only through its signal descriptor; the program starts with none
  // blocked (it sets its own mask).
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    report_and_exit(report_fd, errno);
  // The caller may have ended before the death signal was armed.
  if (::getppid() != caller)
    ::_exit(127);
  const pid_t keeper = own_pid();
  const pid_t program = plain_fork();
  if (program < 0)
    report_and_exit(report_fd, errno);
  if (program == 0) {
    become_program(keeper);
    ::_exit(127);
  }
  write_all(status, &program, sizeof program);
  sigset_t watched;
  ::sigemptyset(&watched);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, SIGTERM);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    ::kill(program, SIGKILL);
    ::_exit(127);
  }
  // Nothing of the caller's stays open here: the program's pipes must end when the run's own
  // processes close them, and the report pipe once the program has exec'd.
  close_all_but({control, status, signals});
  Keeper(program, control, status, signals).serve();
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

// Removes a group folder and the groups inside it (those of runs nested in this run).
void remove_group(const std::filesystem::path& group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(group, error)) {
    if (entry.is_directory(error))
      remove_group(entry.path());
  }
  ::rmdir(group.c_str());
}

UniqueFd open_in(const std::filesystem::path& group, const char* name, int flags) {
  return UniqueFd(::open((group / name).c_str(), flags | O_CLOEXEC));
}

}  // namespace

std::expected<RunUnit::Started, std::error_code> RunUnit::start(
    Containment containment, int report_fd, const BecomeProgram& become_program) {
  const Choice& chosen = choice();
  Mechanism mechanism = chosen.mechanism;
  if (containment == Containment::kKeeper && chosen.keeper_possible)
    mechanism = Mechanism::kKeeper;
  const pid_t caller = ::getpid();
  Started started;
  RunUnit& unit = started.unit;

  if (mechanism == Mechanism::kKeeper) {
    auto pipes = keeper_pipes();
    if (!pipes)
      return std::unexpected(pipes.error());
    const pid_t keeper = ::fork();
    if (keeper < 0)
      return std::unexpected(last_error());
    if (keeper == 0)
      run_keeper(caller, pipes->control_read.get(), pipes->status_write.get(), report_fd,
                 become_program);
    unit.kind_ = Kind::kKeeper;
    unit.keeper_ = keeper;
    unit.control_ = std::move(pipes->control_write);
    unit.exit_ = std::move(pipes->status_read);
    pipes->status_write.reset();
    pid_t program = -1;
    if (read_all(unit.exit_.get(), &program, sizeof program))
      started.program = program;
    return started;
  }

  UniqueFd procs;
  if (mechanism == Mechanism::kCgroup) {
    unit.group_ = new_group_path(chosen.cgroup_home);
    if (::mkdir(unit.group_.c_str(), 0755) != 0)
      return std::unexpected(last_error());
    unit.kind_ = Kind::kCgroup;
    procs = open_in(unit.group_, "cgroup.procs", O_WRONLY);
    unit.kill_ = open_in(unit.group_, "cgroup.kill", O_WRONLY);
    unit.events_ = open_in(unit.group_, "cgroup.events", O_RDONLY);
    if (!procs || !unit.kill_ || !unit.events_)
      return std::unexpected(last_error());
  } else {
    unit.kind_ = Kind::kGroup;
  }
  const int procs_fd = procs.get();
  const pid_t program = ::fork();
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
      control_(std::move(other.control_)) {}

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
    // The keeper ended without telling (it was killed): its own end stands for the program's.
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
    case Kind::kGroup:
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
}

void end_all_runs() {
  const Choice& chosen = choice();
  if (chosen.mechanism != Mechanism::kCgroup)
    return;
  const std::string mine = std::string(kGroupPrefix) + std::to_string(::getpid()) + "-";
  std::vector<std::pair<std::filesystem::path, UniqueFd>> groups;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(chosen.cgroup_home, error)) {
    if (!entry.path().filename().string().starts_with(mine))
      continue;
    if (UniqueFd kill = open_in(entry.path(), "cgroup.kill", O_WRONLY))
      write_kill(kill.get());
    groups.emplace_back(entry.path(), open_in(entry.path(), "cgroup.events", O_RDONLY));
  }
  const Clock::time_point deadline = Clock::now() + kEmptyingLimit;
  for (auto& [group, events] : groups) {
    if (events)
      wait_empty(events.get(), deadline);
    remove_group(group);
  }
}

}  // namespace tellune::platform
