#pragma once

// Child processes driven from coroutines of the async runtime (Boost.Asio): pipes read and
// exits awaited without blocking a thread.
//
// Every wait here can be cancelled through Asio's per-operation cancellation, and dropping the
// coroutine that owns an `AsyncChild` drops the child, which ends its whole run unit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace tellune::platform {

namespace asio = boost::asio;

// One output pipe of a child (or any readable descriptor), read asynchronously.
class AsyncPipe {
 public:
  // `fd` may be invalid (a stream that was not piped): it reads as an empty stream.
  AsyncPipe(asio::any_io_executor executor, UniqueFd fd);

  // Reads what is there, up to `buffer.size()` bytes; 0 at the end of the stream.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer);

 private:
  asio::posix::stream_descriptor stream_;
};

// Called with the bytes kept so far each time a chunk has arrived.
using OnChunk = std::function<void(const OutputBuffer& kept)>;

// Reads `pipe` to its end (or to its first read error, which ends the stream) into `kept`,
// keeping what the buffer's cap says while draining everything.
asio::awaitable<std::optional<std::error_code>> drain(AsyncPipe& pipe, OutputBuffer& kept,
                                                      OnChunk on_chunk = {});

// Waits for `child` to exit, at most `limit` (none: without a limit), on its exit descriptor
// without holding a thread: whether it exited (it is reaped then). Fails when it cannot be
// waited for.
asio::awaitable<Result<bool>> await_exit(Child& child,
                                         std::optional<std::chrono::milliseconds> limit);

class AsyncChild {
 public:
  AsyncChild(asio::any_io_executor executor, Child child);
  AsyncChild(AsyncChild&&) noexcept = default;
  AsyncChild& operator=(AsyncChild&&) = delete;
  // Kills the child's unit at once; the reaping (after at most `kEndingLimit` the unit is ended
  // with SIGKILL), and for a cgroup the wait for it to empty, run on the blocking pool of the
  // executor's runtime, so that they hold no thread of the event loop (see
  // `async::run_blocking_from`).
  ~AsyncChild();

  Child& child() { return child_; }

  // Waits for the exit.
  asio::awaitable<Result<ExitStatus>> wait();

  // Reads the output pipes (those not taken) at the same time, each to its end, then waits
  // for the exit, all within `timeout`. When the time-out passes first the unit is killed,
  // `status` is empty and the outputs hold what was read until then; it answers then, whatever
  // the unit's processes are doing, and the child is reaped once it is dropped. `on_err_chunk`
  // sees the standard error as it arrives.
  asio::awaitable<Result<RunOutcome>> run_to_end(OutputCap out_cap, OutputCap err_cap,
                                                 std::chrono::steady_clock::duration timeout,
                                                 OnChunk on_err_chunk = {});

 private:
  asio::awaitable<Result<RunOutcome>> run_here(OutputCap out_cap, OutputCap err_cap,
                                               std::chrono::steady_clock::duration timeout,
                                               OnChunk on_err_chunk);

  asio::any_io_executor executor_;
  Child child_;
};

// A program that hands its work on to one meant to outlive it, as an opener starts the person's
// browser: it runs outside any run unit, leads a process group of its own and is never killed,
// so that neither its end nor this process's touches what it started. `program` is looked up on
// PATH unless it holds a "/"; it gets this process's environment and standard streams, and no
// other descriptor.
//
// Waits up to `bound` for its exit without holding a thread: the exit status, or none when it
// still runs then. It is reaped in the background after that, and `late` (when given) sees how
// it ended, on the awaiting coroutine's executor. Fails with the system's description of the
// failure ("No such file or directory") when it cannot be started.
asio::awaitable<Result<std::optional<ExitStatus>>> run_handed_off(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds bound,
    std::function<void(const ExitStatus&)> late = {});

}  // namespace tellune::platform
