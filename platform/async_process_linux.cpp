#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/async/blocking_call.hpp"
#include "base/async/run_on.hpp"
#include "base/async/runtime.hpp"
#include "platform/async_process.hpp"

extern char** environ;

namespace tellune::platform {

using namespace asio::experimental::awaitable_operators;

namespace {

// Reaps `pid`, which has exited or is about to.
ExitStatus reap(pid_t pid) {
  async::assert_blocking_allowed("A wait for a child");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode_status(status);
}

// Starts `program` in a process group of its own with the default signal dispositions and
// mask and only the standard streams, outside any run unit.
std::expected<pid_t, std::error_code> spawn_handed_off(const std::string& program,
                                                       std::vector<std::string> args) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    const char* list = std::getenv("PATH");
    auto found = find_on_path(program, list != nullptr ? list : "");
    if (!found)
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    path = found->string();
  }
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // What it starts may outlive this process: none of this process's descriptors go with it.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0)
    return std::unexpected(std::error_code(error, std::system_category()));
  return pid;
}

// Waits on the exit descriptor `exit` up to `bound`: whether the program exited by then.
asio::awaitable<bool> exited_within(asio::posix::stream_descriptor& exit,
                                    std::chrono::milliseconds bound) {
  asio::steady_timer deadline(exit.get_executor(), bound);
  auto first =
      co_await (exit.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                deadline.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

// A copy of `fd`, watched by the event loop of `executor`; closed when the copy cannot be made
// (the waits then find the child's state at once).
template <typename Executor>
asio::posix::stream_descriptor watched_copy(const Executor& executor, int fd) {
  asio::posix::stream_descriptor watched(executor);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0)
    watched.assign(copy);
  return watched;
}

// Waits until the descriptor `fd` is readable. A cancellation ends the wait with
// operation_aborted, thrown.
asio::awaitable<void> readable(int fd) {
  asio::posix::stream_descriptor watched = watched_copy(co_await asio::this_coro::executor, fd);
  if (!watched.is_open())
    co_return;
  boost::system::error_code error;
  co_await watched.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::operation_aborted)
    throw boost::system::system_error(error);
}

// Waits for `child`'s exit without a limit, on its descriptors, holding no thread.
asio::awaitable<Result<ExitStatus>> exit_of(Child& child) {
  while (true) {
    Result<std::optional<ExitStatus>> now = child.poll_exit();
    if (!now)
      co_return fail(now.error());
    if (*now)
      co_return **now;
    co_await readable(child.wait_fd());
  }
}

}  // namespace

asio::awaitable<Result<std::optional<ExitStatus>>> run_handed_off(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds bound,
    std::function<void(const ExitStatus&)> late) {
  const auto pid = spawn_handed_off(program, std::move(args));
  if (!pid)
    co_return fail(ErrorKind::kIo, pid.error().message());
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (descriptor < 0) {
    // Nothing to watch it by: it is taken as handed on, and reaped by a thread of its own.
    std::thread([pid = *pid, late = std::move(late)] {
      const ExitStatus status = reap(pid);
      if (late)
        late(status);
    }).detach();
    co_return std::optional<ExitStatus>();
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The wait's two halves end on one strand (see run_to_end).
  auto strand = asio::make_strand(executor);
  auto exit = std::make_shared<asio::posix::stream_descriptor>(strand, descriptor);
  if (co_await async::run_on(strand, exited_within(*exit, bound)))
    co_return reap(*pid);
  auto watch = [](std::shared_ptr<asio::posix::stream_descriptor> exit, pid_t pid,
                  std::function<void(const ExitStatus&)> late) -> asio::awaitable<void> {
    boost::system::error_code error;
    co_await exit->async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, error));
    // A runtime that is ending leaves it to the system, since reaping would wait for it here.
    if (error)
      co_return;
    const ExitStatus status = reap(pid);
    if (late)
      late(status);
  };
  asio::co_spawn(executor, watch(std::move(exit), *pid, std::move(late)), asio::detached);
  co_return std::optional<ExitStatus>();
}

AsyncPipe::AsyncPipe(asio::any_io_executor executor, UniqueFd fd) : stream_(executor) {
  if (fd)
    stream_.assign(fd.release());
}

