#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/async/blocking_call.hpp"
#include "platform/errno_code.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tellune::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Moves `fd` to a number of `lowest` or above (close-on-exec), so that placing descriptors at
// the child's fixed numbers never overwrites one that is still to be placed.
UniqueFd at_or_above(UniqueFd fd, int lowest) {
  if (!fd || fd.get() >= lowest)
    return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
}

UniqueFd above_stdio(UniqueFd fd) {
  return at_or_above(std::move(fd), STDERR_FILENO + 1);
}

std::expected<Pipe, std::error_code> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(last_error());
  Pipe pipe{above_stdio(UniqueFd(fds[0])), above_stdio(UniqueFd(fds[1]))};
  if (!pipe.read || !pipe.write)
    return std::unexpected(last_error());
  return pipe;
}

// The child's end of one standard stream, and for a pipe the parent's end.
struct StreamEnds {
  UniqueFd child;  // invalid: inherit
  UniqueFd parent;
};

std::expected<StreamEnds, std::error_code> stream_ends(Stdio& stdio, bool child_reads) {
  switch (stdio.mode()) {
    case Stdio::Mode::kInherit:
      return StreamEnds{};
    case Stdio::Mode::kNull: {
      UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null)
        return std::unexpected(last_error());
      return StreamEnds{above_stdio(std::move(null)), {}};
    }
    case Stdio::Mode::kFile: {
      UniqueFd copy(::fcntl(stdio.file_fd(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!copy)
        return std::unexpected(last_error());
      return StreamEnds{std::move(copy), {}};
    }
    case Stdio::Mode::kPipe: {
      auto pipe = open_pipe();
      if (!pipe)
        return std::unexpected(pipe.error());
      if (child_reads)
        return StreamEnds{std::move(pipe->read), std::move(pipe->write)};
      return StreamEnds{std::move(pipe->write), std::move(pipe->read)};
    }
  }
  return StreamEnds{};
}

// The child's environment as NAME=value entries.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string, std::less<>> vars;
  if (command.inherit_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0)
        continue;
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : command.env) {
    if (value)
      vars.insert_or_assign(name, *value);
    else
      vars.erase(name);
  }
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars)
    entries.push_back(name + "=" + value);
  return entries;
}

std::string_view path_of(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH="))
      return std::string_view(entry).substr(5);
  }
  return {};
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the forked child does before exec; only async-signal-safe calls, since the
// parent may have other threads (whose locks the child's copy of memory may hold).
[[noreturn]] void run_child(pid_t parent, const std::array<int, 3>& streams,
                            const std::vector<UniqueFd>& extra_fds, const char* cwd,
                            const char* program, char* const* argv, char* const* envp,
                            int report_fd) {
  const auto give_up = [report_fd] { report_errno_and_exit(report_fd); };
  // Lead a group of our own first, so that every process started from here on is in it.
  if (::setpgid(0, 0) != 0)
    give_up();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    give_up();
  // The parent may have ended before the death signal was armed.
  if (::getppid() != parent)
    ::_exit(127);
  // Every signal is blocked here since the fork (see process_unit.hpp). Ignored signals and the
  // mask survive exec, and a handler of this process must not run in the child before it: every
  // disposition goes back to the default before the mask is emptied, as the program expects.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0 && ::dup2(streams[target], target) < 0)
      give_up();
  }
  // Every source lies above the numbers placed here (see start_child), and dup2 leaves the new
  // descriptor open across exec.
  const unsigned first_free = 3U + static_cast<unsigned>(extra_fds.size());
  for (unsigned at = 0; at < extra_fds.size(); ++at) {
    if (::dup2(extra_fds[at].get(), static_cast<int>(3U + at)) < 0)
      give_up();
  }
  if (cwd != nullptr && ::chdir(cwd) != 0)
    give_up();
  // report_fd is close-on-exec and is kept open until exec.
  if (static_cast<unsigned>(report_fd) > first_free &&
      ::syscall(SYS_close_range, first_free, report_fd - 1U, 0U) != 0)
    give_up();
  if (::syscall(SYS_close_range, report_fd + 1U, ~0U, 0U) != 0)
    give_up();
  ::execve(program, argv, envp);
  report_errno_and_exit(report_fd);
}

// Milliseconds until `deadline` for poll(), rounded up, at least 0.
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` is readable or the deadline passes; false on the deadline.
std::expected<bool, std::error_code> wait_readable(int fd, Clock::time_point deadline) {
  pollfd entry{fd, POLLIN, 0};
  while (true) {
    const int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready > 0)
      return true;
    if (ready == 0)
      return false;
    if (errno != EINTR)
      return std::unexpected(last_error());
  }
}

// One output pipe being drained.
struct Drain {
  UniqueFd fd;
  OutputBuffer buffer;
  std::optional<std::error_code> error;

  // Reads what is there; false once the stream has ended.
  bool read_some() {
    std::array<char, 65536> chunk;
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got > 0) {
      buffer.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      return true;
    if (got < 0)
      error = last_error();
    fd.reset();
    return false;
  }
};

// Reads every open drain until all have ended; false when the deadline passed first.
std::expected<bool, std::error_code> drain_all(std::array<Drain*, 2> drains,
                                               Clock::time_point deadline) {
  while (true) {
    std::array<pollfd, 2> entries{};
    std::array<Drain*, 2> polled{};
    nfds_t count = 0;
    for (Drain* drain : drains) {
      if (drain->fd) {
        entries[count] = pollfd{drain->fd.get(), POLLIN, 0};
        polled[count++] = drain;
      }
    }
    if (count == 0)
      return true;
    const int ready = ::poll(entries.data(), count, poll_timeout(deadline));
    if (ready == 0)
      return false;
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents != 0)
        polled[i]->read_some();
    }
  }
}

}  // namespace

ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status))
    return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), 0};
}

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos)
    return std::nullopt;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos)
      end = path_list.size();
    const std::string_view entry = path_list.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/')
      continue;
    std::filesystem::path candidate = std::filesystem::path(entry) / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

Result<Pipe> make_pipe() {
  auto pipe = open_pipe();
  if (!pipe)
    return fail(Error{pipe.error().message(), ErrorKind::kIo});
  return std::move(*pipe);
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

Result<Child> start_child(Command command) {
  std::vector<std::string> environment = child_environment(command);
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program, path_of(environment));
    if (!found)
      return fail(start_failure(std::make_error_code(std::errc::no_such_file_or_directory)));
    program = found->string();
  }
  std::vector<std::string> arguments{command.program};
  arguments.insert(arguments.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = c_strings(arguments);
  std::vector<char*> envp = c_strings(environment);
  const std::string cwd = command.working_dir.string();

  auto in = stream_ends(command.in, true);
  auto out = stream_ends(command.out, false);
  auto err = stream_ends(command.err, false);
  auto report = open_pipe();
  for (const auto* ends : {&in, &out, &err}) {
    if (!*ends)
      return fail(start_failure(ends->error()));
  }
  if (!report)
    return fail(start_failure(report.error()));
  // The handed-over descriptors and the report pipe go above the numbers the child's copies
  // take, so that placing one never overwrites another.
  const int first_free = 3 + static_cast<int>(command.extra_fds.size());
  for (UniqueFd& fd : command.extra_fds) {
    if (!fd)
      return fail(start_failure(std::make_error_code(std::errc::bad_file_descriptor)));
    fd = at_or_above(std::move(fd), first_free);
    if (!fd)
      return fail(start_failure(last_error()));
  }
  report->write = at_or_above(std::move(report->write), first_free);
  if (!report->write)
    return fail(start_failure(last_error()));
  const std::array<int, 3> streams{in->child.get(), out->child.get(), err->child.get()};

  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  const BecomeProgram become_program = [&](pid_t parent) {
    run_child(parent, streams, command.extra_fds, dir, program.c_str(), argv.data(), envp.data(),
              report->write.get());
  };
  auto started = RunUnit::start(command.containment, report->write.get(), become_program);
  if (!started)
    return fail(start_failure(started.error()));
  report->write.reset();
  in->child.reset();
  out->child.reset();
  err->child.reset();
  command.extra_fds.clear();
  Child child(started->program, std::move(started->unit), std::move(in->parent),
              std::move(out->parent), std::move(err->parent));

  // The report pipe ends without a word once the program has exec'd; a failure before that
  // leaves the child to be reaped and its unit removed with it.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0)
    return fail(start_failure(std::error_code(child_error, std::system_category())));
  if (started->program <= 0)
    return fail(start_failure(std::make_error_code(std::errc::resource_unavailable_try_again)));
  return child;
}

Child::Child(pid_t pid, RunUnit unit, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      unit_(std::move(unit)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      unit_(std::move(other.unit_)),
      exited_(std::exchange(other.exited_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    unit_ = std::move(other.unit_);
    exited_ = std::exchange(other.exited_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  end();
}

void Child::end() {
  if (pid_ > 0) {
    kill_group();
    if (!exited_)
      (void)reap_killed();
  }
  unit_.close();
  pid_ = -1;
}

void Child::kill_group() {
  if (pid_ > 0)
    unit_.kill(pid_, exited_.has_value());
}

Result<std::optional<ExitStatus>> Child::poll_exit() {
  if (exited_)
    return exited_;
  auto status = unit_.try_reap_program(pid_);
  if (!status)
    return fail(Error{"Cannot wait for the command: " + status.error().message(), ErrorKind::kIo});
  if (*status)
    exited_ = decode_status(**status);
  return exited_;
}

Result<ExitStatus> Child::wait() {
  while (true) {
    auto status = wait_for(std::chrono::hours(1));
    if (!status)
      return fail(status.error());
    if (*status)
      return **status;
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (timeout.count() > 0)
    async::assert_blocking_allowed("A wait for a child");
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    auto status = poll_exit();
    if (!status || *status)
      return status;
    auto ready = wait_readable(unit_.wait_fd(), deadline);
    if (!ready)
      return fail(Error{"Cannot wait for the command: " + ready.error().message(), ErrorKind::kIo});
    if (!*ready)
      return std::optional<ExitStatus>();
  }
}

Result<ExitStatus> Child::reap_killed() {
  auto status = wait_for(kEndingLimit);
  if (!status)
    return fail(status.error());
  if (*status)
    return **status;
  force_end();
  return wait();
}

Result<RunOutcome> Child::run_to_end(OutputCap out_cap, OutputCap err_cap,
                                     Clock::duration timeout) {
  async::assert_blocking_allowed("A wait for a child");
  const Clock::time_point deadline = Clock::now() + timeout;
  Drain out{take_stdout(), OutputBuffer(out_cap), std::nullopt};
  Drain err{take_stderr(), OutputBuffer(err_cap), std::nullopt};
  auto drained = drain_all({&out, &err}, deadline);
  if (!drained)
    return fail(
        Error{"Cannot read the command's output: " + drained.error().message(), ErrorKind::kIo});
  std::optional<ExitStatus> status;
  if (*drained) {
    auto waited = wait_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!waited)
      return fail(waited.error());
    status = *waited;
  }
  if (!status) {
    kill_group();
    if (auto reaped = reap_killed(); !reaped)
      return fail(reaped.error());
  }
  return RunOutcome{status, stream_output(out.buffer, out.error),
                    stream_output(err.buffer, err.error)};
}

}  // namespace tellune::platform