asio::awaitable<std::expected<std::size_t, std::error_code>> AsyncPipe::read_some(
    std::span<char> buffer) {
  if (!stream_.is_open())
    co_return 0;
  boost::system::error_code error;
  const std::size_t got = co_await stream_.async_read_some(
      asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof)
    co_return 0;
  if (error)
    co_return std::unexpected(std::error_code(error.value(), std::system_category()));
  co_return got;
}

asio::awaitable<std::optional<std::error_code>> drain(AsyncPipe& pipe, OutputBuffer& kept,
                                                      OnChunk on_chunk) {
  std::vector<char> chunk(65536);
  while (true) {
    auto got = co_await pipe.read_some(chunk);
    if (!got)
      co_return got.error();
    if (*got == 0)
      co_return std::nullopt;
    kept.append(std::string_view(chunk.data(), *got));
    if (on_chunk)
      on_chunk(kept);
  }
}

asio::awaitable<Result<bool>> await_exit(Child& child,
                                         std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    Result<ExitStatus> status = co_await exit_of(child);
    if (!status)
      co_return fail(status.error());
    co_return true;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The race of the exit and the deadline ends on one strand (see run_to_end).
  auto strand = asio::make_strand(executor);
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  while (true) {
    Result<std::optional<ExitStatus>> now = child.poll_exit();
    if (!now)
      co_return fail(now.error());
    if (*now)
      co_return true;
    asio::posix::stream_descriptor wait = watched_copy(strand, child.wait_fd());
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!wait.is_open() ||
        !co_await async::run_on(strand,
                                exited_within(wait, std::max(left, std::chrono::milliseconds(0)))))
      co_return false;
  }
}

AsyncChild::AsyncChild(asio::any_io_executor executor, Child child)
    : executor_(executor), child_(std::move(child)) {}

AsyncChild::~AsyncChild() {
  if (child_.pid() <= 0)
    return;
  child_.kill_group();
  async::run_blocking_from(executor_, [child = std::move(child_)]() mutable {
    [[maybe_unused]] const Child ended = std::move(child);
  });
}

asio::awaitable<Result<ExitStatus>> AsyncChild::wait() {
  co_return co_await exit_of(child_);
}

asio::awaitable<Result<RunOutcome>> AsyncChild::run_to_end(
    OutputCap out_cap, OutputCap err_cap, std::chrono::steady_clock::duration timeout,
    OnChunk on_err_chunk) {
  // The awaitable operators below are not safe when their parts end on two threads at once (a
  // cancellation can be lost and the run never ends): the whole run stays on one strand. It is
  // awaited through run_on, whose forwarding of a cancellation outlives the run's end; co_spawn's
  // own would reach into the caller's freed slot when a cancellation arrives as the run ends.
  auto run = run_here(out_cap, err_cap, timeout, std::move(on_err_chunk));
  co_return co_await async::run_on(asio::make_strand(executor_), std::move(run));
}

asio::awaitable<Result<RunOutcome>> AsyncChild::run_here(
    OutputCap out_cap, OutputCap err_cap, std::chrono::steady_clock::duration timeout,
    OnChunk on_err_chunk) {
  AsyncPipe out(executor_, child_.take_stdout());
  AsyncPipe err(executor_, child_.take_stderr());
  OutputBuffer out_kept(out_cap);
  OutputBuffer err_kept(err_cap);
  std::optional<std::error_code> out_error;
  std::optional<std::error_code> err_error;
  auto read_both_then_wait = [&]() -> asio::awaitable<Result<ExitStatus>> {
    auto drain_out = [&]() -> asio::awaitable<void> { out_error = co_await drain(out, out_kept); };
    auto drain_err = [&]() -> asio::awaitable<void> {
      err_error = co_await drain(err, err_kept, on_err_chunk);
    };
    co_await (drain_out() && drain_err());
    co_return co_await wait();
  };
  asio::steady_timer deadline(executor_, timeout);
  auto first = co_await (read_both_then_wait() || deadline.async_wait(asio::use_awaitable));
  std::optional<ExitStatus> status;
  if (first.index() == 0) {
    Result<ExitStatus> waited = std::get<0>(std::move(first));
    if (!waited)
      co_return fail(waited.error());
    status = *waited;
  } else {
    // The reply does not wait for the unit to end: what ends it (its keeper or guard) may be
    // what the run has stopped. It is reaped once the child is dropped.
    child_.kill_group();
  }
  co_return RunOutcome{status, stream_output(out_kept, out_error),
                       stream_output(err_kept, err_error)};
}

}  // namespace tellune::platform
